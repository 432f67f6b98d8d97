// Arbitrary bytes drive the building of report events; the library's writer
// and the server's reader must agree on every batch that is sent, and no
// datagram may pass the size limit or lose its payload.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "report/report_datagram.h"
#include "report_server.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string text() {
    size_t len = byte();
    if (len & 0x80) len = (len & 0x7F) * 24;  // now and then a long one
    std::string s;
    for (size_t i = 0; i < len && n > 0; ++i) s.push_back(static_cast<char>(byte()));
    return s;
  }
  uint32_t number() {
    uint32_t v = 0;
    for (int i = 0, w = byte() % 5; i < w; ++i) v = (v << 8) | byte();
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  zelto_report::EventQueue queue;
  size_t events = 1 + in.byte() % 16;
  for (size_t e = 0; e < events && in.n > 0; ++e) {
    auto ev = std::make_unique<zelto_report::RPEvent>();
    for (size_t k = 0, keys = in.byte() % 12; k < keys; ++k) {
      std::string key = in.text();
      if (in.byte() & 1)
        ev->setText(key, in.text());
      else
        ev->setNumber(key, in.number());
    }
    queue.push_back(std::move(ev));
  }
  const size_t max_payload = 1388;
  zelto_report::EncodedBatch batch = zelto_report::encode_batch(queue, 10, max_payload);
  if (batch.carried == 0) return 0;
  check(batch.carried <= 10 && batch.carried <= queue.size());
  check(batch.payload.size() <= max_payload);
  std::string d = zelto_report::build_datagram(7, 9, batch.payload);
  check(d.size() <= 1400);

  auto got = zelto_reportserver::parse_report_datagram(reinterpret_cast<const uint8_t*>(d.data()),
                                                       d.size());
  check(got.valid && got.batch == 7 && got.events.size() == batch.carried);
  const zelto_report::KeySet& excluded = zelto_report::batch_excluded_keys();
  for (size_t i = 0; i < batch.carried; ++i) {
    const auto& sent = *queue[i];
    const auto& ev = got.events[i];
    // Everything not carried by the header arrives with its value.
    for (const auto& kv : sent.texts())
      if (!excluded.count(kv.first)) check(ev.get(kv.first) && ev.text(kv.first) == kv.second);
    for (const auto& kv : sent.numbers())
      if (!excluded.count(kv.first)) check(ev.get(kv.first) && ev.number(kv.first) == kv.second);
  }
  check(got.events[0].text("account") == queue[0]->text("account"));
  check(got.events[0].number("uid") == queue[0]->number("uid"));
  return 0;
}
