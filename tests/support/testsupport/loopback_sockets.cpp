// Loopback ports and accepted connections on plain sockets, for the link tests.
#include "testsupport/loopback_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace link_test {

namespace {

// ip is dotted IPv4 or IPv6 (then IPv6 only, so the same port stays free on IPv4).
sockaddr_storage make_addr(const std::string& ip, uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    *len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    *len = sizeof(sockaddr_in);
  }
  return ss;
}

uint16_t port_of(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

int bind_socket(const std::string& ip, uint16_t port, uint16_t* bound) {
  socklen_t len = 0;
  sockaddr_storage addr = make_addr(ip, port, &len);
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (addr.ss_family == AF_INET6) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t got = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &got);
  *bound = port_of(addr);
  return fd;
}

}  // namespace

Endpoint::~Endpoint() {
  for (int p : peers_)
    if (p >= 0) ::close(p);
  for (int f : fillers_) ::close(f);
  ::close(fd_);
}

void Endpoint::listen() {
  if (::listen(fd_, 64) == 0) listening_ = true;
}

bool Endpoint::listen_unanswering() {
  if (::listen(fd_, 0) != 0) return false;
  socklen_t len = 0;
  sockaddr_storage addr = make_addr(ip_, port_, &len);
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    fillers_.push_back(fd);
    pollfd p = {fd, POLLOUT, 0};
    if (::poll(&p, 1, 300) != 1) return true;  // this one stays pending: the queue is full
    int err = 0;
    socklen_t elen = sizeof(err);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return false;
  }
  return false;
}

size_t Endpoint::accept_pending() {
  if (!listening_) return 0;
  for (;;) {
    int p = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (p < 0) break;
    peers_.push_back(p);
  }
  return peers_.size();
}

size_t Endpoint::write(size_t i, const char* data, size_t n) {
  int p = peer(i);
  if (p < 0 || n == 0) return 0;
  ssize_t w = ::send(p, data, n, MSG_NOSIGNAL);
  return w > 0 ? static_cast<size_t>(w) : 0;
}

std::string Endpoint::read_available(size_t i) {
  std::string out;
  int p = peer(i);
  if (p < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(p, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool Endpoint::peer_closed(size_t i) {
  int p = peer(i);
  if (p < 0) return true;
  char c;
  ssize_t n = ::recv(p, &c, 1, MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void Endpoint::close_peer(size_t i) {
  if (i < peers_.size() && peers_[i] >= 0) {
    ::close(peers_[i]);
    peers_[i] = -1;
  }
}

LoopbackGrid::LoopbackGrid(std::vector<std::string> ips, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    bool found = false;
    for (int attempt = 0; attempt < 50 && !found; ++attempt) {
      std::map<std::string, int> fds;
      uint16_t port = 0;
      int first = bind_socket(ips[0], 0, &port);
      if (first < 0) continue;
      fds[ips[0]] = first;
      bool all = true;
      for (size_t i = 1; i < ips.size() && all; ++i) {
        uint16_t same = 0;
        int fd = bind_socket(ips[i], port, &same);
        if (fd < 0) all = false;
        else fds[ips[i]] = fd;
      }
      if (!all) {
        for (auto& kv : fds) ::close(kv.second);
        continue;
      }
      for (auto& kv : fds)
        endpoints_[{kv.first, k}] = std::make_unique<Endpoint>(kv.second, kv.first, port);
      ports_.push_back(port);
      found = true;
    }
    if (!found) return;
  }
  ok_ = true;
}

Endpoint& LoopbackGrid::at(const std::string& ip, size_t k) { return *endpoints_.at({ip, k}); }

size_t LoopbackGrid::accept_all() {
  size_t total = 0;
  for (auto& kv : endpoints_) total += kv.second->accept_pending();
  return total;
}

}  // namespace link_test
