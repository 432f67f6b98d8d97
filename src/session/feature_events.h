// Report helpers shared by the channel, messaging and invitation code of the
// session engine. Loop thread only, like the engine.
#pragma once

#include <utility>

#include "report/rp_event.h"
#include "session/interface_linkd.h"

namespace linkd_features {

// Creates the event name with the session's common keys, lets fill add its
// own keys and hands it to the reporter.
template <typename Fill>
void emit(InterfaceLinkD& engine, const char* name, Fill&& fill) {
  auto ev = engine.newEvent(name);
  if (!ev) return;
  std::forward<Fill>(fill)(*ev);
  engine.report(std::move(ev));
}

// As emit, with the current link's "ip" and "port" (newLinkEvent).
template <typename Fill>
void emit_with_link(InterfaceLinkD& engine, const char* name, Fill&& fill) {
  auto ev = engine.newLinkEvent(name);
  if (!ev) return;
  std::forward<Fill>(fill)(*ev);
  engine.report(std::move(ev));
}

}  // namespace linkd_features
