// One runtime of the library: a libuv loop with its task queue, its send and
// task budgets, its log sink, its turn hooks, its one-shot timers and its
// wake-up count.
//
// The factories' object and every standalone user (tools, most tests) work in
// the default context, on libuv's default loop, which is never torn down.
// Each client of the C interface owns a context on a private loop, so that
// several clients live side by side in one process and each can be stopped
// alone. Library code finds its context through current_context(): the
// context whose ContextScope is active on the calling thread, else the
// default one. Whoever runs a private loop runs it inside its ContextScope.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "log/zelto_log.h"

typedef struct uv_loop_s uv_loop_t;

namespace mynet {

class TurnHooks;

class LoopContext {
 public:
  // A context on a new private loop; null (logged) when libuv refused.
  // Its loop has not run yet: set it up from the creating thread, then hand
  // the loop to the one thread that runs it. Free with delete once finished()
  // (or before the loop ever ran).
  static LoopContext* create_private();
  ~LoopContext();
  LoopContext(const LoopContext&) = delete;
  LoopContext& operator=(const LoopContext&) = delete;

  uv_loop_t* loop() const { return loop_; }
  bool is_default() const { return is_default_; }

  // Lines logged in this context's scope go to sink instead of the process's.
  // Before the loop runs.
  // Before the loop runs; fn not null. The level can change later through
  // zelto_log::change_client_level(*log_sink(), level).
  void set_log_sink(zelto_log::SinkFn fn, void* context, int32_t max_level);
  zelto_log::ThreadSink* log_sink() { return has_sink_ ? &sink_ : nullptr; }
  const zelto_log::ThreadSink* log_sink() const { return has_sink_ ? &sink_ : nullptr; }
  // The owner's turn hooks (event_loop.h TurnHooks), or null for none. Before
  // the loop runs, or on its thread; hooks must outlive their installation.
  void set_turn_hooks(TurnHooks* hooks);

  // A private loop driven from another loop's callbacks on one thread
  // (attached mode): the loop-thread checks then also require that the
  // calling thread is inside the private loop's run (RunScope).
  void set_embedded(bool embedded) { embedded_ = embedded; }
  bool embedded() const { return embedded_; }

  // Loop thread. Ends the context once its owners have let go of their
  // handles: gives up the one-shot timers, waits until no other handle or
  // request is alive (or until deadline_ms of now_ms, when the rest are
  // closed by force and logged), runs the tasks still queued, then closes its
  // own handles. The loop then runs out, and close_loop can close it.
  void finish(unsigned long long deadline_ms);
  // True once finish has closed the context's own handles. Any thread.
  bool finished() const;
  // After the loop ran out: closes the private loop. 0 on success, else
  // libuv's code (the handles still open are logged). Any thread, once.
  int close_loop();

  // Whether some thread has run the loop's callbacks yet, and whether the last
  // one to do so is the calling thread. Any thread.
  bool ever_ran() const;
  bool last_ran_on_this_thread() const;

  // The counters of the send and task budgets (send_budget.h, task_budget.h).
  // Every send charge taken here must be gone before the context is deleted:
  // finish runs the queued tasks and closes the streams whose buffers hold them.
  std::atomic<uint64_t> send_held{0};
  std::atomic<uint64_t> task_count{0};
  std::atomic<uint64_t> task_bytes{0};

  struct State;  // the task queue and handles (event_loop.cpp)
  State& state() { return *state_; }

 private:
  friend LoopContext& default_context();
  LoopContext(uv_loop_t* loop, bool is_default);

  uv_loop_t* loop_;
  bool is_default_;
  bool embedded_ = false;
  bool has_sink_ = false;
  zelto_log::ThreadSink sink_;
  std::unique_ptr<State> state_;
};

// The default context, on libuv's default loop (created on first use).
LoopContext& default_context();
// The context of the calling thread's scope, else the default one.
LoopContext& current_context();

// Makes ctx the calling thread's context (and its log sink the thread's)
// until destroyed; scopes nest. A null ctx changes nothing.
class ContextScope {
 public:
  explicit ContextScope(LoopContext* ctx);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  LoopContext* ctx_;
  LoopContext* previous_ = nullptr;
  const zelto_log::ThreadSink* previous_sink_ = nullptr;
};

// Marks the calling thread as running ctx's loop for its lifetime: what an
// embedded context's loop-thread checks ask. Implies a ContextScope.
class RunScope {
 public:
  explicit RunScope(LoopContext* ctx);
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  ContextScope scope_;
  LoopContext* previous_;
};

// True while the calling thread is inside ctx's RunScope.
bool running_in(const LoopContext* ctx);

}  // namespace mynet
