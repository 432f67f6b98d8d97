// Test world of the C interface: zelto-devserver as a child process on
// ephemeral loopback ports, a thread-safe recorder behind every callback slot
// (which also catches a callback that runs after stop returned), options that
// point a client at the server with shrunken time constants, a libuv loop on
// a thread of the test's own, silent listeners, and the process's fd, thread
// and memory counts.
#pragma once

#include <uv.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zeltosdk/zeltosdk_c.h"

namespace capi_test {

using Clock = std::chrono::steady_clock;

// Polls cond every 2 ms until it holds or timeout_ms passed; returns cond().
bool wait_until(const std::function<bool()>& cond, uint32_t timeout_ms);

// ---- the development server -------------------------------------------------

// zelto-devserver on 127.0.0.1 port 0 for all three services; its output is
// read by a thread of its own (the last 32 KiB are kept: a test that counts
// the process's memory sees little of it), so a busy server
// never blocks on a full pipe. Stopped and reaped on destruction, and killed
// by the kernel if the thread that made it ends first (a crashed test).
class DevServer {
 public:
  explicit DevServer(const std::vector<std::string>& extra_args = {});
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  bool ok() const { return link_port != 0 && account_port != 0 && report_port != 0; }
  // Waits until a line containing needle has been printed (among those kept).
  bool wait_for_output(const std::string& needle, uint32_t timeout_ms);
  std::string output() const;
  // SIGKILL, reaped: every connection is reset by the kernel.
  void kill();

  uint16_t link_port = 0, account_port = 0, report_port = 0;

 private:
  void read_output();
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool eof_ = false;
};

// ---- listeners that never answer ---------------------------------------------

// A loopback TCP port that takes connections (the kernel completes them) and
// never reads or answers: an account service or link server that hangs.
class MuteListener {
 public:
  MuteListener();
  ~MuteListener();
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback TCP port whose accept queue is full, so the kernel drops every
// further SYN: a connect to it neither completes nor fails (a black hole).
class BlackholePort {
 public:
  BlackholePort();
  ~BlackholePort();
  uint16_t port() const { return port_; }
  bool ok() const { return port_ != 0; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  uint16_t port_ = 0;
};

// ---- callbacks ----------------------------------------------------------------

struct Event {
  std::string name;            // the slot's name without "on_", e.g. "login_success"
  std::vector<std::string> s;  // string arguments in order (a member list: every account)
  std::vector<uint32_t> n;     // number arguments in order (a member list: n, then every uid)
  Clock::time_point at;
};

// Records every callback of one client (log lines apart from the others).
// Callbacks may come from any thread; every member is thread-safe.
class Recorder {
 public:
  // Every slot set, user = this recorder.
  zeltosdk_callbacks callbacks() const;

  size_t count(const std::string& name) const;
  std::vector<Event> events() const;
  std::vector<Event> of(const std::string& name) const;
  size_t size() const;
  // Waits until at least n events of that name arrived.
  bool wait_for(const std::string& name, size_t n = 1, uint32_t timeout_ms = 5000) const;
  // Waits until an event at index >= from matches; returns its index or -1.
  long wait_match(size_t from, const std::function<bool(size_t, const Event&)>& match,
                  uint32_t timeout_ms) const;
  bool wait_log(const std::string& needle, uint32_t timeout_ms) const;
  size_t log_count(const std::string& needle) const;
  std::string trace(size_t from = 0) const;  // "login_success(10001,0) channel_joined(room) ..."

  // Called on the callback's thread after each event is recorded, without the lock.
  std::function<void(const Event&)> on_event;
  // Keep log lines (off: only counted).
  std::atomic<bool> keep_log{false};

  // The stop discipline: set stopped right after a stop returned ZELTOSDK_OK (or
  // the pending stop of a callback); any callback that starts later counts as late.
  void mark_stopped() { stopped.store(true); }
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};
  std::atomic<int> inside{0};   // callbacks running now
  std::atomic<uint64_t> total{0};
  // Threads that ran callbacks (a client's callbacks run on one thread).
  std::vector<std::thread::id> threads() const;

  // For the callback trampolines.
  void add(Event e);
  void add_log(const char* line, size_t len);
  struct Guard {
    explicit Guard(Recorder* r);
    ~Guard();
    Recorder* r;
  };

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::deque<std::string> log_;
  std::vector<std::thread::id> threads_;
  void note_thread();
};

// ---- options -------------------------------------------------------------------

// Points at server (all link addresses 127.0.0.1) with the time constants of
// the session tests, the log off. mode: ZELTOSDK_LOOP_OWN_THREAD or _ATTACHED.
zeltosdk_options options_for(const DevServer& server, int mode = ZELTOSDK_LOOP_OWN_THREAD,
                             uv_loop_t* loop = nullptr);
// The same with other link and account ports (report still to server).
zeltosdk_options options_with_ports(const DevServer& server, uint16_t link_port,
                                    uint16_t account_port, int mode = ZELTOSDK_LOOP_OWN_THREAD,
                                    uv_loop_t* loop = nullptr);

// zeltosdk_login with std::strings (uid 0: looked up).
int login(zeltosdk_client* c, const std::string& vid, const std::string& account,
          uint32_t uid = 0);

// ---- a loop of the test's own on a thread -------------------------------------

// A libuv loop that the test owns and runs on a thread it made, kept alive by
// an async handle for calls onto it; the test's attached clients live on it.
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();  // finish(5000) unless already finished
  uv_loop_t* loop() { return &loop_; }
  // Runs fn on the loop thread and waits for it (false on time-out).
  bool call(const std::function<void()>& fn, uint32_t timeout_ms = 5000);
  // Closes the async handle, waits until uv_run returned (every other handle
  // closed too) and returns uv_loop_close's result, or -1 if the loop still
  // ran after timeout_ms (then the loop is left to the process end).
  int finish(uint32_t timeout_ms = 5000);
  std::thread::id thread_id() const { return thread_.get_id(); }

 private:
  static void on_async(uv_async_t* a);
  uv_loop_t loop_;
  uv_async_t async_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> calls_;
  bool closing_ = false;
  bool ran_out_ = false;  // uv_run returned
  int close_result_ = -1;
  bool finished_ = false;
};

// ---- the process ----------------------------------------------------------------

size_t open_fds();      // entries of /proc/self/fd
std::string fd_list();  // "3:pipe:[123] 4:anon_inode:[eventpoll] ...", for messages
size_t thread_count();  // entries of /proc/self/task, less the DevServer output readers
// libuv's process-wide parts, made on first use and kept to the end (the
// signal pipe of the first loop, the thread pool): made now, so that counts
// taken after this see only what a client holds.
void warm_up_libuv();
size_t rss_kib();       // resident set, /proc/self/statm

// True in ASan and TSan builds, whose allocators keep what is freed.
constexpr bool kSanitized =
#if defined(ZELTO_CAPI_SANITIZED)
    true;
#else
    false;
#endif

}  // namespace capi_test
