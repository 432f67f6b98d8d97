// The JSON text that carries DTMF digits inside an instant message. Pure; any thread.
#pragma once

#include <string>

// {"message":{"cmd":"DTMF", "data":"<digits>"}} with the digits escaped as a
// JSON string value (" \ and control characters), so the text stays valid
// JSON and cannot add members. Digits, * and # come out unchanged; other bytes
// (UTF-8 included) are passed through as they are.
std::string dtmf_json_text(const std::string& digits);

// The escaping used above: " -> \", \ -> \\, bytes below 0x20 -> \b \f \n \r \t or \u00XX.
std::string dtmf_escape_json(const std::string& text);
