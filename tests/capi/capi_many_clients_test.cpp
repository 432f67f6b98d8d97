// A hundred clients in one process, each on a thread of its own or all on one
// attached loop: they log in, join ten rooms of ten, each sends one channel
// message to its room and one instant message to the next client, and every
// message arrives; after stop and free the process has the fds (and threads)
// it had before.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devserver_child_world.h"

namespace capi_test {
namespace {

constexpr int kClients = 100, kRoom = 10;

// The members a client knows of: the list it got at its join, and the joins after.
size_t members_seen(const Recorder& r) {
  std::set<std::string> seen;
  for (const Event& e : r.events())
    if (e.name == "channel_user_list" || e.name == "channel_user_joined")
      seen.insert(e.s.begin(), e.s.end());
  return seen.size();
}

class CapiMany : public ::testing::TestWithParam<int> {};

TEST_P(CapiMany, AHundredClientsLogInJoinTalkAndStop) {
  const bool attached = GetParam() == ZELTOSDK_LOOP_ATTACHED;
  warm_up_libuv();
  DevServer server({"--quiet-messages"});
  ASSERT_TRUE(server.ok()) << server.output();
  std::unique_ptr<LoopThread> loop;
  if (attached) loop = std::make_unique<LoopThread>();
  const size_t fds0 = open_fds(), threads0 = thread_count();

  std::vector<std::unique_ptr<Recorder>> recs;
  std::vector<zeltosdk_client*> clients(kClients, nullptr);
  for (int i = 0; i < kClients; ++i) recs.push_back(std::make_unique<Recorder>());
  const auto create = [&] {
    for (int i = 0; i < kClients; ++i) {
      const zeltosdk_options o =
          options_for(server, GetParam(), attached ? loop->loop() : nullptr);
      const zeltosdk_callbacks cb = recs[i]->callbacks();
      clients[i] = zeltosdk_client_new(&o, &cb, recs[i].get());
    }
  };
  if (attached) {
    ASSERT_TRUE(loop->call(create, 20000));
  } else {
    create();
  }
  for (int i = 0; i < kClients; ++i) ASSERT_NE(clients[i], nullptr) << i;
  const auto name = [](int i) { return "user" + std::to_string(i); };
  const auto all = [&](const std::function<bool(const Recorder&)>& cond) {
    return wait_until(
        [&] {
          for (const auto& r : recs)
            if (!cond(*r)) return false;
          return true;
        },
        30000);
  };

  for (int i = 0; i < kClients; ++i) ASSERT_EQ(login(clients[i], "capi", name(i)), ZELTOSDK_OK);
  ASSERT_TRUE(all([](const Recorder& r) { return r.count("login_success") == 1; }));
  std::vector<uint32_t> uids;
  for (const auto& r : recs) uids.push_back(r->of("login_success")[0].n[0]);

  for (int i = 0; i < kClients; ++i) {
    const std::string room = "room" + std::to_string(i / kRoom);
    ASSERT_EQ(zeltosdk_channel_join(clients[i], room.data(), room.size()), ZELTOSDK_OK);
  }
  ASSERT_TRUE(all([](const Recorder& r) { return members_seen(r) == kRoom; }))
      << recs[0]->trace();

  for (int i = 0; i < kClients; ++i) {
    const std::string room = "room" + std::to_string(i / kRoom), text = "from " + name(i);
    const std::string to = name((i + 1) % kClients);
    ASSERT_EQ(zeltosdk_message_channel_send(clients[i], room.data(), room.size(), text.data(),
                                            text.size(), "c", 1),
              ZELTOSDK_OK);
    ASSERT_EQ(zeltosdk_message_instant_send(clients[i], to.data(), to.size(),
                                            uids[(i + 1) % kClients], text.data(), text.size(),
                                            "i", 1),
              ZELTOSDK_OK);
  }
  ASSERT_TRUE(all([](const Recorder& r) {
    return r.count("message_channel_receive") == kRoom - 1 &&
           r.count("message_instant_receive") == 1;
  })) << recs[0]->trace();
  for (int i = 0; i < kClients; ++i)
    EXPECT_EQ(recs[i]->of("message_instant_receive")[0].s[1],
              "from " + name((i + kClients - 1) % kClients));

  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(zeltosdk_client_stop(clients[i], 3000), ZELTOSDK_OK) << i;
    recs[i]->mark_stopped();
  }
  for (zeltosdk_client* c : clients) zeltosdk_client_free(c);
  for (const auto& r : recs) EXPECT_EQ(r->late.load(), 0);
  EXPECT_TRUE(wait_until([&] { return open_fds() == fds0 && thread_count() == threads0; }, 5000))
      << "fds " << fds0 << " -> " << open_fds() << ", threads " << threads0 << " -> "
      << thread_count() << "\nfds now: " << fd_list();
  if (attached) {
    EXPECT_EQ(recs[0]->threads().size(), 1u);
    EXPECT_EQ(loop->finish(5000), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CapiMany,
                         ::testing::Values(ZELTOSDK_LOOP_OWN_THREAD, ZELTOSDK_LOOP_ATTACHED),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string(i.param == ZELTOSDK_LOOP_ATTACHED ? "OneAttachedLoop"
                                                                                : "OwnThreads");
                         });

}  // namespace
}  // namespace capi_test
