// Shared pieces of the end-to-end benchmark clients: a monotonic clock common
// to every process on the machine, resource usage, percentiles, a JSON result
// line, and waiting with a deadline. Each client is one process that prints
// "ready ..." when it can be driven, one "result {...}" line at the end, and
// then waits for a line (or end of input) on standard input before exiting.
#pragma once

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// CLOCK_MONOTONIC in ns: the same clock in every process, so a sender's stamp
// can be compared with a receiver's.
inline int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Usage {
  double cpu_us = 0;  // user + system of the whole process
  long peak_rss_kb = 0;
};

// The process's own peak resident set (VmHWM). Not getrusage's ru_maxrss:
// that one survives execve, so a client started by the driver would report
// the driver's (Python's) size whenever its own peak stayed below it.
inline long peak_rss_kb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof(line), f))
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

inline Usage usage() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  Usage u;
  u.cpu_us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec +
             ru.ru_stime.tv_usec;
  u.peak_rss_kb = peak_rss_kb();
  return u;
}

// Resident set size now, from /proc/self/statm.
inline long rss_kb() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Flat JSON object of numbers, built in insertion order.
class Result {
 public:
  Result& num(const std::string& k, double v) {
    char b[64];
    std::snprintf(b, sizeof(b), "%.17g", v);
    items_.push_back("\"" + k + "\": " + b);
    return *this;
  }
  void print(const Usage& u) {
    num("cpu_us", u.cpu_us).num("peak_rss_kb", static_cast<double>(u.peak_rss_kb));
    std::string s = "result {";
    for (size_t i = 0; i < items_.size(); ++i) s += (i ? ", " : "") + items_[i];
    s += "}\n";
    std::fputs(s.c_str(), stdout);
    std::fflush(stdout);
  }

 private:
  std::vector<std::string> items_;
};

inline void say_ready(const std::string& what) {
  std::printf("ready %s\n", what.c_str());
  std::fflush(stdout);
}

// Blocks until the driver writes a line or closes standard input.
inline void wait_for_driver() {
  char line[256];
  if (!std::fgets(line, sizeof(line), stdin)) return;
}

// A counter with waiting, shared between the application thread and callbacks.
class Gate {
 public:
  // Notifies after unlocking: a waiter woken under the lock would only block
  // on it again (one more futex round per wake-up, in both systems' clients).
  void add(uint64_t n = 1) {
    {
      std::lock_guard<std::mutex> l(m_);
      value_ += n;
    }
    cv_.notify_all();
  }
  uint64_t value() {
    std::lock_guard<std::mutex> l(m_);
    return value_;
  }
  // Waits until value >= want or timeout_ms passed; true when reached.
  bool wait_at_least(uint64_t want, int64_t timeout_ms) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return value_ >= want; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t value_ = 0;
};

// The payload of a message: a stamp (now_ns) in front, filled up to size.
inline std::string stamped(size_t size, int64_t stamp) {
  std::string s = std::to_string(stamp) + ":";
  if (s.size() < size) s.append(size - s.size(), 'x');
  return s;
}
inline int64_t stamp_of(const std::string& msg) { return std::strtoll(msg.c_str(), nullptr, 10); }

// A client that cannot run says why on standard error and gives the driver an
// error result; the return value is the process's exit status.
inline int fail(const char* program, const char* why) {
  std::fprintf(stderr, "%s: %s\n", program, why);
  std::printf("result {\"error\": 1}\n");
  std::fflush(stdout);
  return 1;
}

// The role "noop" (for the driver's tests): no server, no work, only the
// process's own figures.
inline int noop() {
  Result().print(usage());
  return 0;
}

// key=value arguments.
inline std::map<std::string, std::string> parse_args(int argc, char** argv, int from) {
  std::map<std::string, std::string> m;
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq != std::string::npos) m[a.substr(0, eq)] = a.substr(eq + 1);
  }
  return m;
}

// The number given as key=N, or dflt.
inline long arg_num(const std::map<std::string, std::string>& args, const char* key, long dflt) {
  auto it = args.find(key);
  return it != args.end() ? std::atol(it->second.c_str()) : dflt;
}

// Keeps a sender at rate messages per second (0: no pacing): before message
// i it waits until i / rate seconds after start: asleep while well ahead,
// spinning for the last 100 us (its CPU per message then says little).
class Pacer {
 public:
  explicit Pacer(long rate) : gap_ns_(rate > 0 ? 1e9 / static_cast<double>(rate) : 0) {}
  void before(long i, int64_t start_ns) const {
    if (gap_ns_ == 0) return;
    const auto due = start_ns + static_cast<int64_t>(gap_ns_ * static_cast<double>(i));
    for (int64_t now = now_ns(); now < due; now = now_ns())
      if (due - now > 100000) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }

 private:
  double gap_ns_;
};

}  // namespace e2e
