// Reading the account lookup's flat JSON object.
#include "accountserver/json_object.h"

#include <cstdint>

namespace zelto_accountserver {

namespace {

class Reader {
 public:
  explicit Reader(const std::string& t) : t_(t) {}

  void ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r'))
      ++p_;
  }
  // Skips white space in either case but takes the character only on a match, so the caller can
  // try another one next.
  bool eat(char c) {
    ws();
    if (p_ < t_.size() && t_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    ws();
    return p_ < t_.size() && t_[p_] == c;
  }
  bool at_end() {
    ws();
    return p_ == t_.size();
  }

  bool hex4(uint32_t* v) {
    if (t_.size() - p_ < 4) return false;
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      char c = t_[p_++];
      r <<= 4;
      if (c >= '0' && c <= '9') r |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') r |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') r |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    *v = r;
    return true;
  }

  // Appends one code point as one to four bytes. 0xE9 takes the second branch and becomes 0xC3
  // 0xA9.
  static void utf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Appends to *out without clearing it and may leave part of the text there on failure, so
  // callers pass a fresh string.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    while (p_ < t_.size()) {
      unsigned char c = static_cast<unsigned char>(t_[p_++]);
      if (c == '"') return true;
      // Control characters must be written as escapes. Bytes from 0x80 up are copied unchanged.
      if (c < 0x20) return false;
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (p_ >= t_.size()) return false;
      char e = t_[p_++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(&cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t lo = 0;
            if (t_.size() - p_ < 6 || t_[p_] != '\\' || t_[p_ + 1] != 'u') return false;
            p_ += 2;
            if (!hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            // A low surrogate with no high one before it is not a character.
            return false;
          }
          utf8(cp, out);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  // Moves the cursor only when the whole word matches, so the caller can try true, false and null
  // in turn from the same place.
  bool literal(const char* word) {
    ws();
    size_t i = 0;
    while (word[i]) {
      if (p_ + i >= t_.size() || t_[p_ + i] != word[i]) return false;
      ++i;
    }
    p_ += i;
    return true;
  }

  // Checks the JSON form of a number and drops its value. It can stop midway on failure, which
  // does no harm because it is the last alternative tried and the parse ends there.
  bool number() {
    ws();
    size_t start = p_;
    if (p_ < t_.size() && t_[p_] == '-') ++p_;
    size_t int_start = p_;
    while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    if (p_ == int_start) return false;
    // "0" and "0.5" pass, "012" does not.
    if (t_[int_start] == '0' && p_ - int_start > 1) return false;
    if (p_ < t_.size() && t_[p_] == '.') {
      ++p_;
      size_t f = p_;
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
      if (p_ == f) return false;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      size_t x = p_;
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
      if (p_ == x) return false;
    }
    return p_ > start;
  }

 private:
  // A reference, so the text must outlive the reader.
  const std::string& t_;
  size_t p_ = 0;
};

}  // namespace

bool parse_flat_object(const std::string& text, std::map<std::string, std::string>* out) {
  Reader r(text);
  std::map<std::string, std::string> members;
  if (!r.eat('{')) return false;
  // An empty object is valid and yields an empty map.
  if (!r.eat('}')) {
    for (;;) {
      std::string name;
      if (!r.string(&name)) return false;
      if (!r.eat(':')) return false;
      if (r.peek('"')) {
        std::string value;
        if (!r.string(&value)) return false;
        members[name] = value;
      } else if (!(r.literal("true") || r.literal("false") || r.literal("null") || r.number())) {
        return false;
      }
      // After a comma the loop demands another name, so {"a":1,} is refused.
      if (r.eat(',')) continue;
      if (r.eat('}')) break;
      return false;
    }
  }
  // White space may follow the closing brace, anything else fails the parse.
  if (!r.at_end()) return false;
  *out = std::move(members);
  return true;
}

}  // namespace zelto_accountserver
