// The account service's answers: uids by account and the HTTP response.
#include "accountserver/account_service.h"

#include <cstdio>

#include "accountserver/json_object.h"

namespace zelto_accountserver {

uint32_t UidRegistry::lookup(const std::string& vkey, const std::string& account) {
  if (vkey.size() > kMaxName || account.size() > kMaxName) return 0;
  auto key = std::make_pair(vkey, account);
  auto it = uids_.find(key);
  if (it != uids_.end()) return it->second;
  if (size() >= max_entries_) return 0;
  uint32_t uid = 0;
  auto claimed = claims_.find(account);
  if (claimed != claims_.end()) {
    uid = claimed->second;  // the uid a login of this account brought back
  } else {
    while (next_ == 0 || owners_.count(next_)) ++next_;
    uid = next_++;
    owners_[uid] = account;
  }
  uids_.emplace(std::move(key), uid);
  return uid;
}

void UidRegistry::pin(const std::string& vkey, const std::string& account, uint32_t uid) {
  if (uid == 0) return;
  uids_[std::make_pair(vkey, account)] = uid;
  owners_[uid] = account;
}

bool UidRegistry::claim(const std::string& account, uint32_t uid, std::string* owner) {
  if (uid == 0) return true;
  auto it = owners_.find(uid);
  if (it != owners_.end()) {
    if (owner) *owner = it->second;
    return it->second == account;
  }
  if (account.size() > kMaxName || size() >= max_entries_) return false;
  owners_[uid] = account;
  claims_.emplace(account, uid);
  return true;
}

std::string http_response(int status, const char* reason, const std::string& body,
                          bool keep_alive) {
  char head[256];
  std::snprintf(head, sizeof(head),
                "HTTP/1.1 %d %s\r\n"
                "Content-Type: application/json\r\n"
                "Content-Length: %zu\r\n"
                "Connection: %s\r\n"
                "\r\n",
                status, reason, body.size(), keep_alive ? "keep-alive" : "close");
  // The body is appended outside the fixed buffer, so only the head has to fit in it.
  return head + body;
}

std::string make_token(const std::string& vkey, const std::string& account, uint32_t uid) {
  // FNV-1a over the pair and the uid; not a secret, only a stable tag.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const std::string& s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
    // Marks the end of each string, so that ("ab", "c") and ("a", "bc") feed different bytes into
    // the hash.
    h ^= 0xFF;
    h *= 1099511628211ull;
  };
  mix(vkey);
  mix(account);
  mix(std::to_string(uid));
  char out[17];
  std::snprintf(out, sizeof(out), "%016llx", static_cast<unsigned long long>(h));
  return out;
}

std::string internal_error_response() {
  return http_response(500, "Internal Server Error", "{\"error\":\"internal\"}", true);
}

std::string answer_request(const HttpRequest& req, UidRegistry* registry) {
  if (req.target != "/mock/authenticate")
    return http_response(404, "Not Found", "{\"error\":\"not found\"}", true);
  if (req.method != "POST")
    return http_response(405, "Method Not Allowed", "{\"error\":\"method not allowed\"}", true);
  std::map<std::string, std::string> members;
  if (!parse_flat_object(req.body, &members) || !members.count("vkey") ||
      !members.count("account") || members["account"].empty())
    return http_response(400, "Bad Request", "{\"error\":\"bad request\"}", true);
  const std::string& vkey = members["vkey"];
  const std::string& account = members["account"];
  if (vkey.size() > UidRegistry::kMaxName || account.size() > UidRegistry::kMaxName)
    return http_response(413, "Content Too Large", "{\"error\":\"name too long\"}", true);
  const uint32_t uid = registry->lookup(vkey, account);
  if (uid == 0)
    return http_response(503, "Service Unavailable", "{\"error\":\"uid table full\"}", true);
  std::string body = "{\"uid\":" + std::to_string(uid) + ",\"token\":\"" +
                     make_token(vkey, account, uid) + "\"}";
  return http_response(200, "OK", body, true);
}

}  // namespace zelto_accountserver
