// JSON text of decoded report values: one line per event for the report
// server's output. Strings are byte strings; bytes that are not valid UTF-8
// are written as \u00XX escapes so that every line is valid JSON.
#pragma once

#include <string>

#include "msgpack_reader.h"

namespace zelto_reportserver {

std::string json_string(const std::string& bytes);
std::string json_value(const MpValue& value);

}  // namespace zelto_reportserver
