// Fixture of the end-to-end feature tests: the session test world (link
// server, account service and report server on loopback, shrunken time
// constants) with the link server's channel features switched on, a log
// capture, and helpers to log clients in, look at what the server received
// and hand packets to a client. Test thread only (it is the loop thread).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "linkserver/channel_features.h"
#include "protocol/frame.h"
#include "protocol/session_packets.h"
#include "session/interface_linkd.h"
#include "testsupport/session_world.h"
#include "testsupport/loop_harness.h"

namespace zelto_test {

namespace sess = zeltosessionsdk::protocol::zelto_session;

// A packet the server received, decoded, with the connection it came from.
template <typename Packet>
struct Got {
  zelto_linkserver::ConnId conn = 0;
  uint16_t res = 0;
  Packet p;
};

class FeatureTest : public ::testing::Test {
 protected:
  static constexpr const char* kVid = "app7";

  FeatureTest();
  ~FeatureTest() override;

  // A new engine with its own recorder, logged in as account (fails the test otherwise).
  Client& login(const std::string& account);
  Client& login(const std::string& account, const zelto::Settings& settings);
  zelto::Settings settings() const { return world.settings(); }

  uint32_t uid_of(const std::string& account) { return world.uid_of(kVid, account); }
  // The server-side connection of a logged-in account (0 when none).
  zelto_linkserver::ConnId conn_of(const std::string& account);
  uint32_t gid(const std::string& channel) const;

  // Every frame of uri the server received, decoded (from one connection when conn != 0).
  template <typename Packet>
  std::vector<Got<Packet>> sent(uint32_t uri, zelto_linkserver::ConnId conn = 0) const {
    std::vector<Got<Packet>> out;
    for (const auto& r : world.link.received(uri)) {
      if (conn != 0 && r.conn != conn) continue;
      Got<Packet> g;
      g.conn = r.conn;
      g.res = r.frame.res;
      r.frame.decode(g.p);
      out.push_back(std::move(g));
    }
    return out;
  }
  // The envelopes the server received, with their inner frame decoded as
  // Packet when its uri is inner_uri.
  template <typename Packet>
  std::vector<Got<Packet>> sent_p2p(uint32_t inner_uri, zelto_linkserver::ConnId conn = 0) const {
    std::vector<Got<Packet>> out;
    for (const auto& env : sent<sess::PP2PMessage2>(sess::PP2PMessage2::uri, conn)) {
      zeltosessionsdk::FrameHeader h;
      if (!zeltosessionsdk::readFrameHeader(env.p.payload, h) || h.uri != inner_uri) continue;
      Got<Packet> g;
      g.conn = env.conn;
      g.res = h.res;
      zeltosessionsdk::sox::Unpack body = zeltosessionsdk::frameBody(env.p.payload);
      g.p.unmarshal(body);
      out.push_back(std::move(g));
    }
    return out;
  }
  size_t p2p_count(uint32_t inner_uri) const;
  // Position of the first captured log line containing needle (SIZE_MAX when none).
  size_t log_index(const std::string& needle) const;

  // The server sends packet to the account's connection.
  void deliver(const std::string& account, uint32_t uri,
               const zeltosessionsdk::sox::Marshallable& packet, uint16_t res = 200);
  // The server sends packet, sealed under inner_uri, in an envelope to the account.
  void deliver_p2p(const std::string& account, uint32_t inner_uri,
                   const zeltosessionsdk::sox::Marshallable& packet);

  // An invitation-layout packet as a peer sends it.
  template <typename Packet>
  static Packet invite_packet(uint32_t from_uid, const std::string& from, const std::string& channel,
                              uint32_t seq, const std::string& to = "bob", uint32_t to_uid = 0) {
    Packet p;
    p.source_uid = from_uid;
    p.source_cell = from;
    p.dest_uid = to_uid;
    p.dest_cell = to;
    p.channelName = channel;
    p.seq = seq;
    return p;
  }
  // An instant message as a peer sends it.
  static sess::PIMMessage im_packet(uint32_t from_uid, const std::string& from,
                                    const std::string& id, const std::string& data,
                                    const std::string& to = "bob", uint32_t to_uid = 1);

  bool wait(const std::function<bool()>& cond, uint32_t timeout_ms = 3000) {
    return run_until(cond, timeout_ms);
  }
  // Lets in-flight frames arrive (for checking that something did not happen).
  void settle(uint32_t ms = 150) { run_for(ms); }

  World world;
  std::shared_ptr<zelto_linkserver::ChannelFeatures> features;
  LogCapture log;
};

}  // namespace zelto_test
