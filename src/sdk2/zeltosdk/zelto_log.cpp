#include "sdk2/zeltosdk/zelto_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "zeltosdk/zeltosdk.h"

namespace {
constexpr int32_t kLevelThreshold = 1;
// Read on every logging thread, written by callbackSet and dbg on others.
std::atomic<zelto_sdk::ICallBack*> g_callback{nullptr};
std::atomic<bool> g_nolog{false};

// "%s" without a precision gets ".511": the line is cut at 511 bytes anyway, so
// the output is the same, but a long text is no longer walked to its end.
constexpr char kClip[] = ".511";
static_assert(zelto_log::kMaxLine == 511, "the clip must match the line cut");

// Writes the clipped form of format into out; returns format itself when it
// has nothing to clip, uses positional arguments or does not fit.
const char* clip_format(const char* format, char* out, size_t out_size) {
  const char* in = format;
  size_t n = 0;
  bool changed = false;
  auto put = [&](char c) {
    if (n + 1 >= out_size) return false;
    out[n++] = c;
    return true;
  };
  while (*in) {
    if (*in != '%') {
      if (!put(*in++)) return format;
      continue;
    }
    if (!put(*in++)) return format;
    if (*in == '%') {
      if (!put(*in++)) return format;
      continue;
    }
    while (*in && std::strchr("-+ #0'I", *in))
      if (!put(*in++)) return format;
    while (*in == '*' || (*in >= '0' && *in <= '9'))
      if (!put(*in++)) return format;
    if (*in == '$') return format;
    bool precision = false;
    if (*in == '.') {
      precision = true;
      if (!put(*in++)) return format;
      while (*in == '*' || (*in >= '0' && *in <= '9'))
        if (!put(*in++)) return format;
    }
    const char* length = in;
    while (*in && std::strchr("hlLqjzt", *in)) ++in;
    if (*in == 's' && !precision && length == in) {
      for (const char* c = kClip; *c; ++c)
        if (!put(*c)) return format;
      changed = true;
    }
    for (const char* c = length; c < in; ++c)
      if (!put(*c)) return format;
    if (*in && !put(*in++)) return format;
  }
  if (!changed) return format;
  out[n] = '\0';
  return out;
}
}  // namespace

void log_printf(int32_t level, uint32_t /*code*/, const char* format, ...) {
  if (level < kLevelThreshold) return;
  char line[zelto_log::kMaxLine + 1];
  char clipped[1024];
  const char* fmt = clip_format(format, clipped, sizeof(clipped));
  va_list ap;
  va_start(ap, format);
  const int written = std::vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  if (written < 0) line[0] = '\0';
  line[zelto_log::kMaxLine] = '\0';
  log_output(line);
}

void log_output(const char* text) {
  if (zelto_sdk::ICallBack* cb = g_callback.load(std::memory_order_acquire)) {
    cb->onLog(std::string(text));
    return;
  }
  if (g_nolog.load(std::memory_order_relaxed)) return;
  // The text and its newline under one stream lock, so lines written from
  // several threads never interleave.
  flockfile(stdout);
  std::fputs(text, stdout);
  putc_unlocked('\n', stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

namespace zelto_log {

void set_callback(zelto_sdk::ICallBack* cb) { g_callback.store(cb, std::memory_order_release); }
zelto_sdk::ICallBack* callback() { return g_callback.load(std::memory_order_acquire); }
void set_nolog(bool on) { g_nolog.store(on, std::memory_order_relaxed); }
bool nolog() { return g_nolog.load(std::memory_order_relaxed); }

}  // namespace zelto_log
