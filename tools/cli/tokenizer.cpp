// Splits a zelto-cli line into tokens: blanks between them, quoted parts with their
// escapes inside them.
#include "tokenizer.h"

namespace zelto_cli {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

TokenizeResult failure(std::string why) {
  TokenizeResult r;
  r.ok = false;
  r.error = std::move(why);
  return r;
}

}  // namespace

bool is_blank_or_comment(const std::string& line) {
  for (char c : line) {
    if (is_blank(c)) continue;
    // Only the first non-blank character decides; tokenize() gives '#' no meaning, so a #b yields
    // two tokens.
    return c == '#';
  }
  return true;
}

TokenizeResult tokenize(const std::string& line) {
  TokenizeResult r;
  size_t i = 0;
  const size_t n = line.size();
  while (true) {
    while (i < n && is_blank(line[i])) ++i;
    if (i >= n) break;
    std::string tok;
    // A token runs to the next blank outside quotes; quoted parts may sit
    // anywhere in it (ab"c d"e is one token "abc de").
    while (i < n && !is_blank(line[i])) {
      if (line[i] != '"') {
        tok += line[i++];
        continue;
      }
      // Kept so that an unclosed quote is reported where it opened, not at the end of the line.
      const size_t open = i++;
      bool closed = false;
      while (i < n) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          tok += c;
          continue;
        }
        if (i >= n) return failure("unterminated quote at column " + std::to_string(open + 1));
        char e = line[i++];
        switch (e) {
          case '"': tok += '"'; break;
          case '\\': tok += '\\'; break;
          case 'n': tok += '\n'; break;
          case 'r': tok += '\r'; break;
          case 't': tok += '\t'; break;
          case 'x': {
            // i is now just past the x, so the backslash is at column i - 1. Digits beyond the end
            // count as invalid; \x41 gives 4 * 16 + 1 = 65, the letter A.
            int hi = i < n ? hex_value(line[i]) : -1;
            int lo = i + 1 < n ? hex_value(line[i + 1]) : -1;
            if (hi < 0 || lo < 0)
              return failure("\\x needs two hex digits at column " + std::to_string(i - 1));
            tok += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
          }
          default:
            return failure(std::string("unknown escape \\") + e + " at column " +
                           std::to_string(i - 1));
        }
      }
      if (!closed) return failure("unterminated quote at column " + std::to_string(open + 1));
    }
    // Pushed even when empty, which is how "" becomes a token.
    r.tokens.push_back(std::move(tok));
  }
  return r;
}

}  // namespace zelto_cli
