#include "sdk2/zeltosdk/zelto_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "zeltosdk/zeltosdk.h"

namespace {
constexpr int32_t kLevelThreshold = 1;
// Read on every logging thread, written by callbackSet and dbg on others.
std::atomic<zelto_sdk::ICallBack*> g_callback{nullptr};
std::atomic<bool> g_nolog{false};
// Whole lines from several threads never interleave. A plain mutex rather than
// flockfile, so that race detectors see the ordering it gives.
std::mutex g_stdout_mutex;
}  // namespace

void log_printf(int32_t level, uint32_t /*code*/, const char* format, ...) {
  if (level < kLevelThreshold) return;
  char line[zelto_log::kMaxLine + 1];
  std::memset(line, 0, sizeof(line));
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof(line), format, ap);
  va_end(ap);
  line[zelto_log::kMaxLine] = '\0';
  log_output(line);
}

void log_output(const char* text) {
  if (zelto_sdk::ICallBack* cb = g_callback.load(std::memory_order_acquire)) {
    cb->onLog(std::string(text));
    return;
  }
  if (g_nolog.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(g_stdout_mutex);
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

namespace zelto_log {

void set_callback(zelto_sdk::ICallBack* cb) { g_callback.store(cb, std::memory_order_release); }
zelto_sdk::ICallBack* callback() { return g_callback.load(std::memory_order_acquire); }
void set_nolog(bool on) { g_nolog.store(on, std::memory_order_relaxed); }
bool nolog() { return g_nolog.load(std::memory_order_relaxed); }

}  // namespace zelto_log
