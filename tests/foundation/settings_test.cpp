/*
 * Pins the default settings to literal values, so that a changed default host, port or timeout
 * fails here. All checks read one Settings::defaults() value. The _ms fields are milliseconds, so
 * the login timeout of 6000 is six seconds.
 */
#include <gtest/gtest.h>

#include "config/zelto_settings.h"

// The build-time deployment defaults and the fixed constants that peers rely on.
TEST(Settings, DefaultsMatchTheDeploymentContract) {
  const zelto::Settings s = zelto::Settings::defaults();
  EXPECT_EQ(s.linkd_host, "localhost");
  for (const auto& ip : s.linkd_builtin_ips) EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(s.account_host, "127.0.0.2");
  EXPECT_EQ(s.report_host, "localhost");
  EXPECT_EQ(s.linkd_port, 8181);
  EXPECT_EQ(s.linkd_alt_ports[0], 80);
  EXPECT_EQ(s.linkd_alt_ports[1], 443);
  EXPECT_EQ(s.account_port, 80);
  EXPECT_EQ(s.report_port, 8000);
  EXPECT_EQ(s.login_timeout_ms, 6000u);
  EXPECT_EQ(s.ping_interval_ms, 10000u);
  EXPECT_EQ(s.account_check_ms, 30000u);
  EXPECT_EQ(s.invite_timeout_ms, 20000u);
  EXPECT_EQ(s.invite_phone_timeout_ms, 35000u);
}
