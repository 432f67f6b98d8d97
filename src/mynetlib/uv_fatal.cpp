// The log line of a failed libuv call.
#include "mynetlib/uv_fatal.h"

#include <uv.h>

#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"

namespace mynet {

void log_uv_fatal(const char* file, int line, int ret) {
  log_printf(2, 100, "%llu : fatal error: %s %d ret=%d %s\n", now_ms(), file, line, ret,
             uv_strerror(ret));
}

}  // namespace mynet
