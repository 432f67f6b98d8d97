// Costs of the reporting path: one event's map, a full batch, the fitting of
// large events into one datagram, and queueing past the limit.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "config/zelto_settings.h"
#include "report/report_datagram.h"
#include "report/report_sender.h"

namespace {

std::unique_ptr<zelto_report::RPEvent> typical_event(uint32_t nn, size_t blob = 0) {
  auto ev = std::make_unique<zelto_report::RPEvent>();
  ev->setText("_n", "m_send_login").setNumber("nn", nn).setText("vid", "application-id");
  ev->setText("account", "someone@example").setNumber("uid", 123456789);
  ev->setText("ip", "192.168.100.200").setText("token", "0123456789abcdef0123456789abcdef");
  ev->setText("deviceID", "device-0001").setNumber("port", 8181).setNumber("rnd", 987654321);
  ev->setNumber("seq", nn * 3);
  if (blob) ev->setText("blob", std::string(blob, 'b'));
  return ev;
}

void BM_SerializeEvent(benchmark::State& state) {
  auto ev = typical_event(42);
  for (auto _ : state) {
    std::string out = zelto_report::encode_event(*ev);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SerializeEvent);

void BM_BuildBatchDatagram(benchmark::State& state) {
  zelto_report::EventQueue q;
  for (uint32_t i = 0; i < static_cast<uint32_t>(state.range(0)); ++i) q.push_back(typical_event(i));
  size_t bytes = 0;
  for (auto _ : state) {
    auto batch = zelto_report::encode_batch(q, 10, 1388);
    std::string d = zelto_report::build_datagram(1, 2, batch.payload);
    bytes += d.size();
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BuildBatchDatagram)->Arg(1)->Arg(10)->Arg(300);

// Events so large that only a few fit: the batch is cut short.
void BM_FitLargeEvents(benchmark::State& state) {
  zelto_report::EventQueue q;
  for (uint32_t i = 0; i < 10; ++i) q.push_back(typical_event(i, 400));
  for (auto _ : state) {
    auto batch = zelto_report::encode_batch(q, 10, 1388);
    benchmark::DoNotOptimize(batch);
  }
}
BENCHMARK(BM_FitLargeEvents);

// report() on a full queue: one event in, the oldest out.
void BM_ReportIntoFullQueue(benchmark::State& state) {
  zelto::Settings s = zelto::Settings::defaults();
  s.report_startup_ms = 3600 * 1000;  // no socket: nothing but the queue is measured
  zelto_report::ReportSender sender(s);
  uint32_t nn = 0;
  for (; nn < s.report_queue_max; ++nn) sender.report(typical_event(nn));
  for (auto _ : state) sender.report(typical_event(nn++));
  benchmark::DoNotOptimize(sender.queue_size());
}
BENCHMARK(BM_ReportIntoFullQueue);

}  // namespace
