// The log's own printf subset, formatting straight into a fixed line buffer.
#include "log/line_format.h"

#include <cstdint>
#include <cstring>

namespace zelto_log {
namespace {

// One parsed conversion. The star flags mean that the number is still in the argument list;
// format_one fetches it and fills in width or precision.
struct Spec {
  bool left = false;
  bool zero = false;
  bool star_width = false;
  int width = 0;
  // Kept apart from the value because "%.s" means precision 0, which prints nothing, while "%s"
  // has no limit.
  bool has_precision = false;
  bool star_precision = false;
  int precision = 0;
  int length = 0;  // 'H' hh, 'h', 'l', 'L' ll, 'z', 'j', 't', or 0
  char conv = 0;
};

// Consumes all the digits but stops adding once n reaches 100000, so the result stays below a
// million and cannot overflow: 1234567 gives 123456. Returns 0 when there is no digit.
int read_number(const char*& p) {
  int n = 0;
  while (*p >= '0' && *p <= '9') {
    if (n < 100000) n = n * 10 + (*p - '0');
    ++p;
  }
  return n;
}

// Parses the spec after a '%'; false when it is outside the subset.
bool parse_spec(const char*& p, Spec& s) {
  // Flags are taken before the width, so the 0 in "%05d" becomes the zero flag and the width is 5.
  for (;; ++p) {
    if (*p == '-')
      s.left = true;
    else if (*p == '0')
      s.zero = true;
    else
      break;
  }
  if (*p == '*') {
    s.star_width = true;
    ++p;
  } else {
    s.width = read_number(p);
  }
  // Positional arguments cannot be served by reading the list in order.
  if (*p == '$') return false;
  if (*p == '.') {
    ++p;
    s.has_precision = true;
    if (*p == '*') {
      s.star_precision = true;
      ++p;
    } else {
      s.precision = read_number(p);
    }
  }
  switch (*p) {
    case 'h':
      ++p;
      s.length = 'h';
      if (*p == 'h') {
        s.length = 'H';
        ++p;
      }
      break;
    case 'l':
      ++p;
      s.length = 'l';
      if (*p == 'l') {
        s.length = 'L';
        ++p;
      }
      break;
    case 'z':
    case 'j':
    case 't':
      s.length = *p++;
      break;
    default:
      break;
  }
  // p stays on the conversion letter and the caller steps over it. A format that ends inside a
  // spec gives a nul here, which is refused, so that step cannot pass the terminator.
  s.conv = *p;
  switch (s.conv) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
      // An integer precision sets a minimum digit count, which put_field does not handle.
      return !s.has_precision;
    case 'c':
    case 's':
    case 'p':
      return !s.zero && s.length == 0 && (s.conv == 's' || !s.has_precision);
    default:
      return false;
  }
}

// Bounded writer over the caller's buffer. One byte is held back for the nul, so size must be at
// least 1; with 0 the room would wrap around.
class Out {
 public:
  Out(char* out, size_t size) : p_(out), left_(size - 1) {}
  // Terminates the text wherever writing stopped, on the failure path too.
  ~Out() { *p_ = '\0'; }
  bool full() const { return left_ == 0; }
  size_t room() const { return left_; }
  void put(char c) {
    if (left_ == 0) return;
    *p_++ = c;
    --left_;
  }
  void put(const char* s, size_t n) {
    if (n > left_) n = left_;
    std::memcpy(p_, s, n);
    p_ += n;
    left_ -= n;
  }
  void pad(char c, size_t n) {
    if (n > left_) n = left_;
    std::memset(p_, c, n);
    p_ += n;
    left_ -= n;
  }

 private:
  char* p_;
  size_t left_;
};

// The field: sign or prefix, zero padding, then the body, padded to width.
void put_field(Out& out, const Spec& s, const char* prefix, size_t prefix_len, const char* body,
               size_t body_len) {
  // Example: -42 with "%05d" has length 3 and fill 2. The sign goes out before the zeros, giving
  // -0042, whereas "%5d" puts two spaces before the sign.
  const size_t len = prefix_len + body_len;
  const size_t width = s.width > 0 ? static_cast<size_t>(s.width) : 0;
  const size_t fill = width > len ? width - len : 0;
  if (!s.left && !s.zero) out.pad(' ', fill);
  out.put(prefix, prefix_len);
  // The left flag wins over the zero flag, as in printf.
  if (!s.left && s.zero) out.pad('0', fill);
  out.put(body, body_len);
  if (s.left) out.pad(' ', fill);
}

// Constant divisors, so that the compiler turns them into multiplications.
size_t to_decimal(uintmax_t v, char* end) {
  char* p = end;
  while (v >= 100) {
    static const char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    const auto pair = static_cast<size_t>(v % 100) * 2;
    v /= 100;
    *--p = kPairs[pair + 1];
    *--p = kPairs[pair];
  }
  if (v >= 10) {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  *--p = static_cast<char>('0' + v);
  return static_cast<size_t>(end - p);
}

// Every line starts with the time in ms, the same 13 digits for many lines in
// a row: the last long number is kept per thread and copied when it repeats.
size_t to_decimal_cached(uintmax_t v, char* end) {
  if (v < 100000000000u) return to_decimal(v, end);  // below any time in ms since 1973
  struct Last {
    uintmax_t value = 0;
    size_t n = 0;
    char digits[24];
  };
  thread_local Last last;
  // n == 0 marks a cache that was never filled. The digits are kept right-aligned, as to_decimal
  // leaves them, so both ends of the copy below are measured back from the end.
  if (last.n == 0 || last.value != v) {
    last.n = to_decimal(v, last.digits + sizeof(last.digits));
    last.value = v;
  }
  std::memcpy(end - last.n, last.digits + sizeof(last.digits) - last.n, last.n);
  return last.n;
}

size_t to_hex(uintmax_t v, bool upper, char* end) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char* p = end;
  // Runs at least once, so that zero yields one digit.
  do {
    *--p = digits[v & 0xf];
    v >>= 4;
  } while (v != 0);
  return static_cast<size_t>(end - p);
}

// Types narrower than int arrive promoted, so they are read as int and cut back: 300 with "%hhd"
// prints 44. The list is passed by reference so that the caller's position moves on.
intmax_t signed_arg(int length, va_list& ap) {
  switch (length) {
    case 'H':
      return static_cast<signed char>(va_arg(ap, int));
    case 'h':
      return static_cast<short>(va_arg(ap, int));
    case 'l':
      return va_arg(ap, long);
    case 'L':
      return va_arg(ap, long long);
    case 'z':
      return static_cast<intmax_t>(va_arg(ap, ptrdiff_t));  // signed size_t
    case 'j':
      return va_arg(ap, intmax_t);
    case 't':
      return va_arg(ap, ptrdiff_t);
    default:
      return va_arg(ap, int);
  }
}

// The type read must match the length exactly, otherwise the following arguments would be read
// from the wrong place.
uintmax_t unsigned_arg(int length, va_list& ap) {
  switch (length) {
    case 'H':
      return static_cast<unsigned char>(va_arg(ap, unsigned));
    case 'h':
      return static_cast<unsigned short>(va_arg(ap, unsigned));
    case 'l':
      return va_arg(ap, unsigned long);
    case 'L':
      return va_arg(ap, unsigned long long);
    case 'z':
      return va_arg(ap, size_t);
    case 'j':
      return va_arg(ap, uintmax_t);
    case 't':
      return static_cast<uintmax_t>(va_arg(ap, ptrdiff_t));
    default:
      return va_arg(ap, unsigned);
  }
}

void format_one(Out& out, Spec& s, va_list& ap) {
  // Arguments are consumed in printf order: width, precision, then the value.
  if (s.star_width) {
    const int w = va_arg(ap, int);
    if (w < 0) {
      s.left = true;
      // Negating INT32_MIN would overflow, so the largest width stands in for it.
      s.width = w == INT32_MIN ? INT32_MAX : -w;
    } else {
      s.width = w;
    }
  }
  if (s.star_precision) {
    const int p = va_arg(ap, int);
    // A negative precision counts as none given.
    if (p < 0)
      s.has_precision = false;
    else
      s.precision = p;
  }
  char buf[32];
  char* end = buf + sizeof(buf);
  switch (s.conv) {
    case 'd':
    case 'i': {
      const intmax_t v = signed_arg(s.length, ap);
      // Negated as unsigned, because the most negative value has no positive counterpart in
      // intmax_t.
      const uintmax_t mag = v < 0 ? uintmax_t{0} - static_cast<uintmax_t>(v)
                                  : static_cast<uintmax_t>(v);
      const size_t n = to_decimal_cached(mag, end);
      put_field(out, s, "-", v < 0 ? 1 : 0, end - n, n);
      return;
    }
    case 'u':
    case 'x':
    case 'X': {
      const uintmax_t v = unsigned_arg(s.length, ap);
      const size_t n = s.conv == 'u' ? to_decimal_cached(v, end) : to_hex(v, s.conv == 'X', end);
      put_field(out, s, "", 0, end - n, n);
      return;
    }
    case 'c': {
      const char c = static_cast<char>(va_arg(ap, int));
      put_field(out, s, "", 0, &c, 1);
      return;
    }
    case 'p': {
      const void* v = va_arg(ap, void*);
      if (!v) {
        put_field(out, s, "", 0, "(nil)", 5);
        return;
      }
      const size_t n = to_hex(reinterpret_cast<uintptr_t>(v), false, end);
      put_field(out, s, "0x", 2, end - n, n);
      return;
    }
    case 's': {
      const char* text = va_arg(ap, const char*);
      const size_t precision = s.has_precision ? static_cast<size_t>(s.precision) : SIZE_MAX;
      if (!text) {
        // What glibc prints for a null text: nothing when the precision is too short.
        if (precision >= 6) put_field(out, s, "", 0, "(null)", 6);
        else put_field(out, s, "", 0, "", 0);
        return;
      }
      // Only as much as the line can show, or the width needs to be known.
      const size_t width = s.width > 0 ? static_cast<size_t>(s.width) : 0;
      // The width matters even beyond the room. With 10 bytes left, width 20 and a text of 15,
      // stopping at 10 would compute 10 spaces of fill instead of 5 and push the text out of the
      // line.
      size_t limit = out.room() > width ? out.room() : width;
      if (limit > precision) limit = precision;
      // strnlen stops at the limit, so a text with a precision need not be nul-terminated within
      // it.
      put_field(out, s, "", 0, text, strnlen(text, limit));
      return;
    }
    default:
      return;
  }
}

}  // namespace

bool fast_format(char* out_buf, size_t size, const char* format, va_list ap_in) {
  va_list ap;
  // Works on a copy so that the caller's list can be used again after a failure. The local copy
  // can also be passed by reference on platforms where va_list is an array type.
  va_copy(ap, ap_in);
  bool ok = true;
  {
    // The inner scope ends the writer, and so places the nul, before the function returns.
    Out out(out_buf, size);
    const char* p = format;
    // Once the line is full the rest of the format is not looked at, so an unsupported spec there
    // does not cause a failure.
    while (*p && !out.full()) {
      const char* pct = std::strchr(p, '%');
      if (!pct) {
        out.put(p, std::strlen(p));
        break;
      }
      out.put(p, static_cast<size_t>(pct - p));
      p = pct + 1;
      // Handled before parse_spec because it takes no argument and is not among the conversions
      // accepted there.
      if (*p == '%') {
        out.put('%');
        ++p;
        continue;
      }
      Spec s;
      if (!parse_spec(p, s)) {
        ok = false;
        break;
      }
      ++p;
      format_one(out, s, ap);
    }
  }
  va_end(ap);
  return ok;
}

}  // namespace zelto_log
