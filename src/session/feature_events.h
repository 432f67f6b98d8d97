// Report helpers shared by the channel, messaging and invitation code of the
// session ctx. Loop thread only, like the ctx.
#pragma once

#include <utility>

#include "report/rp_event.h"
#include "session/feature_context.h"

namespace zelto::session {

namespace linkd_features {

// Creates the event name with the session's common keys, lets fill add its
// own keys and hands it to the reporter.
template <typename Fill>
void emit(FeatureContext& ctx, const char* name, Fill&& fill) {
  auto ev = ctx.newEvent(name);
  if (!ev) return;
  std::forward<Fill>(fill)(*ev);
  ctx.report(std::move(ev));
}

// As emit, with the current link's "ip" and "port" (newLinkEvent).
template <typename Fill>
void emit_with_link(FeatureContext& ctx, const char* name, Fill&& fill) {
  auto ev = ctx.newLinkEvent(name);
  if (!ev) return;
  std::forward<Fill>(fill)(*ev);
  ctx.report(std::move(ev));
}

}  // namespace linkd_features

}  // namespace zelto::session
