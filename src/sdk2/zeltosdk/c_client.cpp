// A C client's life (c_client.h): its context and policy, its loop thread or
// attachment, and its stop.
#include "sdk2/zeltosdk/c_client.h"
#include "mynetlib/zlog.h"

#include <uv.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/loop_context.h"
#include "sdk2/zeltosdk/c_stats.h"

using mynet::now_ms;

namespace zelto_sdk {

namespace {
// How often the stop looks whether the link has taken the last frames.
constexpr int32_t kDrainCheckMs = 2;
// A stop past its caller's time-out goes on in the background for this much
// longer before what is still open is closed by force.
constexpr unsigned long long kStopGraceMs = 5000;
// free's stop, when the application did not stop the client itself.
constexpr uint32_t kFreeStopMs = 5000;

std::mutex g_stdout_lock;  // lines of clients without a sink never interleave

unsigned long long deadline_after(uint32_t timeout_ms) { return now_ms() + timeout_ms; }
}  // namespace

// The two handles on the application's loop. Freed by the last close
// callback, which may come after the client itself is gone.
struct CClient::Attachment {
  uv_poll_t poll;
  uv_timer_t timer;
  CClient* client;
  int open = 2;
};

CClient::CClient(const zeltosdk_options& options, const zeltosdk_callbacks* callbacks, void* user)
    : m_options(options),
      m_settings(c_options_settings(options)),
      m_callbacks(callbacks, user, &m_gate) {
  if (m_settings.reconnect_delay) {
    // The application's function, too, is not called once stop has returned.
    auto chooser = std::move(m_settings.reconnect_delay);
    m_settings.reconnect_delay = [this, chooser](uint32_t attempt, uint32_t proposed) {
      uint32_t wait = proposed;
      m_gate.deliver([&] { wait = chooser(attempt, proposed); });
      return wait;
    };
  }
}

CClient::~CClient() {
  {
    // What the API object gives back (task budget) goes to this client's
    // context, not the default one of whatever thread frees it.
    const mynet::ContextScope scope(m_ctx);
    m_api.reset();
  }
  if (m_ctx && m_ctx->log_sink())
    zelto_log::remove_client_level(m_ctx->log_sink()->max_level.load(std::memory_order_relaxed));
  delete m_ctx;
}

CClient* CClient::create(const zeltosdk_options* options, const zeltosdk_callbacks* callbacks,
                         void* user) {
  zeltosdk_options o;
  c_options_defaults(&o);
  if (options) {
    size_t n = options->size;
    if (n < sizeof(uint32_t)) {
      std::fprintf(stderr, "zeltosdk_client_new: options.size is %u; use zeltosdk_options_init\n",
                   static_cast<unsigned>(n));
      return nullptr;
    }
    if (n > sizeof(o)) n = sizeof(o);  // fields of a newer header are not known here
    std::memcpy(&o, options, n);
    o.size = sizeof(o);
  }
  if (o.loop_mode != ZELTOSDK_LOOP_OWN_THREAD && o.loop_mode != ZELTOSDK_LOOP_ATTACHED) {
    std::fprintf(stderr, "zeltosdk_client_new: unknown loop_mode %d\n", o.loop_mode);
    return nullptr;
  }
  if (o.loop_mode == ZELTOSDK_LOOP_ATTACHED && !o.loop) {
    std::fprintf(stderr, "zeltosdk_client_new: ZELTOSDK_LOOP_ATTACHED needs options.loop\n");
    return nullptr;
  }
  auto* client = new CClient(o, callbacks, user);
  if (!client->start()) {
    delete client;
    return nullptr;
  }
  return client;
}

bool CClient::start() {
  m_ctx = mynet::LoopContext::create_private();
  if (!m_ctx) return false;
  const int32_t level = static_cast<int32_t>(m_settings.log_level);  // clamped
  m_ctx->set_log_sink(&CClient::log_thunk, this, level);
  m_loop_policy.reset(new LoopPolicy(m_settings.loop_answer_spin_us));
  m_ctx->set_turn_hooks(m_loop_policy.get());
  zelto_log::add_client_level(level);  // removed with the context's sink
  m_api.reset(new ZeltoAPI(m_settings, m_ctx));
  // The loop has not run: the engine's handles are made here, then the loop
  // goes to the one thread that runs it.
  m_api->set_send_outcomes(&m_callbacks);
  m_api->set_stats(&m_stats);
  m_api->callbackSet(&m_callbacks);
  if (m_options.loop_mode == ZELTOSDK_LOOP_OWN_THREAD) {
    try {
      m_thread = std::thread([this] {
        mynet::block_sigpipe_on_this_thread();
        {
          const mynet::RunScope run(m_ctx);
          // The context's wake handle keeps the loop alive until stop closes it.
          while (uv_run(m_ctx->loop(), UV_RUN_DEFAULT) != 0 || !m_ctx->finished()) {
          }
        }
        loop_done();
      });
    } catch (const std::exception& e) {
      const mynet::ContextScope scope(m_ctx);
      log_printf(1, 100, "%llu : [c api] the client's thread could not be started: %s", now_ms(),
                 e.what());
      return false;
    }
    return true;
  }
  m_app_loop = m_options.loop;
  m_ctx->set_embedded(true);
  auto* a = new Attachment();
  a->client = this;
  int ret = uv_poll_init(m_app_loop, &a->poll, uv_backend_fd(m_ctx->loop()));
  if (ret == 0) ret = uv_timer_init(m_app_loop, &a->timer);
  if (ret != 0) {
    const mynet::ContextScope scope(m_ctx);
    log_printf(1, 100, "%llu : [c api] the client could not attach to the loop: %s", now_ms(),
               uv_strerror(ret));
    delete a;  // neither handle is on the loop's list when its own init failed first
    return false;
  }
  a->poll.data = a;
  a->timer.data = a;
  m_attachment = a;
  uv_poll_start(&a->poll, UV_READABLE, [](uv_poll_t* h, int, int) {
    static_cast<Attachment*>(h->data)->client->run_attached_once();
  });
  // A first pass at once: the private loop's own start-up work.
  uv_timer_start(&a->timer, on_attached_timer, 0, 0);
  return true;
}

void CClient::on_attached_timer(uv_timer_t* timer) {
  static_cast<Attachment*>(timer->data)->client->run_attached_once();
}

void CClient::run_attached_once() {
  {
    const mynet::RunScope run(m_ctx);
    uv_run(m_ctx->loop(), UV_RUN_NOWAIT);
  }
  if (m_ctx->finished() && !uv_loop_alive(m_ctx->loop())) {
    loop_done();  // may free this client
    return;
  }
  const int timeout = uv_backend_timeout(m_ctx->loop());
  if (timeout < 0)
    uv_timer_stop(&m_attachment->timer);
  else
    uv_timer_start(&m_attachment->timer, on_attached_timer, static_cast<uint64_t>(timeout), 0);
}

void CClient::loop_done() {
  const int closed = m_ctx->close_loop();
  if (Attachment* a = m_attachment) {
    m_attachment = nullptr;
    a->client = nullptr;
    auto on_closed = [](uv_handle_t* h) {
      auto* att = static_cast<Attachment*>(h->data);
      if (--att->open == 0) delete att;
    };
    uv_close(reinterpret_cast<uv_handle_t*>(&a->poll), on_closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&a->timer), on_closed);
  }
  bool free_now = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_loop_close_result = closed;
    m_done = true;
    free_now = m_free_requested;
    // Under the lock: once it is let go, a stop that returns may free the
    // client (and this condition variable) on another thread.
    m_done_cv.notify_all();
  }
  if (free_now) {
    {
      std::lock_guard<std::mutex> join_lock(m_join_lock);
      if (m_thread.joinable()) m_thread.detach();  // this may be that thread
    }
    delete this;
  }
}

void CClient::log_thunk(void* self, const char* line) { static_cast<CClient*>(self)->log_line(line); }

void CClient::log_line(const char* line) {
  const size_t len = std::strlen(line);
  if (m_options.log_fn) {
    m_gate.deliver([&] { m_options.log_fn(m_options.log_user, line, len); });
  } else if (m_callbacks.has_on_log()) {
    m_callbacks.log_line(line, len);
  } else if (!m_gate.closed()) {
    std::lock_guard<std::mutex> lock(g_stdout_lock);
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

// ---- stop -------------------------------------------------------------------

void CClient::begin_stop(unsigned long long deadline_ms) {
  m_stop_deadline = deadline_ms;
  const unsigned long long now = now_ms();
  // Half the time for the link to take what is queued, the rest for closing.
  m_drain_deadline = now + (deadline_ms > now ? (deadline_ms - now) / 2 : 0);
  log_printf(2, 100, "%llu : [c api] stop: the session ends, the client closes", now);
  m_api->stop_session();
  mynet::TimerPtr timer = mynet::make_timer();
  timer->start(kDrainCheckMs, 0, [this](mynet::Timer*) { on_drain_tick(); });
  m_drain_timer = timer.release();
}

void CClient::on_drain_tick() {
  if (m_api->writes_pending() && now_ms() < m_drain_deadline) return;
  if (m_api->writes_pending()) ZLOG("c api", "stop: frames the link had not taken are dropped");
  mynet::TimerPtr(static_cast<mynet::Timer*>(m_drain_timer)).reset();
  m_drain_timer = nullptr;
  m_api->destroy_engine();
  m_stopped.store(true, std::memory_order_relaxed);
  m_ctx->finish(m_stop_deadline + kStopGraceMs);
}

void CClient::drive_until(unsigned long long deadline_ms) {
  while (now_ms() < deadline_ms) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (m_done) return;
    }
    {
      const mynet::RunScope run(m_ctx);
      uv_run(m_ctx->loop(), UV_RUN_ONCE);
    }
    if (m_ctx->finished() && !uv_loop_alive(m_ctx->loop())) {
      loop_done();
      return;
    }
  }
}

thread_local const CClient* t_in_op = nullptr;

void CClient::wait_for_ops(unsigned long long deadline_ms) {
  const int own = t_in_op == this ? 1 : 0;
  while (m_ops_inside.load(std::memory_order_acquire) > own && now_ms() < deadline_ms)
    std::this_thread::yield();
}

uint32_t CClient::stop(uint32_t timeout_ms) {
  const unsigned long long deadline = deadline_after(timeout_ms);
  const bool first = m_accepting.exchange(false, std::memory_order_seq_cst);
  wait_for_ops(deadline);  // their posts go before the stop's
  if (first) {
    const mynet::ContextScope scope(m_ctx);
    mynet::post_task([this, deadline] { begin_stop(deadline); });
  }
  if (mynet::running_in(m_ctx)) {
    // Inside one of this client's callbacks: the loop finishes the stop
    // once the callback has returned; nothing is delivered from now on.
    m_gate.close(0);
    return codes::kStopPending;
  }
  // On the attached loop's thread, outside its callbacks, nobody else runs
  // the private loop now: run it here.
  if (m_app_loop && (!m_ctx->ever_ran() || m_ctx->last_ran_on_this_thread()))
    drive_until(deadline);
  bool done = false;
  {
    std::unique_lock<std::mutex> lock(m_lock);
    done = m_done_cv.wait_until(lock,
                                std::chrono::steady_clock::now() +
                                    std::chrono::milliseconds(deadline > now_ms()
                                                                  ? deadline - now_ms()
                                                                  : 0),
                                [this] { return m_done; });
  }
  const unsigned long long now = now_ms();
  const bool quiet = m_gate.close(deadline > now ? static_cast<uint32_t>(deadline - now) : 0);
  if (done) join_thread();
  // A loop that would not close still has handles open: not finished.
  bool closed = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    closed = m_loop_close_result == 0;
  }
  return done && quiet && closed ? codes::kOk : codes::kStopTimedOut;
}

void CClient::stats(zeltosdk_stats* out) const {
  copy_stats(m_stats, m_ctx->send_held.load(std::memory_order_relaxed),
             m_stopped.load(std::memory_order_relaxed), out);
}

void CClient::free_client() {
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    done = m_done;
  }
  if (!done) stop(kFreeStopMs);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_done) {
      m_free_requested = true;  // the end of the stop frees the client
      return;
    }
  }
  join_thread();
  delete this;
}

void CClient::join_thread() {
  std::lock_guard<std::mutex> lock(m_join_lock);
  if (!m_thread.joinable()) return;
  if (m_thread.get_id() == std::this_thread::get_id())
    m_thread.detach();  // free from the client's own thread: it ends by itself
  else
    m_thread.join();
}

}  // namespace zelto_sdk
