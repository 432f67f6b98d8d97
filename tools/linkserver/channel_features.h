// Channel membership, message relay and the small services of the
// development link server. Registers its handlers on a LinkServer.
#pragma once

#include "linkserver/link_server.h"

namespace zelto_linkserver {

// Adds the feature handlers to server (call once, before start).
void register_channel_features(LinkServer& server);

// Lines for the program's --help describing what the features do.
const char* channel_features_help();

}  // namespace zelto_linkserver
