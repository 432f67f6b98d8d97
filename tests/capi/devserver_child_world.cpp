// The C interface's test world: the zelto-devserver child and its output, loopback
// listeners, the callback recorder, client options, the loop thread and process counts.
#include "devserver_child_world.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>


namespace capi_test {

bool wait_until(const std::function<bool()>& cond, uint32_t timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (Clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---- DevServer ------------------------------------------------------------------

namespace {
constexpr size_t kKeptOutput = 32 * 1024;
constexpr char kReaderName[] = "capi-devout";

uint16_t port_after(const std::string& text, const char* what) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(std::string(what) + " 127\\.0\\.0\\.1:([0-9]+)")))
    return 0;
  return static_cast<uint16_t>(std::stoi(m[1]));
}
}  // namespace

DevServer::DevServer(const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {ZELTO_DEVSERVER_PATH, "--link",   "127.0.0.1:0", "--account",
                                   "127.0.0.1:0",        "--report", "127.0.0.1:0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  const pid_t parent = ::getpid();
  // fork and exec rather than posix_spawn: the child asks to be killed when
  // this thread ends, so that a test that crashes leaves no server behind.
  // Between fork and exec only async-signal-safe calls.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  if (pid_ < 0) {
    ::close(p[0]);
    return;
  }
  out_fd_ = p[0];
  reader_ = std::thread([this] {
    pthread_setname_np(pthread_self(), kReaderName);
    read_output();
  });
  if (!wait_for_output("zelto-devserver ready", 10000)) return;
  const std::string text = output();
  link_port = port_after(text, "link server");
  account_port = port_after(text, "account service");
  report_port = port_after(text, "report server");
}

DevServer::~DevServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5000)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
}

void DevServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void DevServer::read_output() {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(out_fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (n <= 0) {
      eof_ = true;
      cv_.notify_all();
      return;
    }
    out_.append(buf, static_cast<size_t>(n));
    if (out_.size() > 2 * kKeptOutput) out_.erase(0, out_.size() - kKeptOutput);
    cv_.notify_all();
  }
}

bool DevServer::wait_for_output(const std::string& needle, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return out_.find(needle) != std::string::npos || eof_; }) &&
         out_.find(needle) != std::string::npos;
}

std::string DevServer::output() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

// ---- listeners -------------------------------------------------------------------

namespace {
int listen_loopback(int backlog, uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}
}  // namespace

MuteListener::MuteListener() { fd_ = listen_loopback(64, &port_); }
MuteListener::~MuteListener() {
  if (fd_ >= 0) ::close(fd_);
}

BlackholePort::BlackholePort() {
  uint16_t port = 0;
  listen_fd_ = listen_loopback(0, &port);
  if (listen_fd_ < 0) return;
  // Linux queues backlog + 1 connections; once they are there, SYNs are dropped.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    fillers_.push_back(fd);
  }
  // The queue is full when a further connect stays pending.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  pollfd pf{probe, POLLOUT, 0};
  const bool pending = ::poll(&pf, 1, 300) == 0;
  fillers_.push_back(probe);
  if (pending) port_ = port;
}

BlackholePort::~BlackholePort() {
  for (int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// ---- Recorder ------------------------------------------------------------------

Recorder::Guard::Guard(Recorder* rec) : r(rec) {
  r->inside.fetch_add(1);
  if (r->stopped.load()) r->late.fetch_add(1);
  r->total.fetch_add(1);
}
Recorder::Guard::~Guard() { r->inside.fetch_sub(1); }

void Recorder::note_thread() {
  const auto id = std::this_thread::get_id();
  for (const auto& t : threads_)
    if (t == id) return;
  threads_.push_back(id);
}

void Recorder::add(Event e) {
  e.at = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    note_thread();
    events_.push_back(e);
  }
  cv_.notify_all();
  if (on_event) on_event(e);
}

// CAPI_TEST_LOG=1 in the environment: every client logs at debug level to
// standard error (for a failing case).
bool echo_log() {
  static const bool echo = std::getenv("CAPI_TEST_LOG") != nullptr;
  return echo;
}

void Recorder::add_log(const char* line, size_t len) {
  if (echo_log()) std::fprintf(stderr, "[%p] %.*s\n", static_cast<void*>(this), static_cast<int>(len), line);
  std::lock_guard<std::mutex> lock(mu_);
  if (!keep_log.load()) return;
  log_.emplace_back(line, len);
  if (log_.size() > 20000) log_.pop_front();
  cv_.notify_all();
}

size_t Recorder::count(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& e : events_) n += e.name == name;
  return n;
}

std::vector<Event> Recorder::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::vector<Event> Recorder::of(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

size_t Recorder::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_.size();
}

std::vector<std::thread::id> Recorder::threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_;
}

bool Recorder::wait_for(const std::string& name, size_t n, uint32_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    size_t k = 0;
    for (const auto& e : events_) k += e.name == name;
    return k >= n;
  });
}

long Recorder::wait_match(size_t from, const std::function<bool(size_t, const Event&)>& match,
                          uint32_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  long found = -1;
  cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (size_t i = from; i < events_.size(); ++i)
      if (match(i, events_[i])) {
        found = static_cast<long>(i);
        return true;
      }
    return false;
  });
  return found;
}

bool Recorder::wait_log(const std::string& needle, uint32_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& l : log_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  });
}

size_t Recorder::log_count(const std::string& needle) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& l : log_) n += l.find(needle) != std::string::npos;
  return n;
}

std::string Recorder::trace(size_t from) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (size_t i = from; i < events_.size(); ++i) {
    const Event& e = events_[i];
    out += e.name + "(";
    bool first = true;
    for (const auto& s : e.s) {
      out += (first ? "" : ",") + s.substr(0, 40);
      first = false;
    }
    for (uint32_t n : e.n) {
      out += (first ? "" : ",") + std::to_string(n);
      first = false;
    }
    out += ") ";
  }
  return out;
}

namespace {

Recorder* rec(void* user) { return static_cast<Recorder*>(user); }
std::string str(const char* p, size_t len) { return p ? std::string(p, len) : std::string(); }

void emit(void* user, const char* name, std::vector<std::string> s, std::vector<uint32_t> n) {
  Recorder* r = rec(user);
  Recorder::Guard g(r);
  Event e;
  e.name = name;
  e.s = std::move(s);
  e.n = std::move(n);
  r->add(std::move(e));
}

// Slots with the channel, the peer's account and uid.
#define CAPI_PEER_SLOT(slot)                                                                  \
  [](void* u, const char* ch, size_t ch_len, const char* acc, size_t acc_len, uint32_t uid) { \
    emit(u, #slot, {str(ch, ch_len), str(acc, acc_len)}, {uid});                             \
  }

}  // namespace

zeltosdk_callbacks Recorder::callbacks() const {
  zeltosdk_callbacks cb;
  std::memset(&cb, 0, sizeof(cb));
  cb.size = sizeof(cb);
  cb.on_reconnecting = [](void* u, uint32_t n) { emit(u, "reconnecting", {}, {n}); };
  cb.on_reconnected = [](void* u, uint32_t fd) { emit(u, "reconnected", {}, {fd}); };
  cb.on_login_success = [](void* u, uint32_t uid, uint32_t fd) {
    emit(u, "login_success", {}, {uid, fd});
  };
  cb.on_logout = [](void* u, uint32_t e) { emit(u, "logout", {}, {e}); };
  cb.on_login_failed = [](void* u, uint32_t e) { emit(u, "login_failed", {}, {e}); };
  cb.on_channel_joined = [](void* u, const char* ch, size_t len) {
    emit(u, "channel_joined", {str(ch, len)}, {});
  };
  cb.on_channel_join_failed = [](void* u, const char* ch, size_t len, uint32_t e) {
    emit(u, "channel_join_failed", {str(ch, len)}, {e});
  };
  cb.on_channel_leaved = [](void* u, const char* ch, size_t len, uint32_t e) {
    emit(u, "channel_leaved", {str(ch, len)}, {e});
  };
  cb.on_channel_user_joined = [](void* u, const char* acc, size_t len, uint32_t uid) {
    emit(u, "channel_user_joined", {str(acc, len)}, {uid});
  };
  cb.on_channel_user_leaved = [](void* u, const char* acc, size_t len, uint32_t uid) {
    emit(u, "channel_user_leaved", {str(acc, len)}, {uid});
  };
  cb.on_channel_user_list = [](void* u, uint32_t n, const char* const* accounts,
                               const size_t* lens, const uint32_t* uids) {
    std::vector<std::string> s;
    std::vector<uint32_t> nums{n};
    for (uint32_t i = 0; i < n; ++i) {
      // Each account is promised nul-terminated at its length.
      std::string a(accounts[i], lens[i]);
      if (accounts[i][lens[i]] != '\0') a += "<no nul>";
      s.push_back(a);
      nums.push_back(uids[i]);
    }
    emit(u, "channel_user_list", std::move(s), std::move(nums));
  };
  cb.on_channel_query_user_num_result = [](void* u, const char* ch, size_t len, uint32_t e,
                                           uint32_t num) {
    emit(u, "channel_query_user_num_result", {str(ch, len)}, {e, num});
  };
  cb.on_invite_received = CAPI_PEER_SLOT(invite_received);
  cb.on_invite_received_by_peer = CAPI_PEER_SLOT(invite_received_by_peer);
  cb.on_invite_accepted_by_peer = CAPI_PEER_SLOT(invite_accepted_by_peer);
  cb.on_invite_refused_by_peer = CAPI_PEER_SLOT(invite_refused_by_peer);
  cb.on_invite_failed = [](void* u, const char* ch, size_t ch_len, const char* acc,
                           size_t acc_len, uint32_t uid, uint32_t e) {
    emit(u, "invite_failed", {str(ch, ch_len), str(acc, acc_len)}, {uid, e});
  };
  cb.on_invite_end_by_peer = CAPI_PEER_SLOT(invite_end_by_peer);
  cb.on_invite_end = CAPI_PEER_SLOT(invite_end);
  cb.on_reserved = [](void* u, const char* a, size_t len, uint32_t b) {
    emit(u, "reserved", {str(a, len)}, {b});
  };
  cb.on_message_sent = [](void* u, const char* id, size_t len) {
    emit(u, "message_sent", {str(id, len)}, {});
  };
  cb.on_message_app_received = [](void* u, const char* m, size_t len) {
    emit(u, "message_app_received", {str(m, len)}, {});
  };
  cb.on_message_instant_receive = [](void* u, const char* acc, size_t acc_len, uint32_t uid,
                                     const char* m, size_t m_len) {
    emit(u, "message_instant_receive", {str(acc, acc_len), str(m, m_len)}, {uid});
  };
  cb.on_message_channel_receive = [](void* u, const char* ch, size_t ch_len, const char* acc,
                                     size_t acc_len, uint32_t uid, const char* m, size_t m_len) {
    emit(u, "message_channel_receive", {str(ch, ch_len), str(acc, acc_len), str(m, m_len)},
         {uid});
  };
  cb.on_message_failed = [](void* u, const char* id, size_t len, uint32_t code) {
    emit(u, "message_failed", {str(id, len)}, {code});
  };
  cb.on_log = [](void* u, const char* line, size_t len) {
    Recorder* r = rec(u);
    Recorder::Guard g(r);
    r->add_log(line, len);
  };
  return cb;
}

#undef CAPI_PEER_SLOT

// ---- options ---------------------------------------------------------------------

zeltosdk_options options_with_ports(const DevServer& server, uint16_t link_port,
                                    uint16_t account_port, int mode, uv_loop_t* loop) {
  zeltosdk_options o;
  zeltosdk_options_init(&o, sizeof(o));
  o.link_host = "127.0.0.1";
  for (auto& a : o.link_addresses) a = "127.0.0.1";
  o.link_port = link_port;
  o.link_alt_ports[0] = o.link_alt_ports[1] = link_port;
  o.account_host = "127.0.0.1";
  o.account_port = account_port;
  o.report_host = "127.0.0.1";
  o.report_port = server.report_port;
  o.loop_mode = mode;
  o.loop = loop;
  o.log_level = echo_log() ? ZELTOSDK_LOG_DEBUG : ZELTOSDK_LOG_OFF;
  o.report_flush_delay_ms = 20;
  o.login_timeout_ms = 400;
  o.account_check_ms = 3000;
  o.account_lookup_timeout_ms = 500;
  o.account_retry_delay_ms = 30;
  o.ping_interval_ms = 300;
  o.ping_ack_timeout_ms = 300;
  o.reconnect_window_ms = 3000;
  o.query_timeout_ms = 500;
  o.join_timeout_ms = 500;
  o.invite_timeout_ms = 1000;
  o.invite_phone_timeout_ms = 1500;
  o.invite_dup_window_ms = 300;
  o.connect_timeout_ms = 1000;
  o.resolve_timeout_ms = 1000;
  o.connect_pacing_ms = 30;
  o.report_startup_ms = 10;
  o.report_resend_ms = 200;
  o.report_socket_retry_ms = 50;
  o.report_resolve_timeout_ms = 1000;
  o.reconnect_wait_first_ms = 20;
  o.reconnect_wait_max_ms = 200;
  return o;
}

zeltosdk_options options_for(const DevServer& server, int mode, uv_loop_t* loop) {
  return options_with_ports(server, server.link_port, server.account_port, mode, loop);
}

int login(zeltosdk_client* c, const std::string& vid, const std::string& account, uint32_t uid) {
  static const char kDevice[] = "capi-test";
  return zeltosdk_login(c, vid.data(), vid.size(), account.data(), account.size(), "", 0, uid,
                        kDevice, sizeof(kDevice) - 1);
}

// ---- LoopThread ------------------------------------------------------------------

LoopThread::LoopThread() {
  uv_loop_init(&loop_);
  async_.data = this;
  uv_async_init(&loop_, &async_, &LoopThread::on_async);
  thread_ = std::thread([this] {
    uv_run(&loop_, UV_RUN_DEFAULT);
    std::lock_guard<std::mutex> lock(mu_);
    ran_out_ = true;
    cv_.notify_all();
  });
}

LoopThread::~LoopThread() {
  if (!finished_) finish(5000);
}

void LoopThread::on_async(uv_async_t* a) {
  auto* self = static_cast<LoopThread*>(a->data);
  std::deque<std::function<void()>> calls;
  bool closing = false;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    calls.swap(self->calls_);
    closing = self->closing_;
  }
  for (auto& fn : calls) fn();
  if (closing && !uv_is_closing(reinterpret_cast<uv_handle_t*>(a)))
    uv_close(reinterpret_cast<uv_handle_t*>(a), nullptr);
}

bool LoopThread::call(const std::function<void()>& fn, uint32_t timeout_ms) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return false;
    calls_.push_back([fn, done] {
      fn();
      done->store(true);
    });
  }
  uv_async_send(&async_);
  return wait_until([&] { return done->load(); }, timeout_ms);
}

int LoopThread::finish(uint32_t timeout_ms) {
  if (finished_) return close_result_;
  finished_ = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  uv_async_send(&async_);
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return ran_out_; })) {
    thread_.detach();  // a handle still open: the loop goes on to the process end
    return close_result_ = -1;
  }
  lock.unlock();
  thread_.join();
  return close_result_ = uv_loop_close(&loop_);
}

// ---- the process ------------------------------------------------------------------

namespace {
size_t entries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (!d) return 0;
  size_t n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}
}  // namespace

size_t open_fds() { return entries("/proc/self/fd") - 1; }  // less the directory's own

std::string fd_list() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {0};
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(path.c_str(), target, sizeof(target) - 1);
    out += std::string(e->d_name) + ":" + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + " ";
  }
  ::closedir(d);
  return out;
}

size_t thread_count() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  size_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char comm[64] = {0};
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      if (!std::fgets(comm, sizeof(comm), f)) comm[0] = 0;
      std::fclose(f);
    }
    n += std::strncmp(comm, kReaderName, sizeof(kReaderName) - 1) != 0;
  }
  ::closedir(d);
  return n;
}

void warm_up_libuv() {
  uv_loop_t loop;
  uv_loop_init(&loop);
  uv_work_t work;
  uv_queue_work(&loop, &work, [](uv_work_t*) {}, [](uv_work_t*, int) {});
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
}

size_t rss_kib() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

}  // namespace capi_test
