#include "mynetlib/event_loop.h"

#include <pthread.h>
#include <signal.h>
#include <uv.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "mynetlib/answer_spin.h"
#include "mynetlib/block_pool.h"
#include "mynetlib/no_destructor.h"
#include "mynetlib/page_allocator.h"
#include "mynetlib/send_budget.h"
#include "mynetlib/uv_fatal.h"

namespace mynet {
namespace {

// Tasks run in batches so that a flood of posts cannot starve I/O and timers:
// one batch is at most the tasks present when it began, and at most this many.
constexpr size_t kTaskBatchMax = 1024;
// A task buffer that grew past this many slots is given back once drained,
// so that a flood does not leave its buffers behind.
constexpr size_t kTaskBufferKeep = 4 * kTaskBatchMax;
// A flood: this many tasks taken in one swap. When the queue is empty again
// the memory it freed goes back to the system (once per flood, so the cost is
// spread over at least this many tasks).
constexpr size_t kFloodTasks = 16 * kTaskBatchMax;
// Floods that follow each other closely give their memory back at most this
// often; the turn-end check retries until then.
constexpr uint64_t kReturnMemoryEveryMs = 1000;

using TaskBuffer = std::vector<Task, PageAllocator<Task>>;

struct TaskQueue {
  uv_async_t wake;
  uv_check_t turn_end;  // runs the loop thread's own posts after this turn's I/O
  uv_idle_t no_block;   // active while such posts wait: the poll does not block
  uv_prepare_t before_poll;  // notes whether this turn's poll may block
  uv_mutex_t lock;
  // From any thread, guarded by lock. A drain swaps it with `ready`, so the
  // two buffers go back and forth and keep their capacity: a steady stream of
  // posts allocates nothing, and no block crosses threads to be freed.
  TaskBuffer tasks;
  TaskBuffer ready;  // taken from tasks, run from ready_pos on; loop thread only
  size_t ready_pos = 0;
  std::deque<Task> local;  // posted on the loop thread; loop thread only
  bool no_block_on = false;
  bool poll_may_block = false;  // set before the poll, read after it; loop thread only
  bool after_flood = false;  // loop thread only
  uint64_t memory_returned_at = 0;  // uv_now of the last return; loop thread only
  AnswerSpin answer_spin;  // loop thread only
};

std::once_flag g_setup_once;
TaskQueue* g_queue = nullptr;  // never torn down
std::atomic<bool> g_loop_started{false};
// The thread that last ran the loop's callbacks.
std::atomic<pthread_t> g_loop_thread{};
std::atomic<bool> g_loop_thread_known{false};
std::atomic<uint64_t> g_wakeups{0};

void mark_loop_thread() {
  g_loop_thread.store(pthread_self(), std::memory_order_relaxed);
  g_loop_thread_known.store(true, std::memory_order_release);
}

void set_no_block(TaskQueue& q, bool on) {
  if (q.no_block_on == on) return;
  q.no_block_on = on;
  if (on)
    uv_idle_start(&q.no_block, [](uv_idle_t*) {});
  else
    uv_idle_stop(&q.no_block);
}

// Loop thread. After a flood, the queue's memory goes back to the system:
// the pool's kept blocks and malloc's free pages (which glibc keeps otherwise,
// in the arenas of the threads that posted).
// Runs once both the posted and the loop thread's own tasks are all done.
void return_flood_memory(TaskQueue& q) {
  if (!q.after_flood || !q.local.empty() || q.ready_pos != q.ready.size()) return;
  const uint64_t now = uv_now(uv_default_loop());
  if (q.memory_returned_at != 0 && now - q.memory_returned_at < kReturnMemoryEveryMs) return;
  q.memory_returned_at = now;
  q.after_flood = false;
  TaskBuffer().swap(q.ready);
  q.ready_pos = 0;
  std::deque<Task>().swap(q.local);
  return_free_memory();
}

void run_local_batch() {
  TaskQueue& q = *g_queue;
  if (q.local.size() >= kFloodTasks) q.after_flood = true;
  size_t n = std::min(q.local.size(), kTaskBatchMax);
  const SendBudgetBatch budget;
  while (n-- > 0 && !q.local.empty()) {
    Task task = std::move(q.local.front());
    q.local.pop_front();
    task();
  }
  set_no_block(q, !q.local.empty());
  // Every turn ends here, so a return put off by kReturnMemoryEveryMs comes later.
  if (q.local.empty()) return_flood_memory(q);
}

void on_wake(uv_async_t*) {
  mark_loop_thread();
  drain_tasks();
}

// The last prepare callback of a turn (prepare handles started later run
// first): what it reads is the time-out the poll is about to use.
void on_before_poll(uv_prepare_t* handle) {
  g_queue->poll_may_block = uv_backend_timeout(handle->loop) != 0;
}

void on_turn_end(uv_check_t*) {
  mark_loop_thread();
  TaskQueue& q = *g_queue;
  if (q.poll_may_block) {
    q.poll_may_block = false;
    g_wakeups.fetch_add(1, std::memory_order_relaxed);
  }
  run_local_batch();
  if (!q.no_block_on && q.answer_spin.spin(uv_hrtime())) set_no_block(q, true);
}

TaskQueue& queue() {
  std::call_once(g_setup_once, [] {
    static NoDestructor<TaskQueue> holder;
    TaskQueue* q = holder.get();
    uv_loop_t* loop = uv_default_loop();
    int ret = uv_async_init(loop, &q->wake, on_wake);
    if (ret != 0) log_uv_fatal(__FILE__, __LINE__, ret);
    ret = uv_check_init(loop, &q->turn_end);
    if (ret != 0) log_uv_fatal(__FILE__, __LINE__, ret);
    ret = uv_idle_init(loop, &q->no_block);
    if (ret != 0) log_uv_fatal(__FILE__, __LINE__, ret);
    ret = uv_prepare_init(loop, &q->before_poll);
    if (ret != 0) log_uv_fatal(__FILE__, __LINE__, ret);
    // Neither handle alone may keep the loop alive.
    uv_check_start(&q->turn_end, on_turn_end);
    uv_unref(reinterpret_cast<uv_handle_t*>(&q->turn_end));
    uv_prepare_start(&q->before_poll, on_before_poll);
    uv_unref(reinterpret_cast<uv_handle_t*>(&q->before_poll));
    uv_mutex_init(&q->lock);
    g_queue = q;
  });
  return *g_queue;
}

struct ClockBase {
  unsigned long long wall_s;
  std::chrono::steady_clock::time_point mono;
};

const ClockBase& clock_base() {
  static const ClockBase base{static_cast<unsigned long long>(std::time(nullptr)),
                              std::chrono::steady_clock::now()};
  return base;
}

}  // namespace

bool on_loop_thread() {
  return g_loop_thread_known.load(std::memory_order_acquire) &&
         pthread_equal(g_loop_thread.load(std::memory_order_relaxed), pthread_self());
}

bool loop_thread_known() { return g_loop_thread_known.load(std::memory_order_acquire); }

uv_loop_t* default_loop() {
  queue();
  return uv_default_loop();
}

void post_task(Task task) {
  TaskQueue& q = queue();
  if (on_loop_thread()) {
    // No wake needed: the loop runs these at the end of the current turn.
    q.local.push_back(std::move(task));
    set_no_block(q, true);
    return;
  }
  uv_mutex_lock(&q.lock);
  q.tasks.push_back(std::move(task));
  uv_mutex_unlock(&q.lock);
  uv_async_send(&q.wake);
}

void drain_tasks() {
  TaskQueue& q = queue();
  if (q.ready_pos == q.ready.size()) {
    // A buffer a flood grew is not swapped back for the posting threads to keep.
    if (q.ready.capacity() > kTaskBufferKeep)
      TaskBuffer().swap(q.ready);
    else
      q.ready.clear();
    q.ready_pos = 0;
    uv_mutex_lock(&q.lock);
    q.ready.swap(q.tasks);
    uv_mutex_unlock(&q.lock);
    if (q.ready.size() >= kFloodTasks) q.after_flood = true;
  }
  // Everything in ready is older than what is in tasks, so finishing ready
  // first keeps each posting thread's order across passes.
  const size_t end = std::min(q.ready.size(), q.ready_pos + kTaskBatchMax);
  const SendBudgetBatch budget;
  if (q.ready_pos < end) q.answer_spin.on_posted_tasks(uv_hrtime());
  while (q.ready_pos < end && q.ready_pos < q.ready.size()) {
    Task task = std::move(q.ready[q.ready_pos++]);
    task();
  }
  // Tasks left over (or posted meanwhile) wait for the next turn, after I/O and timers.
  bool more = q.ready_pos < q.ready.size();
  if (!more) {
    uv_mutex_lock(&q.lock);
    more = !q.tasks.empty();
    uv_mutex_unlock(&q.lock);
  }
  if (more) {
    uv_async_send(&q.wake);
  } else {
    return_flood_memory(q);
  }
}

void return_free_memory() {
  block_pool_trim();
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

void note_bytes_read() { g_queue->answer_spin.on_read(uv_hrtime()); }

uint64_t loop_wakeups() { return g_wakeups.load(std::memory_order_relaxed); }

void run_loop(uint32_t answer_spin_us) {
  if (g_loop_started.exchange(true)) return;
  queue().answer_spin = AnswerSpin(static_cast<uint64_t>(answer_spin_us) * 1000);
  // libuv creates its default loop lazily and without a lock: the one-time
  // set-up does it, so an application thread posting at this moment cannot race it.
  uv_loop_t* loop = default_loop();
  mark_loop_thread();
  block_sigpipe_on_this_thread();
  // The wake handle is never closed, so the loop always has an active handle
  // and uv_run does not return; should it ever, the loop simply goes on.
  for (;;) uv_run(loop, UV_RUN_DEFAULT);
}

void block_sigpipe_on_this_thread() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
}

unsigned long long now_ms() {
  const ClockBase& base = clock_base();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - base.mono)
                     .count();
  return base.wall_s * 1000ULL + static_cast<unsigned long long>(elapsed);
}

unsigned long long now_s() { return now_ms() / 1000ULL; }

struct Timer::Handle {
  uv_timer_t timer;
  Timer* owner;
};

Timer::Timer() {
  handle_ = new Handle();
  std::memset(&handle_->timer, 0, sizeof(handle_->timer));
  handle_->owner = this;
  int ret = uv_timer_init(default_loop(), &handle_->timer);
  if (ret != 0) log_uv_fatal(__FILE__, __LINE__, ret);
}

void Timer::start(int32_t interval_ms, int32_t count, Callback callback) {
  if (stopped_) return;
  remaining_ = count;
  callback_ = std::move(callback);
  uint64_t ms = interval_ms > 0 ? static_cast<uint64_t>(interval_ms) : 0;
  // Count from now, not from the loop's cached time (stale after a long callback).
  uv_update_time(default_loop());
  int ret = uv_timer_start(&handle_->timer, on_tick, ms, ms);
  if (ret != 0) log_uv_fatal(__FILE__, __LINE__, ret);
}

void Timer::cancel() {
  if (stopped_) return;
  uv_timer_stop(&handle_->timer);
}

void Timer::on_tick(uv_timer_t* handle) {
  Timer* self = reinterpret_cast<Handle*>(handle)->owner;
  if (self->remaining_ > 0) {
    --self->remaining_;
    if (self->remaining_ == 0) uv_timer_stop(handle);
  }
  // A copy: the callback may re-arm (replacing callback_) or free the timer.
  Callback cb = self->callback_;
  if (cb) cb(self);
}

void Timer::stop() {
  if (stopped_) return;
  stopped_ = true;
  uv_timer_stop(&handle_->timer);
  uv_close(reinterpret_cast<uv_handle_t*>(&handle_->timer),
           [](uv_handle_t* h) { on_closed(h); });
}

void Timer::on_closed(void* h) {
  auto* handle = static_cast<Handle*>(h);
  Timer* self = handle->owner;
  delete handle;
  if (self) {
    self->handle_ = nullptr;
    self->handle_closed_ = true;
    if (self->released_) delete self;
  }
}

void Timer::release() {
  released_ = true;
  if (handle_closed_) delete this;
}

void TimerRelease::operator()(Timer* timer) const {
  timer->stop();
  timer->release();
}

TimerPtr make_timer() { return TimerPtr(new Timer()); }

void set_timeout(uint32_t delay_ms, Task task) {
  // The timer's interval is signed: a longer delay waits as long as it can
  // instead of wrapping negative and firing at once.
  const int32_t interval = delay_ms > static_cast<uint32_t>(INT32_MAX)
                               ? INT32_MAX
                               : static_cast<int32_t>(delay_ms);
  auto* timer = new Timer();
  timer->start(interval, 1, [task = std::move(task)](Timer* t) {
    task();
    t->release();
    t->stop();
  });
}

}  // namespace mynet
