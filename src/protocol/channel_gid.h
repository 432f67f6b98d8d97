// A channel's 32-bit group id: the low 32 bits of CityHash64 over
// vid, "-", name. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zeltosessionsdk {

uint32_t channel_gid(const std::string& vid, const std::string& name);

}  // namespace zeltosessionsdk
