// Log facility: one formatted line per call, delivered to the installed sink
// (on the calling thread) or, with none, to standard output unless the
// "nolog" switch is set. Safe to call from any thread. It knows no layer above
// it: whoever wants the lines elsewhere installs a sink.
//
// Convention of every caller: level 2, code 100, and a line that starts with
// "%llu : " and now_ms(), then an eight-character tag such as "[ net  ]".
#pragma once

#include <cstddef>
#include <cstdint>

// Lines with a level below the threshold (1) are dropped. The code reaches no output.
void log_printf(int32_t level, uint32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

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

// The "nolog" switch: drops standard-output lines while set.
void set_nolog(bool on);
bool nolog();

}  // namespace zelto_log
