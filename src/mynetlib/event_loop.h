// The loop thread's spine: cross-thread task hand-over, the loop runner,
// the turn hooks through which a layer above adds its policy to the turns,
// repeating and one-shot timers, and the clocks every log line uses.
// Everything runs on the loop of the calling thread's context
// (loop_context.h): libuv's default loop unless a client's scope says otherwise.
// Each function below acts on that context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

typedef struct uv_timer_s uv_timer_t;
typedef struct uv_loop_s uv_loop_t;

namespace mynet {

using Task = std::function<void()>;

// Any thread. Appends the task and wakes the loop; tasks run on the loop
// thread one at a time, in each posting thread's order (also those posted
// before the loop runs). Tasks run in batches with I/O and timers between them:
// a flood of posts never keeps the loop from reading or firing timers. A task
// posted on the loop thread runs at the end of the current turn, after its I/O,
// without waking the loop through the async handle.
void post_task(Task task);

// The loop of the calling thread's context (loop_context.h): libuv's default
// loop, created inside the one-time set-up of the default context so that no
// thread can race its lazy creation, or a client's private loop. Every use of
// a loop by the library goes through here. Any thread; the loop itself is
// loop-thread only.
uv_loop_t* default_loop();

// What the owner of a loop's policy adds to its turns: the loop calls these on
// its thread, and knows nothing of what they do. Installed with
// LoopContext::set_turn_hooks (loop_context.h) or by run_loop; the object must
// outlive its installation and is never deleted through this interface. A
// batch under way finishes with the hooks it began with.
class TurnHooks {
 public:
  // Around each batch of tasks: taken from other threads' posts (posted), or
  // posted on the loop thread itself. Not called for an empty batch.
  virtual void before_tasks(bool posted) = 0;
  virtual void after_tasks() = 0;
  // Bytes arrived from the network and went to their reader (note_bytes_read).
  virtual void bytes_read() = 0;
  // At the end of a turn that left no task waiting: true keeps the next poll
  // from blocking.
  virtual bool keep_polling() = 0;

 protected:
  ~TurnHooks() = default;
};

// Runs the default loop on the calling thread and never returns. The loop
// sleeps until its next timer is due or I/O or a post arrives: nothing wakes
// it on a fixed period, unless hooks (installed first, when not null) keep
// its polls from blocking. A second call, from any thread, returns at once
// and installs nothing.
void run_loop(TurnHooks* hooks = nullptr);

// How many loop turns so far began with a poll that was allowed to block (a
// timer, I/O or a post had to wake the loop), on whichever thread runs it.
// Turns that only polled without waiting (tasks waiting, the answer spin) are
// not counted. Any thread; for tests and measurements.
uint64_t loop_wakeups();

// Loop thread only: runs task early in the next turn, before its poll; for
// reports a posted task would spend a turn of its own on.
void defer_before_poll(Task task);

// Loop thread only: bytes arrived from the network and went to their reader
// (for the hooks).
void note_bytes_read();

// True on the thread that last ran the loop's callbacks. Any thread.
bool on_loop_thread();
// True once some thread has run the loop's callbacks. Any thread.
bool loop_thread_known();

// Blocks SIGPIPE on the calling thread only, so that a write to a peer that
// has gone fails with EPIPE instead of ending the process; the process's own
// signal handling is left alone. run_loop does this for the loop thread.
void block_sigpipe_on_this_thread();

// Runs one batch of the tasks posted from other threads: those queued when it
// began, at most a fixed number; re-arms the wake when more wait. Loop thread only.
void drain_tasks();

// Gives memory freed after a flood back to the system: the block pool's kept
// blocks and malloc's free pages. Costs about a millisecond per 100 MB of heap;
// for the end of a flood, not for every turn. Any thread.
void return_free_memory();

// Milliseconds anchored once to the wall clock and advanced by a monotonic
// 64-bit clock: never wraps, not moved by later changes of the system clock.
unsigned long long now_ms();
unsigned long long now_s();
// Microseconds of a monotonic clock with an arbitrary origin, for durations.
uint64_t mono_us();
// Nanoseconds of libuv's high-resolution monotonic clock, for short waits.
uint64_t hrtime_ns();

// A libuv timer. Owners hold it through a TimerPtr (make_timer). By hand:
// create with new; give it up with release() and stop(), in any order; it
// frees itself once both happened and libuv closed the handle.
// Loop thread only, except construction and a first start() before the loop runs.
class Timer {
 public:
  using Callback = std::function<void(Timer*)>;
  Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // First time-out and period in ms; count > 0 fires that many times, <= 0
  // without limit. Re-arming replaces interval, count and callback.
  void start(int32_t interval_ms, int32_t count, Callback callback);
  // Disarms without closing: start() may arm it again. Does nothing when stopped.
  void cancel();
  // Disarms and runs the callback once at once (a context's finish brings its
  // time-outs forward). Does nothing when stopped.
  void fire_now();
  // Stops and closes the handle; later calls do nothing; never restarted.
  void stop();
  // The owner no longer needs the timer.
  void release();

 private:
  ~Timer() = default;
  static void on_tick(uv_timer_t* handle);
  static void on_closed(void* handle);

  bool released_ = false;
  bool handle_closed_ = false;
  struct Handle;
  Handle* handle_ = nullptr;
  int32_t remaining_ = 0;
  Callback callback_;
  bool stopped_ = false;
};

// Gives a timer up: stops it and lets it free itself once libuv closed it.
struct TimerRelease {
  void operator()(Timer* timer) const;
};

// The owner's handle on a timer: destroying or resetting it gives the timer
// up, so no tick runs after that. Same thread rules as Timer.
using TimerPtr = std::unique_ptr<Timer, TimerRelease>;
TimerPtr make_timer();

// A one-shot time-out of set_timeout, for cancel_timeout; 0 is none.
using TimeoutId = uint64_t;

// Runs the task once on the loop thread after delay_ms (at most 2^31-1 ms; a
// longer delay waits that long). The task checks its own state when it fires,
// or is bound to its owner's Liveness (liveness.h); an owner whose wait ended
// early cancels it, so that an idle loop is not woken for nothing.
TimeoutId set_timeout(uint32_t delay_ms, Task task);
// Disarms a time-out that has not fired: its task is dropped unrun. A fired,
// cancelled or 0 id does nothing. Loop thread only, in the context that armed it.
void cancel_timeout(TimeoutId id);

}  // namespace mynet
