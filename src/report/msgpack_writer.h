// The library's own MessagePack writer: unsigned integers, strings, map and
// array headers and booleans, each in its smallest form. Nothing else is written.
// A context is a plain value; it is used on one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelto_report {

// Returns how many of the count bytes the target took (all of them, or it failed).
using MpWriteFn = size_t (*)(void* target, const void* bytes, size_t count);
// Kept for layout only; the writer never reads.
using MpReadFn = bool (*)(void* target, void* bytes, size_t count);

enum MpError : uint8_t {
  kMpNoError = 0,
  kMpStrDataLengthTooLong = 1,
  kMpBinDataLengthTooLong = 2,
  kMpArrayLengthTooLong = 3,
  kMpMapLengthTooLong = 4,
  kMpInputValueTooLarge = 5,
  kMpFixedValueWriting = 6,
  kMpTypeMarkerReading = 7,
  kMpTypeMarkerWriting = 8,
  kMpDataReading = 9,
  kMpDataWriting = 10,
  kMpExtTypeReading = 11,
  kMpExtTypeWriting = 12,
  kMpInvalidType = 13,
  kMpLengthReading = 14,
  kMpLengthWriting = 15,
  kMpMaxError = 16,
};

struct MpContext {
  uint8_t error = kMpNoError;  // last failure; nothing resets it but mp_init
  void* target = nullptr;
  MpReadFn read = nullptr;
  MpWriteFn write = nullptr;
};

void mp_init(MpContext* ctx, void* target, MpReadFn read, MpWriteFn write);

// Text of an error code; codes above 16 give the text of 16.
const char* mp_error_text(uint8_t code);

// Each returns whether every byte was taken; on failure the code is in ctx->error.
bool mp_write_uint(MpContext* ctx, uint64_t value);
bool mp_write_str(MpContext* ctx, const char* bytes, uint32_t length);
bool mp_write_map(MpContext* ctx, uint32_t count);
bool mp_write_array(MpContext* ctx, uint32_t count);
bool mp_write_bool(MpContext* ctx, bool value);

// Fix forms, one byte each; a value that does not fit fails with code 5.
bool mp_write_pfix(MpContext* ctx, uint8_t value);      // 0..127
bool mp_write_fixstr_marker(MpContext* ctx, uint8_t length);  // 0..31
bool mp_write_fixmap(MpContext* ctx, uint8_t count);    // 0..15
bool mp_write_fixarray(MpContext* ctx, uint8_t count);  // 0..15

// Writer function for a std::string target: appends and takes every byte.
size_t mp_string_writer(void* target, const void* bytes, size_t count);

}  // namespace zelto_report
