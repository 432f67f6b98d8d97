// Framing and decoding a channel message, CityHash64 at three sizes, and a
// memcpy of 4 KiB as the yardstick for the hash's throughput.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/cityhash64.h"
#include "protocol/frame.h"
#include "protocol/session_packets.h"

using namespace zeltosessionsdk;
using protocol::zelto_session::PChanMessage;

namespace {

PChanMessage sample_message() {
  PChanMessage m;
  m.vid = "app7";
  m.from = 100234;
  m.from_account = "alice";
  m.sid = 0x9F3A11C2;
  m.channelID = "lobby";
  m.seq = 42;
  m.MsgType = 1;
  m.MsgData.assign(100, 'x');
  return m;
}

std::string input(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

void BM_BuildFrame_PChanMessage100(benchmark::State& state) {
  const PChanMessage m = sample_message();
  for (auto _ : state) {
    std::string frame = buildFrame(PChanMessage::uri, m);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_BuildFrame_PChanMessage100);

void BM_Decode_PChanMessage100(benchmark::State& state) {
  const std::string frame = buildFrame(PChanMessage::uri, sample_message());
  for (auto _ : state) {
    FrameHeader h;
    readFrameHeader(frame, h);
    sox::Unpack body = frameBody(frame);
    PChanMessage m;
    m.unmarshal(body);
    benchmark::DoNotOptimize(h);
    benchmark::DoNotOptimize(m.MsgData.data());
  }
}
BENCHMARK(BM_Decode_PChanMessage100);

void BM_CityHash64(benchmark::State& state) {
  const std::string s = input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const char* p = s.data();
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(CityHash64(p, s.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CityHash64)->Arg(16)->Arg(64)->Arg(4096);

// Same size and same kind of buffer as the hash's input, both warm in L1.
// The destination escapes, so the copy cannot be dropped as a dead store.
void BM_Memcpy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string src = input(n);
  std::vector<char> dst(n);
  benchmark::DoNotOptimize(dst.data());
  for (auto _ : state) {
    const char* p = src.data();
    benchmark::DoNotOptimize(p);
    std::memcpy(dst.data(), p, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(4096);

}  // namespace
