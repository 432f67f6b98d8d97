// The send path's hot spots, each next to the way it was done before:
// framing with a fresh store per packet, full formatting of long log texts,
// and a loop-thread post that wakes the loop through its async handle.
#include <benchmark/benchmark.h>
#include <uv.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "link/frame_reassembly.h"
#include "log/line_format.h"
#include "log/zelto_log.h"
#include "mynetlib/byte_buffer.h"
#include "mynetlib/event_loop.h"
#include "protocol/frame.h"
#include "protocol/session_packets.h"
#include "sdk2/zeltosdk/log_to_callback.h"
#include "zeltosdk/zeltosdk.h"

using namespace zeltosessionsdk;
using protocol::zelto_session::PChanMessage;

namespace {

PChanMessage message_of(size_t payload) {
  PChanMessage m;
  m.vid = "app7";
  m.from = 100234;
  m.from_account = "alice";
  m.sid = 0x9F3A11C2;
  m.channelID = "lobby";
  m.seq = 42;
  m.MsgType = 1;
  m.MsgData.assign(payload, 'x');
  return m;
}

// ---- framing ------------------------------------------------------------

// The frame built as before: a new store, so a fresh 4 KiB block, per packet.
std::string build_frame_fresh_store(uint32_t uri, const sox::Marshallable& packet) {
  sox::PackBuffer buffer;
  sox::Pack header(buffer, 0);
  sox::Pack body(buffer, kFrameHeaderSize);
  packet.marshal(body);
  header.replaceU32(4, uri);
  header.replaceU16(8, kResOk);
  const size_t len = body.size() + kFrameHeaderSize;
  header.replaceU32(0, static_cast<uint32_t>(len));
  return std::string(header.data(), len);
}

void BM_Frame_FreshStore(benchmark::State& state) {
  const PChanMessage m = message_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string frame = build_frame_fresh_store(PChanMessage::uri, m);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_Frame_FreshStore)->Arg(100)->Arg(16384);

void BM_Frame_ReusedStore(benchmark::State& state) {
  const PChanMessage m = message_of(static_cast<size_t>(state.range(0)));
  if (build_frame_fresh_store(PChanMessage::uri, m) != buildFrame(PChanMessage::uri, m))
    state.SkipWithError("frames differ");
  for (auto _ : state) {
    std::string frame = buildFrame(PChanMessage::uri, m);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_Frame_ReusedStore)->Arg(100)->Arg(16384);

// ---- write backlog of one loop turn ------------------------------------

// A turn's frames (a batch of 1024, range(0) bytes each) gathered for the
// socket: one buffer grown for the whole turn, as before, against buffers
// handed on at 256 KiB (what the link does now). Each buffer is released as
// a completed write would release it.
void BM_TurnBacklog_OneBuffer(benchmark::State& state) {
  const std::string frame(static_cast<size_t>(state.range(0)), 'f');
  const size_t frames = 1024;
  for (auto _ : state) {
    std::string out;
    for (size_t i = 0; i < frames; ++i) out.append(frame);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames * frame.size()));
}
BENCHMARK(BM_TurnBacklog_OneBuffer)->Arg(100)->Arg(16384);

void BM_TurnBacklog_Chunked(benchmark::State& state) {
  constexpr size_t kChunk = 256 * 1024;
  const std::string frame(static_cast<size_t>(state.range(0)), 'f');
  const size_t frames = 1024;
  for (auto _ : state) {
    std::string out;
    for (size_t i = 0; i < frames; ++i) {
      if (!out.empty() && out.size() + frame.size() > kChunk) {
        benchmark::DoNotOptimize(out.data());
        out = std::string();
      }
      out.append(frame);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames * frame.size()));
}
BENCHMARK(BM_TurnBacklog_Chunked)->Arg(100)->Arg(16384);

// ---- log lines of long texts -------------------------------------------

class CheapLog final : public zelto_sdk::ICallBack {
 public:
  void onLog(std::string text) override { bytes += text.size(); }
  size_t bytes = 0;
};

// The line formatted as before: the whole text, then the cut.
__attribute__((format(printf, 1, 2))) void log_full_format(const char* format, ...) {
  char line[zelto_log::kMaxLine + 1];
  std::memset(line, 0, sizeof(line));
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof(line), format, ap);
  va_end(ap);
  line[zelto_log::kMaxLine] = '\0';
  log_output(line);
}

void BM_LogLine_FullFormat(benchmark::State& state) {
  CheapLog sink;
  zelto_sdk::set_log_callback(&sink);
  const std::string msg(static_cast<size_t>(state.range(0)), 'm');
  for (auto _ : state)
    log_full_format("%llu : [if usr] user_send_app_msg msg=\"%s\" msgID=\"%s\"", 1ULL, msg.c_str(),
                    "id-1");
  zelto_sdk::set_log_callback(nullptr);
  benchmark::DoNotOptimize(sink.bytes);
}
BENCHMARK(BM_LogLine_FullFormat)->Arg(100)->Arg(16384);

void BM_LogLine_Clipped(benchmark::State& state) {
  CheapLog sink;
  zelto_sdk::set_log_callback(&sink);
  const std::string msg(static_cast<size_t>(state.range(0)), 'm');
  for (auto _ : state)
    log_printf(2, 100, "%llu : [if usr] user_send_app_msg msg=\"%s\" msgID=\"%s\"", 1ULL,
               msg.c_str(), "id-1");
  zelto_sdk::set_log_callback(nullptr);
  benchmark::DoNotOptimize(sink.bytes);
}
BENCHMARK(BM_LogLine_Clipped)->Arg(100)->Arg(16384);

// The formatting alone, for a line as the send path writes it: vsnprintf
// against the library's own formatter.
__attribute__((format(printf, 2, 3))) void format_with(bool fast, const char* format, ...) {
  char line[zelto_log::kMaxLine + 1];
  va_list ap;
  va_start(ap, format);
  if (fast)
    zelto_log::fast_format(line, sizeof(line), format, ap);
  else
    std::vsnprintf(line, sizeof(line), format, ap);
  va_end(ap);
  benchmark::DoNotOptimize(line);
}

void BM_LineFormat(benchmark::State& state) {
  const bool fast = state.range(0) != 0;
  const std::string msg(100, 'm');
  for (auto _ : state)
    format_with(fast,
                "%llu : [if usr] user_send_channel_msg channelID=\"%s\" sid=%u msg=\"%s\" "
                "msgID=\"%s\" type=%u",
                1766541234567ULL, "hall", 2987654321u, msg.c_str(), "zs1-4242", 0u);
}
BENCHMARK(BM_LineFormat)->ArgName("fast")->Arg(0)->Arg(1);

// ---- task hand-over on the loop thread -----------------------------------

// One task posted on the loop thread (as an operation called from inside a
// callback is), the loop run until it ran.
void BM_HandOver_LoopThreadPost(benchmark::State& state) {
  bool ran = false;
  // The first post comes through the wake and makes this the loop thread.
  mynet::post_task([&] { ran = true; });
  while (!ran) uv_run(mynet::default_loop(), UV_RUN_ONCE);
  for (auto _ : state) {
    ran = false;
    mynet::post_task([&] { ran = true; });
    while (!ran) uv_run(mynet::default_loop(), UV_RUN_ONCE);
  }
}
BENCHMARK(BM_HandOver_LoopThreadPost);

// The same hand-over as before: a locked list and a wake through an async
// handle (an eventfd write, and its read in the next poll).
struct AsyncQueue {
  uv_async_t wake;
  std::mutex lock;
  std::deque<std::function<void()>> tasks;
};

void BM_HandOver_AsyncWake(benchmark::State& state) {
  static AsyncQueue* q = [] {
    auto* aq = new AsyncQueue();
    uv_async_init(mynet::default_loop(), &aq->wake, [](uv_async_t* h) {
      auto* self = static_cast<AsyncQueue*>(h->data);
      for (;;) {
        std::function<void()> t;
        {
          std::lock_guard<std::mutex> g(self->lock);
          if (self->tasks.empty()) return;
          t = std::move(self->tasks.front());
          self->tasks.pop_front();
        }
        t();
      }
    });
    aq->wake.data = aq;
    uv_unref(reinterpret_cast<uv_handle_t*>(&aq->wake));
    return aq;
  }();
  bool ran = false;
  for (auto _ : state) {
    ran = false;
    {
      std::lock_guard<std::mutex> g(q->lock);
      q->tasks.push_back([&] { ran = true; });
    }
    uv_async_send(&q->wake);
    while (!ran) uv_run(mynet::default_loop(), UV_RUN_ONCE);
  }
}
BENCHMARK(BM_HandOver_AsyncWake);


// ---- receiving a 16 KiB instant message ---------------------------------

// Four envelopes, each an instant message of range(0) bytes, as the link
// reads them: 2 KiB chunks of one stream.
std::string instant_stream(size_t payload) {
  protocol::zelto_session::PIMMessage im;
  im.source_uid = 100234;
  im.source_cell = "alice";
  im.dest_uid = 100235;
  im.dest_cell = "bob";
  im.messageID = "alice-17";
  im.seq = 17;
  im.data.assign(payload, 'y');
  protocol::zelto_session::PP2PMessage2 env;
  env.vid = "app7";
  env.from_uid = im.source_uid;
  env.from_account = im.source_cell;
  env.to_uid = im.dest_uid;
  env.to_account = im.dest_cell;
  env.seq = 18;
  env.messageID = "app7:alice:bob:PIMMessage:1";
  env.payload = buildFrame(protocol::zelto_session::PIMMessage::uri, im);
  env.payloadLen = static_cast<uint16_t>(env.payload.size());
  const std::string frame = buildFrame(protocol::zelto_session::PP2PMessage2::uri, env);
  return frame + frame + frame + frame;
}

constexpr size_t kReadChunk = 2048;
constexpr uint32_t kLinkBuffer = 0x100000;

// Decodes one envelope and its instant message as dispatch does, and hands
// the text over as the callback receives it.
template <typename Envelope>
size_t deliver_instant(std::string_view frame, std::string (*hand_over)(std::string&)) {
  Envelope env;
  sox::Unpack outer = frameBody(frame);
  env.unmarshal(outer);
  protocol::zelto_session::PIMMessage im;
  sox::Unpack inner = frameBody(env.payload);
  im.unmarshal(inner);
  const std::string given = hand_over(im.data);
  return given.size();
}

std::string copy_text(std::string& s) { return s; }
std::string move_text(std::string& s) { return std::move(s); }

// As before: a buffer copied per chunk, the unread bytes moved to the front
// per chunk, the frame, the envelope's payload and the text copied out, and
// the text copied once more into the callback's argument.
void BM_Receive16K_CopiedPerStep(benchmark::State& state) {
  const std::string stream = instant_stream(static_cast<size_t>(state.range(0)));
  mynet::_ByteBuffer buf(kLinkBuffer);
  conn_linkd::reset_reassembly(buf);
  size_t got = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += kReadChunk) {
      auto chunk = std::make_shared<mynet::_ByteBuffer>(
          stream.data() + at, static_cast<uint32_t>(std::min(kReadChunk, stream.size() - at)));
      buf.compact();
      buf.put(chunk->current(), chunk->remaining());
      buf.flip();
      while (buf.remaining() > 4) {
        buf.mark();
        const uint32_t len = buf.get_u32();
        buf.reset();
        if (buf.remaining() < len) break;
        const std::string frame = buf.get_string(len);
        got += deliver_instant<protocol::zelto_session::PP2PMessage2>(frame, copy_text);
      }
    }
  }
  benchmark::DoNotOptimize(got);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 4));
}
BENCHMARK(BM_Receive16K_CopiedPerStep)->Arg(100)->Arg(16384);

// As now: chunks as bytes, frames and the envelope's payload read in place,
// the text copied once and moved into the callback's argument.
void BM_Receive16K_InPlace(benchmark::State& state) {
  const std::string stream = instant_stream(static_cast<size_t>(state.range(0)));
  mynet::_ByteBuffer buf(kLinkBuffer);
  conn_linkd::reset_reassembly(buf);
  size_t got = 0;
  size_t frames = 0;
  const conn_linkd::FrameSink sink = [&](std::string_view frame) {
    got += deliver_instant<protocol::zelto_session::PP2PMessage2View>(frame, move_text);
    ++frames;
    return true;
  };
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += kReadChunk) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data() + at);
      conn_linkd::feed_frames(buf, bytes, std::min(kReadChunk, stream.size() - at), sink);
    }
  }
  if (frames != 4 * static_cast<size_t>(state.iterations())) state.SkipWithError("frames lost");
  benchmark::DoNotOptimize(got);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 4));
}
BENCHMARK(BM_Receive16K_InPlace)->Arg(100)->Arg(16384);

}  // namespace
