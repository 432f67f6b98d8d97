// Log facility: one formatted line per call, delivered to the installed sink
// (on the calling thread) or, with none, to standard output unless the
// "nolog" switch is set. Safe to call from any thread. It knows no layer above
// it: whoever wants the lines elsewhere installs a sink, and whoever owns the
// settings sets the level.
//
// Errors are level 1 and lines of normal work level 2, both with code 100.
// Most lines start with the loop's clock in ms and an eight-character tag,
// "<ms> : [ net  ] ..."; mynetlib/zlog.h writes that form for level 2.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zelto_log {

// Levels of a line: 1 for errors, 2 for the lines of normal work (nearly all),
// 3 for detail. A level below 1 is never logged.
constexpr int32_t kLevelError = 1;
constexpr int32_t kLevelInfo = 2;
constexpr int32_t kLevelDebug = 3;

// Keeps the lines of levels 1 to max_level from now on, on every thread: 0
// keeps none, 2 (kLevelInfo) is the initial threshold, kLevelDebug or more
// keeps every line. Any thread; a line logged during the change may see
// either threshold.
void set_level(int32_t max_level);
int32_t level();  // the max_level in force (kLevelDebug and above read as kLevelDebug)

namespace detail {
extern std::atomic<int32_t> g_max_level;
}

// Whether a line of that level would be written: one relaxed load, so that
// callers can skip building what only a log line would show.
inline bool enabled(int32_t level) {
  return level >= 1 && level <= detail::g_max_level.load(std::memory_order_relaxed);
}

}  // namespace zelto_log

// Writes one line, unless its level is outside the threshold; a suppressed
// line is not formatted. The code reaches no output.
void log_printf(int32_t level, uint32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Every call checks the level first, so a suppressed line costs one load and
// compare: its arguments are not even evaluated (they must have no effects the
// caller relies on). level is evaluated twice; callers pass a constant.
#define log_printf(level, code, ...) \
  (zelto_log::enabled(level) ? (log_printf)((level), (code), __VA_ARGS__) : (void)0)

// Delivers an already formatted line to the sink or standard output.
void log_output(const char* text);

namespace zelto_log {

constexpr size_t kMaxLine = 511;  // longer lines are cut

// Receives each line (nul-terminated, at most kMaxLine bytes) on the thread
// that logged it, with the context it was installed with.
using SinkFn = void (*)(void* context, const char* line);

struct Sink {
  SinkFn fn = nullptr;
  void* context = nullptr;
};

// Installs the sink; a null fn sends lines to standard output again. The
// context must stay valid while installed, and until a line that another
// thread is delivering at the moment of the change has returned.
void set_sink(SinkFn fn, void* context);
Sink sink();

// A sink of one client of several in the process: while installed on a thread
// (swap_thread_sink), that thread's lines go to it instead of the process's
// sink, and only those up to max_level. fn must not be null.
struct ThreadSink {
  SinkFn fn = nullptr;
  void* context = nullptr;
  std::atomic<int32_t> max_level{kLevelInfo};  // changed with change_client_level
};

// Installs sink (null: none) for the calling thread only; returns the one it
// replaces, for the caller to put back. The sink must outlive its installation.
const ThreadSink* swap_thread_sink(const ThreadSink* sink);

// A client's level joins the gate that enabled() reads, so that its lines are
// built; remove it when the client goes. Any thread.
void add_client_level(int32_t max_level);
void remove_client_level(int32_t max_level);
// Moves a client's sink from its level to max_level, in the gate too.
void change_client_level(ThreadSink& sink, int32_t max_level);

// The "nolog" switch: drops standard-output lines while set.
void set_nolog(bool on);
bool nolog();

}  // namespace zelto_log
