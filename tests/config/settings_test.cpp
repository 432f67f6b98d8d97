// The settings' build-time defaults, value by value: deployment hosts and ports, then
// every time constant and queue or datagram limit.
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
  EXPECT_EQ(s.send_queue_max_bytes, 8ull * 1024 * 1024);
  EXPECT_EQ(s.log_level, zelto::LogLevel::info);  // ZELTO_LOG_LEVEL's default
}

// The time constants every layer starts from when nothing shrinks them.
TEST(Settings, DefaultTimeConstants) {
  const zelto::Settings s = zelto::Settings::defaults();
  const struct {
    const char* name;
    uint32_t value;
    uint32_t expected;
  } cases[] = {
      {"loop_answer_spin_us", s.loop_answer_spin_us, 50},
      {"account_lookup_timeout_ms", s.account_lookup_timeout_ms, 10000},
      {"query_timeout_ms", s.query_timeout_ms, 5000},
      {"join_timeout_ms", s.join_timeout_ms, 5000},
      {"invite_dup_window_ms", s.invite_dup_window_ms, 6000},
      {"connect_timeout_ms", s.connect_timeout_ms, 6000},
      {"resolve_timeout_ms", s.resolve_timeout_ms, 6000},
      {"report_startup_ms", s.report_startup_ms, 200},
      {"report_flush_delay_ms", s.report_flush_delay_ms, 1000},
      {"report_resend_ms", s.report_resend_ms, 5000},
      {"report_socket_retry_ms", s.report_socket_retry_ms, 1000},
      {"report_resolve_timeout_ms", s.report_resolve_timeout_ms, 6000},
      {"report_queue_max", s.report_queue_max, 300},
      {"report_datagram_max", s.report_datagram_max, 1400},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, c.expected) << c.name;
}
