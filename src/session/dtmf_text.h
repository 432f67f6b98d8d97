// The JSON text that carries DTMF digits inside an instant message. Pure; any thread.
#pragma once

#include <string>

namespace zelto::session {

// {"message":{"cmd":"DTMF", "data":"<digits>"}} with the digits escaped as a
// JSON string value, so the text stays valid JSON and cannot add members.
// Digits, * and # come out unchanged; so does well-formed UTF-8.
std::string dtmf_json_text(const std::string& digits);

// The escaping used above: " -> \", \ -> \\, bytes below 0x20 -> \b \f \n \r \t
// or \u00XX, and every ill-formed UTF-8 sequence (stray or truncated bytes,
// overlong forms, surrogates, beyond U+10FFFF) -> \ufffd, one per maximal
// ill-formed part, since JSON text must be UTF-8.
std::string dtmf_escape_json(const std::string& text);

}  // namespace zelto::session
