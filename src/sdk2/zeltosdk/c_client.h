// One client of the C interface: a private loop context, the API object and
// engine working in it, the thread or the attachment that runs the loop, and
// the stop that takes it all down again.
//
// Threads: operations and stop from any thread. The loop runs on the
// client's own thread, or inside the callbacks of the application's loop
// (a poll handle on the private loop's backend fd, and a timer for its next
// time-out). Lifetime: create, then free exactly once; free may leave the
// deletion to the end of a stop that is still under way.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "config/zelto_settings.h"
#include "session/client_stats.h"
#include "sdk2/zeltosdk/c_callbacks.h"
#include "sdk2/zeltosdk/loop_policy.h"
#include "sdk2/zeltosdk/zelto_api.h"
#include "zeltosdk/zeltosdk_c.h"
#include "zeltosdk/zeltosdk_codes.h"

typedef struct uv_loop_s uv_loop_t;
typedef struct uv_timer_s uv_timer_t;

namespace mynet {
class LoopContext;
}

namespace zelto_sdk {

// Fills options with the built-in values (zeltosdk_options_init).
void c_options_defaults(zeltosdk_options* options);
// The settings of options (null strings and 0 ports keep the built-in ones).
zelto::Settings c_options_settings(const zeltosdk_options& options);
// The options that stand for settings (its strings are pointed at, so s must
// outlive the options' use), own-thread mode; TLS files and the delay
// chooser are left out.
void c_options_from_settings(const zelto::Settings& s, zeltosdk_options* options);

class CClient {
 public:
  // Null (logged to the options' sink or standard error) when the options are
  // invalid or the loop or thread cannot be made.
  static CClient* create(const zeltosdk_options* options, const zeltosdk_callbacks* callbacks,
                         void* user);

  // Runs fn(api) unless the client is stopping; the call's result code
  // (codes::kNoClient once stopping). Any thread.
  template <typename Fn>
  uint32_t call(Fn&& fn);

  uint32_t stop(uint32_t timeout_ms);
  void stats(zeltosdk_stats* out) const;
  void free_client();

  // The API object and the context it works in, for tests that drive the
  // engine directly (inside a mynet::RunScope of the context, on the loop
  // thread). Valid until free; the engine only until the stop destroys it.
  ZeltoAPI& api() { return *m_api; }
  mynet::LoopContext* context() const { return m_ctx; }

 private:
  struct Attachment;  // the handles on the application's loop

  CClient(const zeltosdk_options& options, const zeltosdk_callbacks* callbacks, void* user);
  ~CClient();
  bool start();

  static void log_thunk(void* self, const char* line);
  void log_line(const char* line);

  // Loop thread: the stop's steps.
  void begin_stop(unsigned long long deadline_ms);
  void on_drain_tick();
  // The loop has run out (own thread) or was seen finished (attached).
  void loop_done();
  // Attached: one pass of the private loop, then the timer re-armed.
  void run_attached_once();
  static void on_attached_timer(uv_timer_t* timer);
  // Attached, on the loop's thread outside its callbacks: runs the private
  // loop here until the stop is done or the deadline passes.
  void drive_until(unsigned long long deadline_ms);
  // Joins the own thread once (several stops may end at once).
  void join_thread();

  zeltosdk_options m_options;  // as given, size normalised (its strings are not kept)
  zelto::Settings m_settings;
  CallbackGate m_gate;
  CCallbacks m_callbacks;
  zelto::session::ClientStats m_stats;
  std::atomic<bool> m_stopped{false};  // the engine is gone
  mynet::LoopContext* m_ctx = nullptr;
  std::unique_ptr<LoopPolicy> m_loop_policy;  // the context's turn hooks, outlives it
  std::unique_ptr<ZeltoAPI> m_api;
  uv_loop_t* m_app_loop = nullptr;  // attached mode
  Attachment* m_attachment = nullptr;
  std::thread m_thread;  // own-thread mode
  std::mutex m_join_lock;

  // The door: operations count themselves in while they post, and stop
  // closes it, then waits for those still inside (two atomic steps per call).
  struct InOp;
  std::atomic<int> m_ops_inside{0};
  std::atomic<bool> m_accepting{true};
  // Waits until no operation of another thread is still posting (bounded).
  void wait_for_ops(unsigned long long deadline_ms);

  std::mutex m_lock;  // guards the fields below
  std::condition_variable m_done_cv;
  bool m_done = false;
  bool m_free_requested = false;
  int m_loop_close_result = 0;

  // Loop thread only.
  unsigned long long m_stop_deadline = 0;
  unsigned long long m_drain_deadline = 0;
  void* m_drain_timer = nullptr;  // mynet::Timer
};

// The operation this thread is inside, for a stop from within it (a log
// line's callback): it must not wait for itself.
extern thread_local const CClient* t_in_op;

struct CClient::InOp {
  explicit InOp(CClient* c) : client(c), outer(t_in_op) {
    c->m_ops_inside.fetch_add(1, std::memory_order_seq_cst);
    t_in_op = c;
  }
  ~InOp() {
    t_in_op = outer;
    client->m_ops_inside.fetch_sub(1, std::memory_order_release);
  }
  CClient* client;
  const CClient* outer;
};

template <typename Fn>
uint32_t CClient::call(Fn&& fn) {
  const InOp in(this);
  // Read after counting in: a stop either waits for this call or is seen here.
  if (!m_accepting.load(std::memory_order_seq_cst)) return codes::kNoClient;
  fn(*m_api);  // each operation starts with a clean result
  return ZeltoAPI::take_call_result();
}

}  // namespace zelto_sdk
