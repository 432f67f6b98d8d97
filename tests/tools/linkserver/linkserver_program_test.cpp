// The zelto-linkserver program as a child process: its arguments, and a real
// engine logging in through it on an ephemeral loopback port.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/program_args.h"
#include "testsupport/session_world.h"

using cli_test::ChildProcess;
using zelto_test::World;

namespace {

using ArgsCase = cli_test::ProgramArgsCase;

class LinkServerProgramArgs : public ::testing::TestWithParam<ArgsCase> {};

}  // namespace

TEST_P(LinkServerProgramArgs, RefusedWithUsageOrReason) {
  cli_test::expect_program_exit(ZELTO_LINKSERVER_PATH, "linkserver", GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinkServerProgramArgs,
    ::testing::Values(ArgsCase{"Help", {"--help"}, 2, "usage: "},
                      ArgsCase{"TooMany", {"127.0.0.1", "1", "2"}, 2, "usage: "},
                      ArgsCase{"EmptyPort", {"127.0.0.1", ""}, 2, "bad port \"\""},
                      ArgsCase{"PortTooBig", {"127.0.0.1", "65536"}, 2, "bad port \"65536\""},
                      ArgsCase{"PortNotANumber", {"127.0.0.1", "81x"}, 2, "bad port \"81x\""},
                      ArgsCase{"BadAddress", {"not-an-ip", "0"}, 1, "cannot listen on not-an-ip"}),
    [](const ::testing::TestParamInfo<ArgsCase>& i) { return std::string(i.param.name); });

TEST(LinkServerProgram, AnEngineLogsInThroughIt) {
  World w;
  ChildProcess child({ZELTO_LINKSERVER_PATH, "127.0.0.1", "0"});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.wait_for_line("zelto-linkserver listening on 127.0.0.1:", 5000));
  const std::string first = child.lines().front();
  const unsigned port = static_cast<unsigned>(std::stoul(first.substr(first.rfind(':') + 1)));
  ASSERT_GT(port, 0u);
  ASSERT_NE(port, w.link.port());

  zelto::Settings s = w.settings();
  s.linkd_port = static_cast<uint16_t>(port);
  s.linkd_alt_ports = {{s.linkd_port, s.linkd_port}};
  auto& c = w.add_client(s);
  ASSERT_TRUE(w.login(c, "app1", "pia"));
  EXPECT_EQ(c.cb.last("onLoginSuccess")->n[0], w.uid_of("app1", "pia"));
  EXPECT_EQ(w.link.accepted_connections(), 0u) << "the in-process server saw nothing";
  // One line per received frame: the login, then the first ping.
  EXPECT_TRUE(child.wait_for_line("frame uri=4:103 ", 3000));
  EXPECT_TRUE(child.wait_for_line("frame uri=4:12 ", 3000));
  c->user_logout();
  EXPECT_TRUE(child.wait_for_line("frame uri=4:105 ", 3000));
  child.terminate();
}

TEST(LinkServerProgram, ListensOnTheDefaultAddressWithoutArguments) {
  ChildProcess child({ZELTO_LINKSERVER_PATH});
  ASSERT_TRUE(child.started());
  EXPECT_TRUE(child.wait_for_line("zelto-linkserver listening on 127.0.0.1:8181", 5000))
      << child.output();
  child.terminate();
}

// A port already taken: the reason, and exit status 1.
TEST(LinkServerProgram, PortInUse) {
  World w;
  const std::string err = ::testing::TempDir() + "linkserver_in_use.err";
  ChildProcess child({ZELTO_LINKSERVER_PATH, "127.0.0.1", std::to_string(w.link.port())}, err);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait_exit(5000), 1);
  EXPECT_NE(cli_test::read_text_file(err).find("cannot listen on 127.0.0.1:" + std::to_string(w.link.port())),
            std::string::npos)
      << cli_test::read_text_file(err);
}
