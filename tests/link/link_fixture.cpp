// The connector tests' fixture: a port grid over the loopback addresses, settings
// aimed at it, and readers of the recorded attempts, reports and log times.
#include "link_fixture.h"

#include <cstdlib>

namespace link_test {

namespace {
std::vector<std::string> all_ips() {
  // 127.0.0.1 too: the report and refused-lookup ports live there, and a port
  // left free on it can be taken by any other server or client on the machine.
  std::vector<std::string> ips = {"127.0.0.1",  "127.0.0.31", "127.0.0.32", "127.0.0.41",
                                  "127.0.0.42", "127.0.0.43", "127.0.0.44", "127.0.0.51"};
  return ips;
}
}  // namespace

LinkTest::LinkTest() : grid_(all_ips(), 4) {
  settings_ = zelto::Settings::defaults();
  settings_.linkd_host = kHost;
  const auto b = builtin_ips();
  settings_.linkd_builtin_ips = {{b[0], b[1], b[2], b[3]}};
  // port() throws for a port that was not reserved, so a failed grid must be skipped; conn()
  // reports it.
  if (grid_.ok()) {
    settings_.linkd_port = grid_.port(0);
    settings_.linkd_alt_ports = {{grid_.port(1), grid_.port(2)}};
    settings_.report_port = grid_.port(3);  // nothing answers there
  }
  settings_.report_host = "127.0.0.1";
  settings_.report_queue_max = 100000;
  settings_.connect_timeout_ms = 2000;
  settings_.resolve_timeout_ms = 1000;
  settings_.connect_pacing_ms = 200;
  reporter_ = std::make_unique<zelto_report::ReportSender>(settings_);
}

// The connector was given plain pointers to events_ and the report sender, so it goes before both.
LinkTest::~LinkTest() {
  conn_.reset();
  reporter_.reset();
  zelto_test::run_for(5);  // lets close callbacks of this test run
}

conn_linkd::Conn_LinkD& LinkTest::conn() {
  EXPECT_TRUE(grid_.ok()) << "no free loopback ports";
  // After destroy_conn() the next call builds a new connector.
  if (!conn_)
    conn_ = std::make_unique<conn_linkd::Conn_LinkD>(&events_, reporter_.get(), settings_);
  return *conn_;
}

std::vector<Attempt> LinkTest::attempts() const {
  std::vector<Attempt> out;
  const std::string key = "[ conn ] connecting to ";
  for (const std::string& line : log_.lines()) {
    size_t at = line.find(key);
    if (at == std::string::npos) continue;
    char label[16] = {0}, ip[64] = {0};
    unsigned port = 0;
    // The widths leave room for the terminating zero, 15 of 16 and 63 of 64 bytes. A line that
    // does not give three fields is skipped.
    if (std::sscanf(line.c_str() + at + key.size(), "%15s %63s : %u", label, ip, &port) == 3)
      out.emplace_back(label, ip, port);
  }
  return out;
}

std::vector<const zelto_report::RPEvent*> LinkTest::reported(const std::string& name) const {
  // The pointers stay owned by the report queue.
  std::vector<const zelto_report::RPEvent*> out;
  for (const auto& ev : reporter_->queue())
    if (ev->name() == name) out.push_back(ev.get());
  return out;
}

std::vector<std::string> LinkTest::reported_names() const {
  std::vector<std::string> out;
  for (const auto& ev : reporter_->queue()) out.push_back(ev->name());
  return out;
}

unsigned long long LinkTest::log_time(const std::string& needle) const {
  for (const std::string& line : log_.lines())
    if (line.find(needle) != std::string::npos) return std::strtoull(line.c_str(), nullptr, 10);
  return 0;
}

}  // namespace link_test
