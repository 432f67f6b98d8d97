// The loop thread's spine (event_loop.h): the task queue's buffers and
// batches, the turn-end and before-poll handles that call the turn hooks,
// a context's finish, the clocks and the timers.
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
#include <unordered_map>
#include <vector>

#include "log/zelto_log.h"
#include "mynetlib/block_pool.h"
#include "mynetlib/loop_context.h"
#include "mynetlib/no_destructor.h"
#include "mynetlib/page_allocator.h"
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

}  // namespace

struct LoopContext::State {
  LoopContext* ctx = nullptr;
  uv_async_t wake;
  uv_check_t turn_end;  // runs the loop thread's own posts after this turn's I/O
  uv_idle_t no_block;   // active while such posts wait: the poll does not block
  uv_prepare_t before_poll;  // notes whether this turn's poll may block
  uv_prepare_t early;        // runs defer_before_poll's tasks
  uv_timer_t finisher;       // finish's wait for the owners' handles
  uv_mutex_t lock;
  // From any thread, guarded by lock. A drain swaps it with `ready`, so the
  // two buffers go back and forth and keep their capacity: a steady stream of
  // posts allocates nothing, and no block crosses threads to be freed.
  TaskBuffer tasks;
  TaskBuffer ready;  // taken from tasks, run from ready_pos on; loop thread only
  size_t ready_pos = 0;
  std::deque<Task> local;  // posted on the loop thread; loop thread only
  std::vector<Task> early_tasks;  // loop thread only
  bool early_started = false;
  bool no_block_on = false;
  bool poll_may_block = false;  // set before the poll, read after it; loop thread only
  bool after_flood = false;  // loop thread only
  bool closing = false;      // finish closed the handles; loop thread only
  std::atomic<bool> finished{false};  // the same, for other threads
  uint64_t memory_returned_at = 0;  // uv_now of the last return; loop thread only
  TurnHooks* hooks = nullptr;  // the owner's policy; loop thread only
  // The thread that last ran the loop's callbacks.
  std::atomic<pthread_t> loop_thread{};
  std::atomic<bool> loop_thread_known{false};
  std::atomic<uint64_t> wakeups{0};
  // set_timeout's timers still armed, by id; loop thread only.
  std::unordered_map<uint64_t, Timer*> one_shots;
  uint64_t next_timeout_id = 1;
  unsigned long long finish_deadline = 0;
};

namespace {

using State = LoopContext::State;

thread_local LoopContext* t_context = nullptr;
thread_local LoopContext* t_running = nullptr;

State& state_of(uv_handle_t* handle) { return *static_cast<State*>(handle->data); }
template <typename H>
State& state_of(H* handle) {
  return state_of(reinterpret_cast<uv_handle_t*>(handle));
}

void mark_loop_thread(State& q) {
  q.loop_thread.store(pthread_self(), std::memory_order_relaxed);
  q.loop_thread_known.store(true, std::memory_order_release);
}

void set_no_block(State& q, bool on) {
  if (q.no_block_on == on || q.closing) return;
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
void return_flood_memory(State& q) {
  if (!q.after_flood || !q.local.empty() || q.ready_pos != q.ready.size()) return;
  const uint64_t now = uv_now(q.ctx->loop());
  if (q.memory_returned_at != 0 && now - q.memory_returned_at < kReturnMemoryEveryMs) return;
  q.memory_returned_at = now;
  q.after_flood = false;
  TaskBuffer().swap(q.ready);
  q.ready_pos = 0;
  std::deque<Task>().swap(q.local);
  return_free_memory();
}

void run_local_batch(State& q) {
  if (q.local.size() >= kFloodTasks) q.after_flood = true;
  size_t n = std::min(q.local.size(), kTaskBatchMax);
  TurnHooks* const hooks = n != 0 ? q.hooks : nullptr;
  if (hooks) hooks->before_tasks(false);
  while (n-- > 0 && !q.local.empty()) {
    Task task = std::move(q.local.front());
    q.local.pop_front();
    task();
  }
  if (hooks) hooks->after_tasks();
  set_no_block(q, !q.local.empty());
  // Every turn ends here, so a return put off by kReturnMemoryEveryMs comes later.
  if (q.local.empty()) return_flood_memory(q);
}

void drain_posted(State& q);

void on_wake(uv_async_t* handle) {
  State& q = state_of(handle);
  mark_loop_thread(q);
  drain_posted(q);
}

// The last prepare callback of a turn (prepare handles started later run
// first): what it reads is the time-out the poll is about to use.
void on_before_poll(uv_prepare_t* handle) {
  state_of(handle).poll_may_block = uv_backend_timeout(handle->loop) != 0;
}

void on_turn_end(uv_check_t* handle) {
  State& q = state_of(handle);
  mark_loop_thread(q);
  if (q.poll_may_block) {
    q.poll_may_block = false;
    q.wakeups.fetch_add(1, std::memory_order_relaxed);
  }
  run_local_batch(q);
  if (!q.no_block_on && q.hooks && q.hooks->keep_polling()) set_no_block(q, true);
}

void init_state(State& q, uv_loop_t* loop) {
  int ret = uv_async_init(loop, &q.wake, on_wake);
  if (ret != 0) log_uv_fatal(__FILE__, __LINE__, ret);
  ret = uv_check_init(loop, &q.turn_end);
  if (ret != 0) log_uv_fatal(__FILE__, __LINE__, ret);
  ret = uv_idle_init(loop, &q.no_block);
  if (ret != 0) log_uv_fatal(__FILE__, __LINE__, ret);
  ret = uv_prepare_init(loop, &q.before_poll);
  if (ret != 0) log_uv_fatal(__FILE__, __LINE__, ret);
  ret = uv_prepare_init(loop, &q.early);
  if (ret != 0) log_uv_fatal(__FILE__, __LINE__, ret);
  ret = uv_timer_init(loop, &q.finisher);
  if (ret != 0) log_uv_fatal(__FILE__, __LINE__, ret);
  for (uv_handle_t* h :
       {reinterpret_cast<uv_handle_t*>(&q.wake), reinterpret_cast<uv_handle_t*>(&q.turn_end),
        reinterpret_cast<uv_handle_t*>(&q.no_block), reinterpret_cast<uv_handle_t*>(&q.before_poll),
        reinterpret_cast<uv_handle_t*>(&q.early), reinterpret_cast<uv_handle_t*>(&q.finisher)})
    h->data = &q;
  // Neither handle alone may keep the loop alive.
  uv_check_start(&q.turn_end, on_turn_end);
  uv_unref(reinterpret_cast<uv_handle_t*>(&q.turn_end));
  uv_prepare_start(&q.before_poll, on_before_poll);
  uv_unref(reinterpret_cast<uv_handle_t*>(&q.before_poll));
  uv_mutex_init(&q.lock);
}

bool own_handle(const State& q, const uv_handle_t* h) {
  return h == reinterpret_cast<const uv_handle_t*>(&q.wake) ||
         h == reinterpret_cast<const uv_handle_t*>(&q.turn_end) ||
         h == reinterpret_cast<const uv_handle_t*>(&q.no_block) ||
         h == reinterpret_cast<const uv_handle_t*>(&q.before_poll) ||
         h == reinterpret_cast<const uv_handle_t*>(&q.early) ||
         h == reinterpret_cast<const uv_handle_t*>(&q.finisher);
}

struct WalkCount {
  const State* q;
  unsigned others;
};

// Handles of owners other than the context itself that are not closing yet.
unsigned other_open_handles(State& q) {
  WalkCount count{&q, 0};
  uv_walk(
      q.ctx->loop(),
      [](uv_handle_t* h, void* arg) {
        auto* c = static_cast<WalkCount*>(arg);
        if (!own_handle(*c->q, h) && !uv_is_closing(h)) ++c->others;
      },
      &count);
  return count.others;
}

void close_others_by_force(State& q) {
  uv_walk(
      q.ctx->loop(),
      [](uv_handle_t* h, void* arg) {
        auto* st = static_cast<State*>(arg);
        if (own_handle(*st, h) || uv_is_closing(h)) return;
        log_printf(1, 100, "%llu : [ loop ] stop: a %s handle was still open; closed by force",
                   now_ms(), uv_handle_type_name(uv_handle_get_type(h)));
        uv_close(h, nullptr);
      },
      &q);
}

// Runs what is queued until nothing is; tasks that keep posting get a bound.
void run_everything_queued(State& q) {
  for (int round = 0; round < 64; ++round) {
    bool ran = false;
    while (!q.local.empty()) {
      Task task = std::move(q.local.front());
      q.local.pop_front();
      task();
      ran = true;
    }
    TaskBuffer posted;
    uv_mutex_lock(&q.lock);
    posted.swap(q.tasks);
    uv_mutex_unlock(&q.lock);
    for (size_t i = q.ready_pos; i < q.ready.size(); ++i) {
      Task task = std::move(q.ready[i]);
      task();
      ran = true;
    }
    q.ready.clear();
    q.ready_pos = 0;
    for (Task& task : posted) {
      Task t = std::move(task);
      t();
      ran = true;
    }
    std::vector<Task> early;
    early.swap(q.early_tasks);
    for (Task& task : early) {
      task();
      ran = true;
    }
    if (!ran) return;
  }
}

void close_own_handles(State& q) {
  q.closing = true;
  q.finished.store(true, std::memory_order_release);
  for (uv_handle_t* h :
       {reinterpret_cast<uv_handle_t*>(&q.wake), reinterpret_cast<uv_handle_t*>(&q.turn_end),
        reinterpret_cast<uv_handle_t*>(&q.no_block), reinterpret_cast<uv_handle_t*>(&q.before_poll),
        reinterpret_cast<uv_handle_t*>(&q.early), reinterpret_cast<uv_handle_t*>(&q.finisher)})
    if (!uv_is_closing(h)) uv_close(h, nullptr);
}

// The finisher's tick: waits for the owners' handles and requests.
void on_finish_tick(uv_timer_t* handle) {
  State& q = state_of(handle);
  const ContextScope scope(q.ctx);
  // The one-shot time-outs still armed come due now: each checks its own
  // state when it fires, and some free what they guard (a late resolution).
  for (int round = 0; round < 8 && !q.one_shots.empty(); ++round) {
    std::vector<uint64_t> armed;
    for (const auto& entry : q.one_shots) armed.push_back(entry.first);
    for (uint64_t id : armed) {
      auto it = q.one_shots.find(id);
      if (it != q.one_shots.end()) it->second->fire_now();
    }
  }
  run_everything_queued(q);
  const bool idle = other_open_handles(q) == 0 && q.ctx->loop()->active_reqs.count == 0;
  if (!idle) {
    if (now_ms() < q.finish_deadline) return;
    close_others_by_force(q);
  }
  run_everything_queued(q);
  uv_timer_stop(&q.finisher);
  close_own_handles(q);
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

namespace {

void drain_posted(State& q) {
  if (q.closing) return;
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
  TurnHooks* const hooks = q.ready_pos < end ? q.hooks : nullptr;
  if (hooks) hooks->before_tasks(true);
  while (q.ready_pos < end && q.ready_pos < q.ready.size()) {
    Task task = std::move(q.ready[q.ready_pos++]);
    task();
  }
  if (hooks) hooks->after_tasks();
  // Tasks left over (or posted meanwhile) wait for the next turn, after I/O and timers.
  bool more = q.ready_pos < q.ready.size();
  if (!more) {
    uv_mutex_lock(&q.lock);
    more = !q.tasks.empty();
    uv_mutex_unlock(&q.lock);
  }
  if (more) {
    if (!q.closing) uv_async_send(&q.wake);
  } else {
    return_flood_memory(q);
  }
}

bool on_loop_thread_of(const LoopContext& ctx) {
  const State& q = const_cast<LoopContext&>(ctx).state();
  if (!q.loop_thread_known.load(std::memory_order_acquire)) return false;
  if (!pthread_equal(q.loop_thread.load(std::memory_order_relaxed), pthread_self())) return false;
  return !ctx.embedded() || t_running == &ctx;
}

}  // namespace

// ---- contexts ----------------------------------------------------------------

LoopContext::LoopContext(uv_loop_t* loop, bool is_default)
    : loop_(loop), is_default_(is_default), state_(new State()) {
  state_->ctx = this;
  init_state(*state_, loop);
}

LoopContext::~LoopContext() {
  if (is_default_) return;  // never happens: the default context is never freed
  uv_mutex_destroy(&state_->lock);
  delete loop_;
}

LoopContext* LoopContext::create_private() {
  auto* loop = new uv_loop_t();
  const int ret = uv_loop_init(loop);
  if (ret != 0) {
    log_printf(1, 100, "%llu : [ loop ] a client's loop could not be made: %s", now_ms(),
               uv_strerror(ret));
    delete loop;
    return nullptr;
  }
  return new LoopContext(loop, false);
}

void LoopContext::set_log_sink(zelto_log::SinkFn fn, void* context, int32_t max_level) {
  sink_.fn = fn;
  sink_.context = context;
  sink_.max_level.store(max_level, std::memory_order_relaxed);
  has_sink_ = fn != nullptr;
}

void LoopContext::set_turn_hooks(TurnHooks* hooks) { state_->hooks = hooks; }

void LoopContext::finish(unsigned long long deadline_ms) {
  State& q = *state_;
  if (q.closing || uv_is_active(reinterpret_cast<uv_handle_t*>(&q.finisher))) return;
  q.finish_deadline = deadline_ms;
  uv_timer_start(&q.finisher, on_finish_tick, 0, 1);
}

bool LoopContext::ever_ran() const {
  return state_->loop_thread_known.load(std::memory_order_acquire);
}

bool LoopContext::last_ran_on_this_thread() const {
  return ever_ran() &&
         pthread_equal(state_->loop_thread.load(std::memory_order_relaxed), pthread_self());
}

bool LoopContext::finished() const { return state_->finished.load(std::memory_order_acquire); }

int LoopContext::close_loop() {
  const int ret = uv_loop_close(loop_);
  if (ret != 0) {
    uv_walk(
        loop_,
        [](uv_handle_t* h, void*) {
          log_printf(1, 100, "%llu : [ loop ] loop not closed: a %s handle is still open%s",
                     now_ms(), uv_handle_type_name(uv_handle_get_type(h)),
                     uv_is_closing(h) ? " (closing)" : "");
        },
        nullptr);
  }
  return ret;
}

LoopContext& default_context() {
  // libuv creates its default loop lazily and without a lock: made here,
  // once, no application thread posting at this moment can race it.
  static LoopContext* const ctx = new LoopContext(uv_default_loop(), true);  // never freed
  return *ctx;
}

LoopContext& current_context() {
  LoopContext* ctx = t_context;
  return ctx ? *ctx : default_context();
}

ContextScope::ContextScope(LoopContext* ctx) : ctx_(ctx) {
  if (!ctx_) return;
  previous_ = t_context;
  t_context = ctx_;
  previous_sink_ = zelto_log::swap_thread_sink(ctx_->log_sink());
}

ContextScope::~ContextScope() {
  if (!ctx_) return;
  t_context = previous_;
  zelto_log::swap_thread_sink(previous_sink_);
}

RunScope::RunScope(LoopContext* ctx) : scope_(ctx), previous_(t_running) {
  t_running = ctx;
  if (ctx) mark_loop_thread(ctx->state());
}

RunScope::~RunScope() { t_running = previous_; }

bool running_in(const LoopContext* ctx) { return t_running == ctx; }

// ---- the current context's loop ------------------------------------------------

bool on_loop_thread() { return on_loop_thread_of(current_context()); }

bool loop_thread_known() {
  return current_context().state().loop_thread_known.load(std::memory_order_acquire);
}

uv_loop_t* default_loop() { return current_context().loop(); }

void post_task(Task task) {
  LoopContext& ctx = current_context();
  State& q = ctx.state();
  if (on_loop_thread_of(ctx)) {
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

void drain_tasks() { drain_posted(current_context().state()); }

void defer_before_poll(Task task) {
  State& q = current_context().state();
  q.early_tasks.push_back(std::move(task));
  if (q.early_started || q.closing) return;
  q.early_started = true;
  uv_prepare_start(&q.early, [](uv_prepare_t* handle) {
    State& due = state_of(handle);
    std::vector<Task> now;
    now.swap(due.early_tasks);
    for (Task& t : now) t();
    if (due.early_tasks.empty()) {
      uv_prepare_stop(&due.early);
      due.early_started = false;
    }
  });
}

void return_free_memory() {
  block_pool_trim();
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

void note_bytes_read() {
  TurnHooks* hooks = current_context().state().hooks;
  if (hooks) hooks->bytes_read();
}

uint64_t loop_wakeups() {
  return current_context().state().wakeups.load(std::memory_order_relaxed);
}

void run_loop(TurnHooks* hooks) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  LoopContext& ctx = default_context();
  if (hooks) ctx.set_turn_hooks(hooks);
  uv_loop_t* loop = ctx.loop();
  mark_loop_thread(ctx.state());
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

uint64_t hrtime_ns() { return uv_hrtime(); }

uint64_t mono_us() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

struct Timer::Handle {
  uv_timer_t timer;
  Timer* owner;
  LoopContext* ctx;
};

Timer::Timer() {
  handle_ = new Handle();
  std::memset(&handle_->timer, 0, sizeof(handle_->timer));
  handle_->owner = this;
  handle_->ctx = &current_context();
  int ret = uv_timer_init(handle_->ctx->loop(), &handle_->timer);
  if (ret != 0) log_uv_fatal(__FILE__, __LINE__, ret);
}

void Timer::start(int32_t interval_ms, int32_t count, Callback callback) {
  if (stopped_) return;
  remaining_ = count;
  callback_ = std::move(callback);
  uint64_t ms = interval_ms > 0 ? static_cast<uint64_t>(interval_ms) : 0;
  // Count from now, not from the loop's cached time (stale after a long callback).
  uv_update_time(handle_->ctx->loop());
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

void Timer::fire_now() {
  if (stopped_) return;
  uv_timer_stop(&handle_->timer);
  remaining_ = 0;
  Callback cb = callback_;
  if (cb) cb(this);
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

TimeoutId set_timeout(uint32_t delay_ms, Task task) {
  // The timer's interval is signed: a longer delay waits as long as it can
  // instead of wrapping negative and firing at once.
  const int32_t interval = delay_ms > static_cast<uint32_t>(INT32_MAX)
                               ? INT32_MAX
                               : static_cast<int32_t>(delay_ms);
  auto* timer = new Timer();
  State& q = current_context().state();
  const TimeoutId id = q.next_timeout_id++;
  q.one_shots.emplace(id, timer);
  timer->start(interval, 1, [&q, id, task = std::move(task)](Timer* t) {
    q.one_shots.erase(id);
    task();
    t->release();
    t->stop();
  });
  return id;
}

void cancel_timeout(TimeoutId id) {
  if (id == 0) return;
  State& q = current_context().state();
  auto it = q.one_shots.find(id);
  if (it == q.one_shots.end()) return;  // fired already, or cancelled
  Timer* timer = it->second;
  q.one_shots.erase(it);
  timer->stop();
  timer->release();
}

}  // namespace mynet
