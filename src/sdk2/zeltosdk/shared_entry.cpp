// The shared library's own translation unit: the factories themselves live in
// the zelto_sdk archive, linked whole; exports.map keeps only them visible.
#include "zeltosdk/zeltosdk.h"
