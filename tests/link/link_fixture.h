// Shared pieces of the connector tests: an events receiver that records every
// call, a report sender whose queue the tests read, settings pointing at
// loopback addresses, and log-line helpers. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/zelto_settings.h"
#include "link/conn_linkd.h"
#include "testsupport/fake_dns.h"
#include "testsupport/loopback_sockets.h"
#include "report/report_sender.h"
#include "testsupport/loop_harness.h"

namespace link_test {

struct Call {
  enum Kind { kConnected, kConnectFailed, kRecv, kDisconnected } kind;
  uint32_t connid;
  std::string frame;
};

class RecordingEvents : public conn_linkd::Conn_LinkD_Events {
 public:
  void on_ConnLinkD_connected(uint32_t id) override { add({Call::kConnected, id, {}}); }
  void on_ConnLinkD_connectFailed(uint32_t id) override { add({Call::kConnectFailed, id, {}}); }
  void on_ConnLinkD_recvData(uint32_t id, std::string_view frame) override {
    add({Call::kRecv, id, std::string(frame)});
  }
  void on_ConnLinkD_disconnected(uint32_t id) override { add({Call::kDisconnected, id, {}}); }
  std::unique_ptr<zelto_report::RPEvent> newEvent(const std::string& name) override {
    auto ev = std::make_unique<zelto_report::RPEvent>();
    ev->setText("_n", name);
    return ev;
  }

  size_t count(Call::Kind kind) const {
    size_t n = 0;
    for (const Call& c : calls)
      if (c.kind == kind) ++n;
    return n;
  }
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const Call& c : calls)
      if (c.kind == Call::kRecv) out.push_back(c.frame);
    return out;
  }

  std::vector<Call> calls;
  // Runs inside each call, after it was recorded.
  std::function<void(const Call&)> on_call;

 private:
  void add(Call c) {
    calls.push_back(c);
    if (on_call) on_call(calls.back());
  }
};

// One connect attempt as logged: label, ip, port.
using Attempt = std::tuple<std::string, std::string, uint32_t>;

class LinkTest : public ::testing::Test {
 protected:
  // Addresses the tests use; none of them is used by anything else.
  static constexpr const char* kHost = "linkd.test";
  static std::vector<std::string> builtin_ips() {
    return {"127.0.0.41", "127.0.0.42", "127.0.0.43", "127.0.0.44"};
  }
  static std::vector<std::string> resolved_ips() { return {"127.0.0.31", "127.0.0.32"}; }

  LinkTest();
  ~LinkTest() override;

  // The connector, built from settings_ on first use.
  conn_linkd::Conn_LinkD& conn();
  void destroy_conn() { conn_.reset(); }

  std::vector<Attempt> attempts() const;
  // Report events queued so far with that name.
  std::vector<const zelto_report::RPEvent*> reported(const std::string& name) const;
  std::vector<std::string> reported_names() const;
  // ms timestamp of the first log line containing needle, 0 when none.
  unsigned long long log_time(const std::string& needle) const;
  size_t logged(const std::string& needle) const { return log_.count(needle); }

  zelto_test::LogCapture log_;
  LoopbackGrid grid_;
  FakeDns dns_;
  zelto::Settings settings_;
  RecordingEvents events_;
  std::unique_ptr<zelto_report::ReportSender> reporter_;

 private:
  std::unique_ptr<conn_linkd::Conn_LinkD> conn_;
};

}  // namespace link_test
