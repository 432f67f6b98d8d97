// CityHash64, version 1.1 (the unseeded 64-bit function). Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeltosessionsdk {

uint64_t CityHash64(const char* s, size_t len);

}  // namespace zeltosessionsdk
