// ZLOG(tag, fmt, ...): the line of normal work, level 2 and code 100, stamped
// with the loop's clock: "<ms> : [<tag>] <text>". tag and fmt are string
// literals; the tag is written as given, padding included ("ZLOG(" net  ", …)").
// A suppressed line costs what log_printf's level check costs.
#pragma once

#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"

#define ZLOG(tag, fmt, ...) \
  log_printf(2, 100, "%llu : [" tag "] " fmt, ::mynet::now_ms(), ##__VA_ARGS__)
