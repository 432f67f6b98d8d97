// JSON text of decoded report values: one line per event for the report
// server's output. Strings are byte strings; bytes that are not valid UTF-8
// are written as \u00XX escapes so that every line is valid JSON.
#pragma once

#include <string>

#include "msgpack_reader.h"

namespace zelto_reportserver {

std::string json_string(const std::string& bytes);
std::string json_value(const MpValue& value);
// A map key as the text of a JSON member name: strings as they are, scalars
// as their JSON text, arrays and maps by kind and size only.
std::string key_text(const MpValue& key);

}  // namespace zelto_reportserver
