// A channel's group id from its vid and name.
#include "protocol/channel_gid.h"

#include "protocol/cityhash64.h"

namespace zeltosessionsdk {

uint32_t channel_gid(const std::string& vid, const std::string& name) {
  std::string key;
  key.reserve(vid.size() + 1 + name.size());
  key.append(vid).append(1, '-').append(name);
  return static_cast<uint32_t>(CityHash64(key.data(), key.size()));
}

}  // namespace zeltosessionsdk
