// Wire format of the account lookup: the HTTP request that asks the account
// service for a uid, and the cut of the uid out of the first answer chunk.
// Pure functions, no I/O; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace conn_linkd {

// Requests longer than this are refused instead of sent.
constexpr size_t kUidRequestMax = 16384;

constexpr const char kUidMarker[] = "{\"uid\":";
constexpr const char kTokenMarker[] = ",\"token\":";

// Backslash and double quote get a backslash in front; bytes below 0x20
// become \u00XX so the body stays valid JSON. Every other byte is copied.
std::string json_escape(const std::string& text);

// {"vkey":"..","account":"..","sign":""} with both values escaped.
std::string build_uid_body(const std::string& vkey, const std::string& account);

// The whole request: request line, nine header lines, blank line, body.
// `host` goes into the Host header as given.
std::string build_uid_request(const std::string& host, const std::string& vkey,
                              const std::string& account);

enum class UidAnswer {
  kNoMarkers,  // a marker is missing: wait for the close, then fail
  kFound,      // *uid holds the number between the markers
  kBadValue,   // both markers, but no plain non-zero 32-bit decimal between them
};

// Judges one chunk. Between the markers only optional JSON white space and
// then 1 to 10 decimal digits of a number from 1 to 2^32-1 are accepted.
UidAnswer parse_uid_answer(const std::string& chunk, uint32_t* uid);

}  // namespace conn_linkd
