// A development account service: listens on one IPv4 address and answers
// POST /mock/authenticate with a uid (see account_service.h). It runs on
// libuv's default loop, so a test drives it in-process with the library's own
// loop. Loop thread only. The object may be destroyed at any time; open
// connections are closed and freed by the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accountserver/account_service.h"
#include "common/connection_codec.h"
#include "accountserver/http_request.h"

namespace zelto_accountserver {

enum class Fault {
  kNone,         // answer every request
  kCloseAtOnce,  // close each new connection before reading anything
  kAnswer500,    // answer 500 with a body that has neither uid nor token
  kNeverAnswer,  // read requests but never answer; connections stay open
};

// Bounds against clients that open too much or do not read their answers.
struct AccountLimits {
  size_t max_connections = 1024;  // open at once; the next is closed with a notice
  size_t max_queued = 1u << 20;   // answers waiting for a client that does not read
};

class AccountServer {
 public:
  AccountServer();
  ~AccountServer();
  AccountServer(const AccountServer&) = delete;
  AccountServer& operator=(const AccountServer&) = delete;

  // Binds and listens; port 0 picks a free one (see port()). Returns 0 or the
  // libuv error code. One start per object. Ignores SIGPIPE for the process.
  int start(const std::string& ip, uint16_t port);
  // A second address whose connections pass through a codec of their own
  // (HTTPS, see common/tls_connection.h): the same service, limits and
  // faults. 0 or the libuv error code.
  int start_tls(const std::string& ip, uint16_t port, zelto_tools::CodecFactory codecs);
  // Stops listening (both addresses) and closes every open connection.
  void stop();

  const std::string& ip() const;
  uint16_t port() const;
  const std::string& tls_ip() const;
  uint16_t tls_port() const;  // 0 unless start_tls succeeded

  void set_fault(Fault fault);
  // Every request is answered with exactly these bytes while set (empty:
  // normal answers). kCloseAtOnce and kNeverAnswer still take precedence.
  void set_canned_answer(std::string raw);
  UidRegistry& registry();
  // For connections accepted later.
  void set_limits(const AccountLimits& limits);
  const AccountLimits& limits() const;
  // A line of text about a connection refused or cut off.
  void set_notice_observer(std::function<void(const std::string&)> observer);
  size_t refused_connections() const;

  size_t connection_count() const;  // accepted since start
  size_t open_connections() const;
  size_t request_count() const;     // complete requests read since start
  std::vector<HttpRequest> requests() const;  // the latest 1024 (4 MiB at most), oldest first
  void clear_requests();

  // Called for every complete request, once its answer is written (or, with
  // kNeverAnswer, would have been).
  void set_request_observer(std::function<void(const HttpRequest&)> observer);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelto_accountserver
