// Turning a ClientStats into the C interface's zeltosdk_stats, for a client
// and for the factories' object alike. Any thread (relaxed reads).
#pragma once

#include <cstdint>

#include "session/client_stats.h"
#include "zeltosdk/zeltosdk_c.h"

namespace zelto_sdk {

// Copies the counters into *out, as far as out->size allows, and sets
// out->size to what was written. stopped reports ZELTOSDK_STATE_STOPPED.
void copy_stats(const zelto::session::ClientStats& c, uint64_t send_held, bool stopped,
                zeltosdk_stats* out);

// The factories' object's counters; they live as long as the process, so a
// reader never finds them gone.
zelto::session::ClientStats& factory_stats();

}  // namespace zelto_sdk
