// Arbitrary bytes as a received report datagram: decoding must never crash,
// over-read or recurse without bound, and whatever decodes prints as JSON.
#include <cstdint>
#include <cstdlib>

#include "report_json.h"
#include "report_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelto_reportserver::ReportDatagram d = zelto_reportserver::parse_report_datagram(data, size);
  if (d.valid) {
    if (d.length != size || d.events.empty()) std::abort();
    for (const auto& ev : d.events) (void)ev.to_json();
  }
  zelto_reportserver::MpValue v;
  size_t used = 0;
  if (zelto_reportserver::mp_read(data, size, &v, &used, nullptr)) {
    if (used == 0 || used > size) std::abort();
    (void)zelto_reportserver::json_value(v);
  }
  return 0;
}
