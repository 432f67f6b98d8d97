// Plain POSIX sockets on 127.0.0.0/8 and ::1 for the link tests: reserved ports that
// refuse connections until told to listen, and the server side of accepted
// connections, written with chosen bytes. Test thread only; never blocks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace link_test {

// One bound socket. While it only is bound, connections to it are refused;
// listen() turns it into a listener whose connections complete at once.
class Endpoint {
 public:
  Endpoint(int fd, std::string ip, uint16_t port) : fd_(fd), ip_(std::move(ip)), port_(port) {}
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  void listen();
  bool listening() const { return listening_; }
  // Listens with a full accept queue that is never accepted from: a further
  // connect neither completes nor is refused (an address that does not
  // answer). False when the queue could not be filled.
  bool listen_unanswering();
  // Accepts every pending connection; returns the number accepted so far.
  size_t accept_pending();
  size_t accepted() const { return peers_.size(); }
  // Server side of the i-th accepted connection (-1 once closed).
  int peer(size_t i) const { return i < peers_.size() ? peers_[i] : -1; }
  // Writes what the socket takes now (never blocks); returns the count.
  size_t write(size_t i, const char* data, size_t n);
  size_t write(size_t i, const std::string& bytes) { return write(i, bytes.data(), bytes.size()); }
  // Bytes the peer wrote so far on the i-th connection (non-blocking read).
  std::string read_available(size_t i);
  // True once the client closed the i-th connection.
  bool peer_closed(size_t i);
  void close_peer(size_t i);

  const std::string& ip() const { return ip_; }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  std::string ip_;
  uint16_t port_;
  bool listening_ = false;
  std::vector<int> peers_;
  std::vector<int> fillers_;  // the connections that fill the queue
};

// Reserves `count` ports that are free on every given address, one bound
// socket per (address, port). Nothing listens until asked.
class LoopbackGrid {
 public:
  LoopbackGrid(std::vector<std::string> ips, size_t count);
  bool ok() const { return ok_; }
  uint16_t port(size_t k) const { return ports_.at(k); }
  Endpoint& at(const std::string& ip, size_t k);
  Endpoint& listen(const std::string& ip, size_t k) {
    Endpoint& e = at(ip, k);
    if (!e.listening()) e.listen();
    return e;
  }
  // Accepts pending connections everywhere; returns the total accepted so far.
  size_t accept_all();

 private:
  bool ok_ = false;
  std::vector<uint16_t> ports_;
  std::map<std::pair<std::string, size_t>, std::unique_ptr<Endpoint>> endpoints_;
};

}  // namespace link_test
