/*
 * Gives tests real TCP ports whose behaviour they control. The grid binds one socket per address
 * and port number, and each endpoint keeps its socket until it is destroyed, so the port stays
 * reserved while connections to it are refused. After listen(), accept_pending() collects
 * connections in order of arrival, and that index is what the read, write and close calls take.
 */
#include "link/loopback_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace link_test {

namespace {

// With port 0 the kernel picks a free port, which getsockname then reads back into bound. Returns
// -1 on failure, with nothing left open.
int bind_socket(const std::string& ip, uint16_t port, uint16_t* bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *bound = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

Endpoint::~Endpoint() {
  for (int p : peers_)
    if (p >= 0) ::close(p);
  ::close(fd_);
}

void Endpoint::listen() {
  if (::listen(fd_, 64) == 0) listening_ = true;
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
  // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE and
  // end the test process.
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

// Peeks one byte so that nothing is consumed. Zero means end of stream, while EAGAIN means open
// but idle. Unread bytes hide a close until read_available() has taken them. An index without an
// open socket also gives true.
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
    // The slot stays, so the indexes of later connections do not shift.
    peers_[i] = -1;
  }
}

LoopbackGrid::LoopbackGrid(std::vector<std::string> ips, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    bool found = false;
    // The first address chooses the port and the others must get the same one. If the first gets
    // 40000 but the third finds it taken, the sockets bound so far are closed and a new port is
    // tried, up to 50 times.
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
      // From here the endpoints own the descriptors and close them.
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
