// The tests' strict JSON reader: validity, UTF-8 and the value tree.
#include "json_check.h"

#include <cctype>
#include <cstdint>

namespace zelto_test {

// Linear scan in document order, so with duplicate keys the first one wins. The pointer refers
// into members and stops being valid once that vector is changed or destroyed.
const JsonValue* JsonValue::member(const std::string& key) const {
  for (const auto& m : members)
    if (m.first == key) return &m.second;
  return nullptr;
}

namespace {

// Recursive descent over one shared cursor, i_. A method that returns false may leave the cursor
// mid-token and its output half filled, so a failure has to end the whole parse instead of leading
// to another attempt.
class Reader {
 public:
  explicit Reader(const std::string& t) : t_(t) {}

  bool document(JsonValue* out) {
    ws();
    if (!value(out, 0)) return false;
    // Only whitespace may follow the top-level value; leftover text such as the second value in "1
    // 2" makes the final comparison fail.
    ws();
    return i_ == t_.size();
  }

 private:
  // Bounds the recursion, and so the stack use. The top value has depth 0, so 65 nested empty
  // arrays pass and a 66th level is refused.
  static constexpr int kMaxDepth = 64;

  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
      ++i_;
  }
  bool eat(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool word(const char* w) {
    size_t n = 0;
    while (w[n]) ++n;
    // compare() clamps the range at the end of the text, so a truncated "tru" simply differs. What
    // follows the word is not checked here: in "truex" the x is left for the caller to reject.
    if (t_.compare(i_, n, w) != 0) return false;
    i_ += n;
    return true;
  }

  bool value(JsonValue* out, int depth) {
    if (depth > kMaxDepth || i_ >= t_.size()) return false;
    const char c = t_[i_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      out->kind = JsonValue::kString;
      return string(&out->text);
    }
    if (word("true")) {
      out->kind = JsonValue::kBool;
      out->boolean = true;
      return true;
    }
    if (word("false")) {
      out->kind = JsonValue::kBool;
      return true;
    }
    if (word("null")) {
      out->kind = JsonValue::kNull;
      return true;
    }
    // Anything unrecognised ends up here too, and number() refuses it unless it starts with a
    // digit or a minus sign.
    return number(out);
  }

  bool object(JsonValue* out, int depth) {
    out->kind = JsonValue::kObject;
    ++i_;
    ws();
    if (eat('}')) return true;
    for (;;) {
      ws();
      std::string key;
      // A quote is required on each pass, so the trailing comma in {"a":1,} fails here. string()
      // skips one character unconditionally, hence the test before the call.
      if (i_ >= t_.size() || t_[i_] != '"' || !string(&key)) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      JsonValue v;
      if (!value(&v, depth + 1)) return false;
      // Duplicate keys are not rejected; every pair is kept in document order.
      out->members.emplace_back(std::move(key), std::move(v));
      ws();
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  bool array(JsonValue* out, int depth) {
    out->kind = JsonValue::kArray;
    ++i_;
    ws();
    if (eat(']')) return true;
    for (;;) {
      ws();
      JsonValue v;
      // After a comma a value must follow: in [1,] the ']' reaches number() and fails.
      if (!value(&v, depth + 1)) return false;
      out->items.push_back(std::move(v));
      ws();
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four hex digits and moves the cursor only on success; "00e9" gives 0xE9.
  bool hex4(uint32_t* v) {
    if (i_ + 4 > t_.size()) return false;
    *v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex(t_[i_ + k]);
      if (h < 0) return false;
      *v = *v * 16 + static_cast<uint32_t>(h);
    }
    i_ += 4;
    return true;
  }

  // Does no range checks itself; callers must pass a code point that is not a surrogate. For
  // example 0xE9 becomes the bytes C3 A9.
  static void put_utf8(uint32_t v, std::string* out) {
    if (v < 0x80) {
      out->push_back(static_cast<char>(v));
    } else if (v < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (v >> 6)));
      out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
    } else if (v < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (v >> 12)));
      out->push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (v >> 18)));
      out->push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
    }
  }

  // The rest of a UTF-8 sequence whose lead byte c was just read: decoded and
  // re-encoded, which also rejects overlong forms, surrogates and values past U+10FFFF.
  bool utf8(unsigned char c, std::string* out) {
    int more = 0;
    uint32_t v = 0;
    if ((c & 0xE0) == 0xC0) {
      more = 1;
      v = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2;
      v = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3;
      v = c & 0x07;
    } else {
      return false;
    }
    for (int k = 0; k < more; ++k) {
      if (i_ >= t_.size()) return false;
      const unsigned char n = static_cast<unsigned char>(t_[i_++]);
      if ((n & 0xC0) != 0x80) return false;
      v = (v << 6) | (n & 0x3F);
    }
    // Smallest code point that needs each count of continuation bytes. C0 AF decodes to 0x2F,
    // below 0x80, and is refused as overlong.
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (v < kMin[more] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    put_utf8(v, out);
    return true;
  }

  bool string(std::string* out) {
    ++i_;  // opening quote
    while (i_ < t_.size()) {
      // Unsigned, so that bytes from 0x80 up do not turn negative and get caught by the control
      // character test.
      const unsigned char c = static_cast<unsigned char>(t_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;  // control characters must be escaped
      if (c >= 0x80) {
        if (!utf8(c, out)) return false;
        continue;
      }
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        continue;
      }
      if (i_ >= t_.size()) return false;
      const char e = t_[i_++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          uint32_t v = 0;
          if (!hex4(&v)) return false;
          if (v >= 0xDC00 && v <= 0xDFFF) return false;  // a low surrogate alone
          if (v >= 0xD800 && v <= 0xDBFF) {
            uint32_t low = 0;
            if (!eat('\\') || !eat('u') || !hex4(&low) || low < 0xDC00 || low > 0xDFFF)
              return false;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(v, out);
          break;
        }
        default:
          return false;
      }
    }
    // The text ran out before the closing quote.
    return false;
  }

  bool number(JsonValue* out) {
    const size_t start = i_;
    eat('-');
    if (i_ >= t_.size() || !std::isdigit(static_cast<unsigned char>(t_[i_]))) return false;
    // A leading zero stands alone: "01" stops after the 0, and the caller then fails on the 1.
    if (t_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[i_]))) ++i_;
    }
    if (eat('.')) {
      if (i_ >= t_.size() || !std::isdigit(static_cast<unsigned char>(t_[i_]))) return false;
      while (i_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[i_]))) ++i_;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (!eat('+')) eat('-');
      if (i_ >= t_.size() || !std::isdigit(static_cast<unsigned char>(t_[i_]))) return false;
      while (i_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[i_]))) ++i_;
    }
    out->kind = JsonValue::kNumber;
    // The number stays as its source text, so no precision is lost and no overflow can occur here.
    out->text = t_.substr(start, i_ - start);
    return true;
  }

  // Held by reference, so the text must outlive the Reader.
  const std::string& t_;
  size_t i_ = 0;
};

}  // namespace

// Parses into a local value first, so *out is untouched on failure. A null out just checks
// validity.
bool parse_json(const std::string& text, JsonValue* out) {
  JsonValue v;
  Reader r(text);
  if (!r.document(&v)) return false;
  if (out) *out = std::move(v);
  return true;
}

}  // namespace zelto_test
