// The feature tests' world: servers with channel features on, engines and their log.
#include "feature_world.h"

#include <cstdint>

#include "protocol/channel_gid.h"

namespace zelto_test {

FeatureTest::FeatureTest() : features(zelto_linkserver::register_channel_features(world.link)) {}

FeatureTest::~FeatureTest() = default;

Client& FeatureTest::login(const std::string& account) { return login(account, settings()); }

Client& FeatureTest::login(const std::string& account, const zelto::Settings& s) {
  Client& c = world.add_client(s);
  // A failed login is recorded but does not stop the test; the failure text carries the callback
  // trace, and the client is handed back either way.
  EXPECT_TRUE(world.login(c, kVid, account)) << account << ": " << c.cb.trace();
  return c;
}

zelto_linkserver::ConnId FeatureTest::conn_of(const std::string& account) {
  zelto_linkserver::Connection* c = world.link.find_by_account(account);
  // 0 means no connection, and deliver and deliver_p2p check for it before they send.
  return c ? c->id : 0;
}

uint32_t FeatureTest::gid(const std::string& channel) const {
  return zeltosessionsdk::channel_gid(kVid, channel);
}

sess::PIMMessage FeatureTest::im_packet(uint32_t from_uid, const std::string& from,
                                        const std::string& id, const std::string& data,
                                        const std::string& to, uint32_t to_uid) {
  sess::PIMMessage m;
  m.source_uid = from_uid;
  m.source_cell = from;
  m.dest_uid = to_uid;
  m.dest_cell = to;
  m.messageID = id;
  // Every message built here has seq 1, so tests have to tell messages apart by messageID.
  m.seq = 1;
  m.data = data;
  return m;
}

size_t FeatureTest::p2p_count(uint32_t inner_uri) const {
  size_t n = 0;
  // Counts envelopes from every connection; one whose payload has no readable frame header is
  // skipped.
  for (const auto& env : sent<sess::PP2PMessage2>(sess::PP2PMessage2::uri)) {
    zeltosessionsdk::FrameHeader h;
    if (zeltosessionsdk::readFrameHeader(env.p.payload, h) && h.uri == inner_uri) ++n;
  }
  return n;
}

size_t FeatureTest::log_index(const std::string& needle) const {
  const std::vector<std::string> lines = log.lines();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) return i;
  // As the largest index, a missing line sorts after every found one, so a check that it comes
  // before another line fails.
  return SIZE_MAX;
}

void FeatureTest::deliver(const std::string& account, uint32_t uri,
                          const zeltosessionsdk::sox::Marshallable& packet, uint16_t res) {
  const zelto_linkserver::ConnId id = conn_of(account);
  // A fatal assertion leaves this function but not the test that called it, which goes on without
  // the packet.
  ASSERT_NE(id, 0u) << account << " has no connection";
  ASSERT_TRUE(world.link.send_packet(id, uri, packet, res));
}

void FeatureTest::deliver_p2p(const std::string& account, uint32_t inner_uri,
                              const zeltosessionsdk::sox::Marshallable& packet) {
  const zelto_linkserver::ConnId id = conn_of(account);
  ASSERT_NE(id, 0u) << account << " has no connection";
  // Two layers: the packet becomes a whole frame under inner_uri, and that frame becomes the
  // payload of the envelope.
  ASSERT_TRUE(world.link.send_raw(id, envelope_frame(zeltosessionsdk::buildFrame(inner_uri, packet))));
}

}  // namespace zelto_test
