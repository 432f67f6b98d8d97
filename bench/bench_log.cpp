// What the log level saves on the loop thread: the engine's send and receive
// paths of a logged-in client at level off and at info (today's lines, handed
// to an onLog that throws them away, as an application that does not read
// them would).
//
// Send: user_send_channel_msg up to the frame in the link's write backlog, on
// an engine logged in to the test link server on loopback, whose application
// ignores every callback. Only the engine's work is timed; the loop then
// writes the batch out, untimed.
// Receive: one PChanMessageRes frame through on_recv_data to the callback.
#include <benchmark/benchmark.h>
#include <uv.h>

#include <memory>
#include <string>

#include "log/zelto_log.h"
#include "protocol/frame.h"
#include "protocol/session_packets.h"
#include "testsupport/session_world.h"


namespace {

namespace ss = zeltosessionsdk::protocol::zelto_session;

// What an application that ignores its log lines costs: nothing but the call.
void discard_line(void*, const char* line) { benchmark::DoNotOptimize(line); }

// The application's side: it notes the login and ignores everything else.
class QuietApp final : public zelto_sdk::ICallBack {
 public:
  void onLoginSuccess(uint32_t, uint32_t) override { logged_in = true; }
  void onLoginFailed(uint32_t) override { ended = true; }
  void onLogout(uint32_t) override { ended = true; }
  bool logged_in = false;
  bool ended = false;
};

// The test servers on loopback and one engine logged in to them.
struct LoggedIn {
  zelto_test::World world;
  QuietApp app;
  std::unique_ptr<InterfaceLinkD> engine;
  bool ok = false;

  LoggedIn() {
    zelto::Settings s = world.settings();
    s.ping_interval_ms = 10000;  // no ping falls due while a batch is timed
    s.ping_ack_timeout_ms = 10000;
    engine = std::make_unique<InterfaceLinkD>(&app, s);
    engine->user_login("bench", "alice", "tok", 0, "dev-1");
    ok = zelto_test::run_until([this] { return app.logged_in || app.ended; }) && app.logged_in;
  }
};

LoggedIn& logged_in() {
  static LoggedIn* const w = new LoggedIn();  // kept for the process: the loop owns its handles
  return *w;
}

void set_level(benchmark::State& state) {
  zelto_log::set_sink(discard_line, nullptr);
  zelto_log::set_level(static_cast<int32_t>(state.range(0)));
}

void BM_SendPath_ChannelMessage(benchmark::State& state) {
  LoggedIn& w = logged_in();
  if (!w.ok) {
    state.SkipWithError("login failed");
    return;
  }
  set_level(state);
  const std::string msg(100, 'x');
  constexpr int kBatch = 64;  // sends per timed stretch; the loop drains between
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      w.engine->messaging().user_send_channel_msg("room", msg, "m-1", 0);
    state.PauseTiming();
    // Writes the batch out and lets the server read it, without sleeping.
    for (int turn = 0; turn < 8; ++turn) uv_run(uv_default_loop(), UV_RUN_NOWAIT);
    state.ResumeTiming();
  }
  zelto_log::set_level(zelto_log::kLevelInfo);
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (w.app.ended) state.SkipWithError("the session ended");
}
BENCHMARK(BM_SendPath_ChannelMessage)->ArgName("level")->Arg(0)->Arg(2);

void BM_ReceivePath_ChannelMessage(benchmark::State& state) {
  LoggedIn& w = logged_in();
  if (!w.ok) {
    state.SkipWithError("login failed");
    return;
  }
  set_level(state);
  ss::PChanMessageRes m;
  m.from = 10002;
  m.from_account = "bob";
  m.sid = 0x9F3A11C2;
  m.channelID = "room";
  m.messageID = "m-2";
  m.MsgData.assign(100, 'y');
  const std::string frame = zeltosessionsdk::buildFrame(ss::PChanMessageRes::uri, m);
  for (auto _ : state) w.engine->on_recv_data(frame);
  zelto_log::set_level(zelto_log::kLevelInfo);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceivePath_ChannelMessage)->ArgName("level")->Arg(0)->Arg(2);

}  // namespace
