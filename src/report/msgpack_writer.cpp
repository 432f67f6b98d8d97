// The MessagePack writer behind report events.
#include "report/msgpack_writer.h"

#include <string>

namespace zelto_report {
namespace {

// Indexed by error code, so the order must follow the numbering of the codes.
const char* const kErrorTexts[] = {
    "No Error",
    "Specified string data length is too long (> 0xFFFFFFFF)",
    "Specified binary data length is too long (> 0xFFFFFFFF)",
    "Specified array length is too long (> 0xFFFFFFFF)",
    "Specified map length is too long (> 0xFFFFFFFF)",
    "Input value is too large",
    "Error writing fixed value",
    "Error reading type marker",
    "Error writing type marker",
    "Error reading packed data",
    "Error writing packed data",
    "Error reading ext type",
    "Error writing ext type",
    "Invalid type",
    "Error reading size",
    "Error writing size",
    "Max Error",
};

// A short write counts as a failure, and so does a missing callback. No error code is set here;
// the wrappers below add the one that fits.
bool put(MpContext* ctx, const void* bytes, size_t count) {
  if (ctx->write == nullptr) return false;
  return ctx->write(ctx->target, bytes, count) == count;
}

bool put_byte(MpContext* ctx, uint8_t byte) { return put(ctx, &byte, 1); }

// Returns false so that it can end an || chain: it runs only when the write before it failed.
bool fail(MpContext* ctx, uint8_t code) {
  ctx->error = code;
  return false;
}

bool put_marker(MpContext* ctx, uint8_t marker) {
  return put_byte(ctx, marker) || fail(ctx, kMpTypeMarkerWriting);
}

bool put_fixed(MpContext* ctx, uint8_t byte) {
  return put_byte(ctx, byte) || fail(ctx, kMpFixedValueWriting);
}

// width bytes of value, most significant first.
bool put_be(MpContext* ctx, uint64_t value, int width) {
  // Eight bytes is the widest value, so width must not exceed 8. For 300 and width 2 the shifts
  // are 8 and 0, giving 01 2C.
  uint8_t out[8];
  for (int i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
  return put(ctx, out, static_cast<size_t>(width));
}

bool put_length(MpContext* ctx, uint64_t value, int width) {
  return put_be(ctx, value, width) || fail(ctx, kMpLengthWriting);
}

bool put_data(MpContext* ctx, const char* bytes, uint32_t length) {
  // With no data the callback is not called, so bytes may be null for an empty string.
  if (length == 0) return true;
  return put(ctx, bytes, length) || fail(ctx, kMpDataWriting);
}

// A header (str, map or array) with its three sized forms after the fix form.
bool put_sized(MpContext* ctx, uint32_t n, uint8_t m8, uint8_t m16, uint8_t m32) {
  // A zero m8 means the type has no one-byte length. A string of 200 bytes gets D9 C8, while an
  // array of 200 goes on to the next form and gets DC 00 C8.
  if (m8 != 0 && n < 256u) return put_marker(ctx, m8) && put_length(ctx, n, 1);
  if (n < 65536u) return put_marker(ctx, m16) && put_length(ctx, n, 2);
  return put_marker(ctx, m32) && put_length(ctx, n, 4);
}

}  // namespace

void mp_init(MpContext* ctx, void* target, MpReadFn read, MpWriteFn write) {
  ctx->error = kMpNoError;
  ctx->target = target;
  ctx->read = read;
  ctx->write = write;
}

const char* mp_error_text(uint8_t code) {
  // Codes beyond the table are mapped to kMpMaxError, so the index stays in range.
  return kErrorTexts[code < kMpMaxError ? code : static_cast<uint8_t>(kMpMaxError)];
}

// Values up to 127 are their own encoding, with no marker byte.
bool mp_write_pfix(MpContext* ctx, uint8_t value) {
  if (value > 0x7F) return fail(ctx, kMpInputValueTooLarge);
  return put_fixed(ctx, value);
}

bool mp_write_fixstr_marker(MpContext* ctx, uint8_t length) {
  if (length > 31) return fail(ctx, kMpInputValueTooLarge);
  // The length sits in the low five bits, hence the limit of 31: length 5 gives A5. The string
  // bytes must follow separately.
  return put_fixed(ctx, static_cast<uint8_t>(0xA0 | length));
}

bool mp_write_fixmap(MpContext* ctx, uint8_t count) {
  if (count > 15) return fail(ctx, kMpInputValueTooLarge);
  // The count is of pairs: 3 gives 83, and three keys with their values must follow.
  return put_fixed(ctx, static_cast<uint8_t>(0x80 | count));
}

bool mp_write_fixarray(MpContext* ctx, uint8_t count) {
  if (count > 15) return fail(ctx, kMpInputValueTooLarge);
  return put_fixed(ctx, static_cast<uint8_t>(0x90 | count));
}

// 127 is written as 7F, 200 as CC C8 and 300 as CD 01 2C.
bool mp_write_uint(MpContext* ctx, uint64_t value) {
  // A failed write of the value bytes leaves the error code as it was.
  if (value < 128u) return mp_write_pfix(ctx, static_cast<uint8_t>(value));
  if (value < 256u) return put_marker(ctx, 0xCC) && put_be(ctx, value, 1);
  if (value < 65536u) return put_marker(ctx, 0xCD) && put_be(ctx, value, 2);
  if (value <= 0xFFFFFFFFull) return put_marker(ctx, 0xCE) && put_be(ctx, value, 4);
  return put_marker(ctx, 0xCF) && put_be(ctx, value, 8);
}

// 31 bytes still fit the one-byte header BF; 32 need D9 20. The data is written only if the header
// succeeded.
bool mp_write_str(MpContext* ctx, const char* bytes, uint32_t length) {
  bool header = length < 32u ? mp_write_fixstr_marker(ctx, static_cast<uint8_t>(length))
                             : put_sized(ctx, length, 0xD9, 0xDA, 0xDB);
  return header && put_data(ctx, bytes, length);
}

// 15 pairs give 8F, 16 give DE 00 10.
bool mp_write_map(MpContext* ctx, uint32_t count) {
  if (count < 16u) return mp_write_fixmap(ctx, static_cast<uint8_t>(count));
  return put_sized(ctx, count, 0, 0xDE, 0xDF);
}

bool mp_write_array(MpContext* ctx, uint32_t count) {
  if (count < 16u) return mp_write_fixarray(ctx, static_cast<uint8_t>(count));
  return put_sized(ctx, count, 0, 0xDC, 0xDD);
}

bool mp_write_bool(MpContext* ctx, bool value) { return put_marker(ctx, value ? 0xC3 : 0xC2); }

// A write callback for contexts whose target is a std::string. It appends, so text already in the
// string stays in front.
size_t mp_string_writer(void* target, const void* bytes, size_t count) {
  static_cast<std::string*>(target)->append(static_cast<const char*>(bytes), count);
  return count;
}

}  // namespace zelto_report
