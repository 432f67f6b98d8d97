// What the account service answers, without the sockets: the uid table and
// the HTTP response for one request. No I/O; one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "accountserver/http_request.h"

namespace zelto_accountserver {

// uids per (vkey, account), handed out in ascending order from `first` and
// never changed or reused while the table lives. 0 is never handed out.
class UidRegistry {
 public:
  explicit UidRegistry(uint32_t first = 10001) : next_(first == 0 ? 1 : first) {}

  uint32_t lookup(const std::string& vkey, const std::string& account);
  // Fixes the uid of one pair (tests that need a known number). uid must not be 0.
  void pin(const std::string& vkey, const std::string& account, uint32_t uid);
  size_t size() const { return uids_.size(); }

 private:
  std::map<std::pair<std::string, std::string>, uint32_t> uids_;
  std::set<uint32_t> used_;
  uint32_t next_;
};

// A complete response with Content-Length and the JSON content type.
std::string http_response(int status, const char* reason, const std::string& body,
                          bool keep_alive);

// The session token handed out with a uid: 16 hex digits derived from the pair.
std::string make_token(const std::string& vkey, const std::string& account, uint32_t uid);

// POST /mock/authenticate with a JSON body holding "vkey" and "account"
// answers 200 and {"uid":N,"token":"..."} (uid first, token right after);
// anything else an error status whose body carries neither member.
std::string answer_request(const HttpRequest& req, UidRegistry* registry);

// The answer of the "fail with 500" switch: no uid, no token.
std::string internal_error_response();

}  // namespace zelto_accountserver
