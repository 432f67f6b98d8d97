// zelto-cli's command table (names, argument kinds, usage) and the checks that
// turn a tokenized line into a command.
#include "commands.h"

#include <algorithm>
#include <cstring>

namespace zelto_cli {

const std::vector<CommandDef>& command_table() {
  static const std::vector<CommandDef> table = {
      {"login", CommandKind::Api, "SSSNS", "VID ACCOUNT TOKEN UID DEVICEID"},
      {"logout", CommandKind::Api, "", ""},
      {"channelJoin", CommandKind::Api, "S", "CH"},
      {"channelLeave", CommandKind::Api, "S", "CH"},
      {"channelQueryUserNum", CommandKind::Api, "S", "CH"},
      {"channelInviteUser", CommandKind::Api, "SSN", "CH ACCOUNT UID"},
      {"channelInvitePhone", CommandKind::Api, "SSN", "CH PHONE UID"},
      {"channelInviteAccept", CommandKind::Api, "SSN", "CH PEER UID"},
      {"channelInviteRefuse", CommandKind::Api, "SSN", "CH PEER UID"},
      {"channelInviteEnd", CommandKind::Api, "SSN", "CH PEER UID"},
      {"messageAppSend", CommandKind::Api, "SS", "MSG MSGID"},
      {"messageInstantSend", CommandKind::Api, "SNSS", "ACCOUNT UID MSG MSGID"},
      {"messageChannelSend", CommandKind::Api, "SSS", "CH MSG MSGID"},
      {"messageChannelSendType2", CommandKind::Api, "SSS", "CH MSG MSGID"},
      {"messagePushSend", CommandKind::Api, "SNSS", "ACCOUNT UID MSG MSGID"},
      {"messageChatSend", CommandKind::Api, "SNSS", "ACCOUNT UID MSG MSGID"},
      {"messageDTMFSend", CommandKind::Api, "NSS", "UID MSG MSGID"},
      {"setBackground", CommandKind::Api, "N", "N"},
      {"setNetworkStatus", CommandKind::Api, "N", "N"},
      {"ping", CommandKind::Api, "", ""},
      {"dbg", CommandKind::Api, "SS", "A B"},
      {"sleep", CommandKind::Local, "N", "MS"},
      {"wait", CommandKind::Local, "SN", "CALLBACK[|CALLBACK...] [TIMEOUT_MS]"},
      {"exitOn", CommandKind::Local, "SN", "CALLBACK[|CALLBACK...] STATUS"},
      {"stats", CommandKind::Local, "", ""},
      {"help", CommandKind::Local, "", ""},
      {"quit", CommandKind::Local, "", ""},
  };
  return table;
}

// The match is case-sensitive, so "Login" is not found and only leads to a suggestion. The pointer
// refers to an element of the static table, which stays unchanged, so Command::def can hold it
// without owning it.
const CommandDef* find_command(const std::string& name) {
  for (const auto& s : command_table())
    if (name == s.name) return &s;
  return nullptr;
}

// parse_command refuses any name that is absent here, so a callback left out of this list can be
// named in neither wait nor exitOn.
const std::vector<std::string>& printed_callbacks() {
  static const std::vector<std::string> names = {
      "onReconnecting",         "onReconnected",          "onLoginSuccess",
      "onLogout",               "onLoginFailed",          "onChannelJoined",
      "onChannelJoinFailed",    "onChannelLeaved",        "onChannelUserJoined",
      "onChannelUserLeaved",    "onChannelUserList",      "onChannelQueryUserNumResult",
      "onInviteReceived",       "onInviteReceivedByPeer", "onInviteAcceptedByPeer",
      "onInviteRefusedByPeer",  "onInviteFailed",         "onInviteEndByPeer",
      "onInviteEnd",            "onReserved",             "onMessageSent",
      "onMessageAppReceived",   "onMessageInstantReceive", "onMessageChannelReceive",
  };
  return names;
}

bool is_printed_callback(const std::string& name) {
  for (const auto& n : printed_callbacks())
    if (n == name) return true;
  return false;
}

bool parse_u32(const std::string& text, uint32_t* out) {
  // Ten digits is the length of 4294967295, and the cap keeps the 64-bit sum from overflowing. It
  // also refuses longer zero-padded numbers such as "00000000001".
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // Ten digits can still be too large: 4294967296 passes the loop and is refused here. On failure
  // *out keeps its old value.
  if (v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

std::vector<std::string> split_alternatives(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t bar = text.find('|', start);
    std::string part = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    // "|" alone yields an empty list, which parse_command reports as an error of its own.
    if (!part.empty()) out.push_back(part);
    if (bar == std::string::npos) break;
    // After a trailing bar start equals the text's length, which substr still accepts, so the last
    // part is empty and the loop ends.
    start = bar + 1;
  }
  return out;
}

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Edit distance, letters compared without case; bounded inputs (command names).
size_t distance(const std::string& a, const std::string& b) {
  // One row of the edit table is enough: after pass i, row[j] is the distance between the first i
  // letters of a and the first j of b.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // row[j] still holds the previous pass's value here. It must be saved before it is
      // overwritten, because the next column needs it as its diagonal.
      size_t up = row[j];
      size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string nearest_command(const std::string& name) {
  // The length cap bounds the work for an arbitrarily long token, since each table entry costs the
  // product of both lengths.
  if (name.empty() || name.size() > 64) return "";
  std::string best;
  size_t best_d = 3;  // more than two edits away is no suggestion
  for (const auto& s : command_table()) {
    size_t d = distance(name, s.name);
    // The strict comparison keeps the earliest table entry when several are equally near.
    if (d < best_d) {
      best_d = d;
      best = s.name;
    }
  }
  return best;
}

namespace {

// The result keeps ok false and a null def, so command must not be used after a failure.
ParseResult failure(std::string why) {
  ParseResult r;
  r.error = std::move(why);
  return r;
}

// The name of argument i in a usage text such as "CH ACCOUNT UID".
std::string arg_name(const char* usage, size_t i) {
  std::string u(usage);
  size_t pos = 0;
  // Each pass moves pos just behind the next blank. For "CH ACCOUNT UID" and i = 2 it goes 0, 3,
  // 11, and the word there is UID.
  for (size_t k = 0; k < i && pos != std::string::npos; ++k) {
    pos = u.find(' ', pos);
    if (pos != std::string::npos) ++pos;
  }
  if (pos == std::string::npos) return "argument";
  // For the last word find returns npos, and the huge length that results is cut by substr at the
  // end of the text.
  std::string name = u.substr(pos, u.find(' ', pos) - pos);
  if (name.size() > 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
  return name;
}

}  // namespace

ParseResult parse_command(const std::vector<std::string>& tokens) {
  if (tokens.empty()) return failure("empty command");
  const CommandDef* def = find_command(tokens[0]);
  if (!def) {
    const std::string near = nearest_command(tokens[0]);
    return failure("unknown command \"" + tokens[0] + "\"" +
                   (near.empty() ? std::string() : " (did you mean " + near + "?)"));
  }

  // The empty check above keeps this subtraction from wrapping around.
  const size_t given = tokens.size() - 1;
  const size_t full = std::strlen(def->signature);
  const bool is_wait = std::strcmp(def->name, "wait") == 0;
  const size_t least = is_wait ? 1 : full;  // wait's time-out may be left out
  // This check must come before the loop, which indexes the signature by argument, and before the
  // reads of strs[0] and nums[0] further down.
  if (given < least || given > full) {
    std::string want = least == full ? std::to_string(full)
                                     : std::to_string(least) + " or " + std::to_string(full);
    std::string usage = def->usage[0] ? std::string(" (") + def->usage + ")" : "";
    // A bare "sleep" gives: wrong argument count: sleep takes 1 argument (MS), got 0.
    return failure("wrong argument count: " + std::string(def->name) + " takes " + want +
                   (full == 1 && least == full ? " argument" : " arguments") + usage + ", got " +
                   std::to_string(given));
  }

  ParseResult r;
  r.command.def = def;
  // For login v a t 7 d this leaves strs as v, a, t, d and nums as 7.
  for (size_t i = 0; i < given; ++i) {
    const std::string& tok = tokens[i + 1];
    if (def->signature[i] == 'S') {
      r.command.strs.push_back(tok);
      continue;
    }
    uint32_t v = 0;
    if (!parse_u32(tok, &v))
      return failure("bad number \"" + tok + "\" for " + arg_name(def->usage, i) +
                     " (decimal 0 to 4294967295)");
    r.command.nums.push_back(v);
  }
  if (is_wait || std::strcmp(def->name, "exitOn") == 0) {
    // strs[0] exists because both signatures begin with S and at least one argument was required.
    r.command.callbacks = split_alternatives(r.command.strs[0]);
    for (const std::string& name : r.command.callbacks)
      if (!is_printed_callback(name))
        return failure("unknown callback \"" + name + "\" to " + (is_wait ? "wait for" : "exit on"));
    if (r.command.callbacks.empty()) return failure("no callback named");
    // With the default filled in, Runner::line can read nums[0] without asking whether a time-out
    // was given.
    if (is_wait && r.command.nums.empty()) r.command.nums.push_back(kDefaultWaitMs);
    if (!is_wait && r.command.nums[0] > 255)
      return failure("exit status " + std::to_string(r.command.nums[0]) + " is above 255");
  }
  r.ok = true;
  return r;
}

}  // namespace zelto_cli
