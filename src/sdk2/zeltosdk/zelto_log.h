// Log facility: one formatted line per call, delivered to the registered
// callback's onLog (on the calling thread) or, with none, to standard output
// unless the "nolog" switch is set. Safe to call from any thread.
//
// Convention of every caller: level 2, code 100, and a line that starts with
// "%llu : " and now_ms(), then an eight-character tag such as "[ net  ]".
#pragma once

#include <cstdint>
#include <string>

namespace zelto_sdk {
class ICallBack;
}

// Lines with a level below the threshold (1) are dropped. The code reaches no output.
void log_printf(int32_t level, uint32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The sink: delivers an already formatted line.
void log_output(const char* text);

namespace zelto_log {

constexpr size_t kMaxLine = 511;  // longer lines are cut

// The callback that receives onLog; null sends lines to standard output.
void set_callback(zelto_sdk::ICallBack* cb);
zelto_sdk::ICallBack* callback();

// The "nolog" switch: drops standard-output lines while set.
void set_nolog(bool on);
bool nolog();

}  // namespace zelto_log
