// Reads a flat JSON object (the account lookup body) into its string members.
// No I/O; any thread.
#pragma once

#include <map>
#include <string>

namespace zelto_accountserver {

// True when text is exactly one JSON object whose values are strings,
// numbers, true, false or null. String members land in *out, unescaped
// (\uXXXX as UTF-8); a repeated name keeps its last value.
bool parse_flat_object(const std::string& text, std::map<std::string, std::string>* out);

}  // namespace zelto_accountserver
