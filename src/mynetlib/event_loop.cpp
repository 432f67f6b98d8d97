#include "mynetlib/event_loop.h"

#include <pthread.h>
#include <signal.h>
#include <uv.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <atomic>
#include <deque>
#include <mutex>

#include "mynetlib/uv_fatal.h"

namespace mynet {
namespace {

struct TaskQueue {
  uv_async_t wake;
  uv_mutex_t lock;
  std::deque<Task> tasks;
};

std::once_flag g_setup_once;
TaskQueue* g_queue = nullptr;  // never torn down
std::atomic<bool> g_loop_started{false};

void on_wake(uv_async_t*) { drain_tasks(); }

TaskQueue& queue() {
  std::call_once(g_setup_once, [] {
    auto* q = new TaskQueue();
    int ret = uv_async_init(uv_default_loop(), &q->wake, on_wake);
    if (ret != 0) log_uv_fatal(__FILE__, __LINE__, ret);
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

void post_task(Task task) {
  TaskQueue& q = queue();
  uv_mutex_lock(&q.lock);
  q.tasks.push_back(std::move(task));
  uv_mutex_unlock(&q.lock);
  uv_async_send(&q.wake);
}

void drain_tasks() {
  TaskQueue& q = queue();
  for (;;) {
    uv_mutex_lock(&q.lock);
    if (q.tasks.empty()) {
      uv_mutex_unlock(&q.lock);
      return;
    }
    Task task = std::move(q.tasks.front());
    q.tasks.pop_front();
    uv_mutex_unlock(&q.lock);
    task();
  }
}

void run_loop(uint32_t keepawake_ms) {
  if (g_loop_started.exchange(true)) return;
  // libuv creates its default loop lazily and without a lock: the one-time
  // set-up does it, so an application thread posting at this moment cannot race it.
  queue();
  uv_loop_t* loop = uv_default_loop();
  block_sigpipe_on_this_thread();
  // Keeps one active handle so that the loop wakes at least that often.
  auto* keepawake = new Timer();
  keepawake->start(static_cast<int32_t>(std::min<uint32_t>(keepawake_ms, INT32_MAX)), -1,
                   [](Timer*) {});
  uv_run(loop, UV_RUN_DEFAULT);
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
  int ret = uv_timer_init(uv_default_loop(), &handle_->timer);
  if (ret != 0) log_uv_fatal(__FILE__, __LINE__, ret);
}

void Timer::start(int32_t interval_ms, int32_t count, Callback callback) {
  if (stopped_) return;
  interval_ = interval_ms;
  remaining_ = count;
  callback_ = std::move(callback);
  uint64_t ms = interval_ms > 0 ? static_cast<uint64_t>(interval_ms) : 0;
  // Count from now, not from the loop's cached time (stale after a long callback).
  uv_update_time(uv_default_loop());
  int ret = uv_timer_start(&handle_->timer, on_tick, ms, ms);
  if (ret != 0) log_uv_fatal(__FILE__, __LINE__, ret);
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
