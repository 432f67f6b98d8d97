// The line every failed libuv call leaves behind; processing goes on after it.
#pragma once

namespace mynet {

// Logs "fatal error: <file> <line> ret=<ret> <uv_strerror text>". Any thread.
void log_uv_fatal(const char* file, int line, int ret);

}  // namespace mynet
