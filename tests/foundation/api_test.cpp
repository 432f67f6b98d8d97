/*
 * Checks that the library's entry point hands back a non-null instance.
 */
#include <gtest/gtest.h>

#include "sdk2/zeltosdk/zelto_api.h"
#include "support/loop_harness.h"

TEST(Api, Placeholder) { EXPECT_NE(getZeltoSDKInstance(), nullptr); }
