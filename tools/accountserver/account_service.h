// What the account service answers, without the sockets: the uid table and
// the HTTP response for one request. No I/O; one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "accountserver/http_request.h"

namespace zelto_accountserver {

// uids per (vkey, account), handed out in ascending order from `first` and
// never changed or reused while the table lives. 0 is never handed out, nor
// a uid that a client already holds: a client that logs in again after a
// restart of the server presents the uid it kept, and claim() records it.
// Bounded: names longer than the library can send and pairs beyond the
// table's size are refused (lookup answers 0).
class UidRegistry {
 public:
  static constexpr size_t kMaxName = 16u << 10;  // bytes of a vkey or an account
  static constexpr size_t kDefaultMaxEntries = 100000;

  explicit UidRegistry(uint32_t first = 10001) : next_(first == 0 ? 1 : first) {}

  // The pair's uid, a new one for a new pair; 0 when refused.
  uint32_t lookup(const std::string& vkey, const std::string& account);
  // Fixes the uid of one pair (tests that need a known number). uid must not be 0.
  void pin(const std::string& vkey, const std::string& account, uint32_t uid);
  // A login of account presenting uid: true when uid is free (it is then the
  // account's, for its next lookups too) or already the account's; false
  // when it belongs to another account (*owner says which) or the table is full.
  bool claim(const std::string& account, uint32_t uid, std::string* owner = nullptr);
  size_t size() const { return uids_.size() + claims_.size(); }
  void set_max_entries(size_t n) { max_entries_ = n; }
  size_t max_entries() const { return max_entries_; }

 private:
  std::map<std::pair<std::string, std::string>, uint32_t> uids_;
  std::map<uint32_t, std::string> owners_;     // uid -> account, every uid in use
  std::map<std::string, uint32_t> claims_;     // account -> uid claimed by a login
  uint32_t next_;
  size_t max_entries_ = kDefaultMaxEntries;
};

// A complete response with Content-Length and the JSON content type.
std::string http_response(int status, const char* reason, const std::string& body,
                          bool keep_alive);

// The session token handed out with a uid: 16 hex digits derived from the pair.
std::string make_token(const std::string& vkey, const std::string& account, uint32_t uid);

// POST /mock/authenticate with a JSON body holding "vkey" and "account"
// answers 200 and {"uid":N,"token":"..."} (uid first, token right after);
// anything else an error status whose body carries neither member (413 for
// a name over UidRegistry::kMaxName, 503 when the table is full).
std::string answer_request(const HttpRequest& req, UidRegistry* registry);

// The answer of the "fail with 500" switch: no uid, no token.
std::string internal_error_response();

}  // namespace zelto_accountserver
