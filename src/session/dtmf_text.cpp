// The DTMF message text: the digits escaped into a fixed JSON frame.
#include "session/dtmf_text.h"

#include "protocol/json_escape.h"

namespace zelto::session {

namespace {
const char kPrefix[] = "{\"message\":{\"cmd\":\"DTMF\", \"data\":\"";
const char kSuffix[] = "\"}}";
}  // namespace

std::string dtmf_escape_json(const std::string& text) {
  return zeltosessionsdk::json_escape(text, zeltosessionsdk::kJsonEscapeUtf8);
}

std::string dtmf_json_text(const std::string& digits) {
  std::string out(kPrefix);
  out += dtmf_escape_json(digits);
  out += kSuffix;
  return out;
}

}  // namespace zelto::session
