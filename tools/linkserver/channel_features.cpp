#include "linkserver/channel_features.h"

namespace zelto_linkserver {

void register_channel_features(LinkServer&) {}

const char* channel_features_help() { return ""; }

}  // namespace zelto_linkserver
