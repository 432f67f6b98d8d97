// The log facility: level threshold, process and per-thread sinks, line delivery.
#include "log/zelto_log.h"

#include "log/line_format.h"

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace zelto_log::detail {
std::atomic<int32_t> g_max_level{kLevelInfo};
}

namespace {
// Read on every logging thread, written by callbackSet and dbg on others.
// Each installed sink is its own immutable node, published through one atomic
// pointer, so a line reads fn and context together without taking a lock.
// Nodes are kept because a thread may still be delivering through a node that
// was just replaced.
const zelto_log::Sink kNoSink{};
std::atomic<const zelto_log::Sink*> g_sink{&kNoSink};
std::mutex g_sink_lock;  // serialises installations
// One node per distinct (fn, context) ever installed; never freed.
std::vector<std::unique_ptr<zelto_log::Sink>>* g_sink_nodes = nullptr;
std::atomic<bool> g_nolog{false};
// The level set_level gave (the factories' object and standalone users); the
// gate g_max_level is the highest of it and every registered client level.
std::atomic<int32_t> g_own_level{zelto_log::kLevelInfo};
std::mutex g_levels_lock;
int32_t g_client_levels[zelto_log::kLevelDebug + 1] = {};  // clients per level, guarded
// The sink of the client whose code runs on this thread, if any.
thread_local const zelto_log::ThreadSink* t_sink = nullptr;

int32_t gate_value(int32_t level) { return level >= zelto_log::kLevelDebug ? INT32_MAX : level; }

void update_gate() {  // with g_levels_lock held
  int32_t gate = g_own_level.load(std::memory_order_relaxed);
  for (int32_t l = zelto_log::kLevelDebug; l > 0; --l) {
    if (g_client_levels[l] > 0) {
      if (l > gate) gate = l;
      break;
    }
  }
  zelto_log::detail::g_max_level.store(gate_value(gate), std::memory_order_relaxed);
}
// Whole lines from several threads never interleave. A plain mutex rather than
// flockfile, so that race detectors see the ordering it gives.
std::mutex g_stdout_mutex;

// Formats outside the fast subset go to vsnprintf. There, "%s" without a
// precision gets ".511": the line is cut at 511 bytes anyway, so the output is
// the same, but a long text is no longer walked to its end.
constexpr char kClip[] = ".511";
static_assert(zelto_log::kMaxLine == 511, "the clip must match the line cut");

bool is_flag(char c) {
  return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'' || c == 'I';
}
bool is_width(char c) { return c == '*' || (c >= '0' && c <= '9'); }
bool is_length(char c) {
  return c == 'h' || c == 'l' || c == 'L' || c == 'q' || c == 'j' || c == 'z' || c == 't';
}

// Writes the clipped form of format into out; returns format itself when it
// has nothing to clip, uses positional arguments or does not fit.
const char* clip_format(const char* format, char* out, size_t out_size) {
  const char* in = format;
  size_t n = 0;
  const size_t room = out_size - 1;
  bool changed = false;
  for (;;) {
    const char* pct = std::strchr(in, '%');
    const size_t plain = pct ? static_cast<size_t>(pct - in) : std::strlen(in);
    if (plain > room - n) return format;
    std::memcpy(out + n, in, plain);
    n += plain;
    if (!pct) break;
    const char* p = pct + 1;
    if (*p != '%') {
      while (is_flag(*p)) ++p;
      while (is_width(*p)) ++p;
      if (*p == '$') return format;
      const bool precision = *p == '.';
      if (precision) {
        ++p;
        while (is_width(*p)) ++p;
      }
      const char* length = p;
      while (is_length(*p)) ++p;
      if (*p == 's' && !precision && length == p) {
        const size_t head = static_cast<size_t>(p - pct);
        if (head + sizeof(kClip) > room - n) return format;  // kClip's nul counts the 's'
        std::memcpy(out + n, pct, head);
        n += head;
        std::memcpy(out + n, kClip, sizeof(kClip) - 1);
        n += sizeof(kClip) - 1;
        out[n++] = 's';
        in = p + 1;
        changed = true;
        continue;
      }
    }
    if (*p) ++p;
    const size_t spec = static_cast<size_t>(p - pct);
    if (spec > room - n) return format;
    std::memcpy(out + n, pct, spec);
    n += spec;
    in = p;
  }
  if (!changed) return format;
  out[n] = '\0';
  return out;
}
}  // namespace

// In parentheses: the name is also the macro that checks the level at the call.
void (log_printf)(int32_t level, uint32_t /*code*/, const char* format, ...) {
  if (!zelto_log::enabled(level)) return;  // before any formatting
  // The gate lets through what any client wants; each sink keeps its own level.
  const zelto_log::ThreadSink* ts = t_sink;
  if (level > (ts ? ts->max_level.load(std::memory_order_relaxed)
                  : g_own_level.load(std::memory_order_relaxed)))
    return;
  char line[zelto_log::kMaxLine + 1];
  va_list ap;
  va_start(ap, format);
  if (!zelto_log::fast_format(line, sizeof(line), format, ap)) {
    char clipped[1024];
    const char* fmt = clip_format(format, clipped, sizeof(clipped));
    const int written = std::vsnprintf(line, sizeof(line), fmt, ap);
    if (written < 0) line[0] = '\0';
  }
  va_end(ap);
  line[zelto_log::kMaxLine] = '\0';
  log_output(line);
}

void log_output(const char* text) {
  if (const zelto_log::ThreadSink* ts = t_sink) {
    ts->fn(ts->context, text);
    return;
  }
  const zelto_log::Sink sink = zelto_log::sink();
  if (sink.fn) {
    sink.fn(sink.context, text);
    return;
  }
  if (g_nolog.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(g_stdout_mutex);
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

namespace zelto_log {

void set_sink(SinkFn fn, void* context) {
  std::lock_guard<std::mutex> lock(g_sink_lock);
  if (!fn) {
    g_sink.store(&kNoSink, std::memory_order_release);
    return;
  }
  if (!g_sink_nodes) g_sink_nodes = new std::vector<std::unique_ptr<Sink>>();
  // Installing a pair again reuses its node, so toggling a sink does not grow.
  for (const auto& node : *g_sink_nodes) {
    if (node->fn == fn && node->context == context) {
      g_sink.store(node.get(), std::memory_order_release);
      return;
    }
  }
  g_sink_nodes->push_back(std::unique_ptr<Sink>(new Sink{fn, context}));
  g_sink.store(g_sink_nodes->back().get(), std::memory_order_release);
}

Sink sink() { return *g_sink.load(std::memory_order_acquire); }

void set_level(int32_t max_level) {
  if (max_level < 0) max_level = 0;
  if (max_level > kLevelDebug) max_level = kLevelDebug;
  std::lock_guard<std::mutex> lock(g_levels_lock);
  g_own_level.store(max_level >= kLevelDebug ? INT32_MAX : max_level, std::memory_order_relaxed);
  update_gate();
}

int32_t level() {
  const int32_t max_level = g_own_level.load(std::memory_order_relaxed);
  return max_level > kLevelDebug ? kLevelDebug : max_level;
}

const ThreadSink* swap_thread_sink(const ThreadSink* sink) {
  const ThreadSink* previous = t_sink;
  t_sink = sink;
  return previous;
}

void add_client_level(int32_t max_level) {
  if (max_level <= 0) return;
  if (max_level > kLevelDebug) max_level = kLevelDebug;
  std::lock_guard<std::mutex> lock(g_levels_lock);
  ++g_client_levels[max_level];
  update_gate();
}

void change_client_level(ThreadSink& sink, int32_t max_level) {
  if (max_level < 0) max_level = 0;
  if (max_level > kLevelDebug) max_level = kLevelDebug;
  const int32_t old = sink.max_level.exchange(max_level, std::memory_order_relaxed);
  add_client_level(max_level);
  remove_client_level(old);
}

void remove_client_level(int32_t max_level) {
  if (max_level <= 0) return;
  if (max_level > kLevelDebug) max_level = kLevelDebug;
  std::lock_guard<std::mutex> lock(g_levels_lock);
  if (g_client_levels[max_level] > 0) --g_client_levels[max_level];
  update_gate();
}

void set_nolog(bool on) { g_nolog.store(on, std::memory_order_relaxed); }
bool nolog() { return g_nolog.load(std::memory_order_relaxed); }

}  // namespace zelto_log
