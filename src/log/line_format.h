// A printf subset for log lines, several times faster than vsnprintf for the
// formats the library uses: conversions d i u x X c s p and %%, flags '-' and
// '0' (not with s, c or p), a width (digits or *), a precision on s only, and
// the lengths hh h l ll z j t. Output is byte-identical to vsnprintf's.
//
// Pure function, any thread.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace zelto_log {

// Writes the formatted text, cut to size - 1 bytes, and a nul; size > 0. A
// text is read no further than the line can show. Returns false, with out
// unspecified, when format leaves the subset before the line is full; ap is
// left untouched either way, so the caller can format again with it.
bool fast_format(char* out, size_t size, const char* format, va_list ap);

}  // namespace zelto_log
