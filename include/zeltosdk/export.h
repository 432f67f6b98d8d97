// The one export macro of the library. Everything not marked with it stays
// hidden inside libzeltosdk.so (built with -fvisibility=hidden).
#pragma once

#if defined(_WIN32)
#if defined(ZELTOSDK_BUILDING)
#define ZELTOSDK_EXPORT __declspec(dllexport)
#else
#define ZELTOSDK_EXPORT __declspec(dllimport)
#endif
#else
#define ZELTOSDK_EXPORT __attribute__((visibility("default")))
#endif
