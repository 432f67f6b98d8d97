// Splits one command line into tokens. Tokens are separated by blanks; a token
// may contain double-quoted parts, inside which \" \\ \n \r \t and \xHH are
// understood, so any byte can be passed ("" is an empty token). Pure function.
#pragma once

#include <string>
#include <vector>

namespace zelto_cli {

struct TokenizeResult {
  bool ok = true;
  std::vector<std::string> tokens;
  std::string error;  // set when !ok
};

TokenizeResult tokenize(const std::string& line);

// True for lines to skip: empty, only blanks, or a first non-blank '#'.
bool is_blank_or_comment(const std::string& line);

}  // namespace zelto_cli
