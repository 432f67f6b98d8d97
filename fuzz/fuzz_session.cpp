// Feeds arbitrary frames to the inbound dispatch of a session engine, logged
// in or still logging in.
//
// Input: the first byte selects the form and the state.
//   bit 0 clear: the rest is a list of frames, each preceded by its u16 length
//         (little-endian); each is handed to on_recv_data in turn.
//   bit 0 set: bytes 1-2 give a nesting count (up to 2047); the rest is one
//         frame that is wrapped that many times in PP2PMessage2 envelopes (as
//         long as the payload fits a wire string) and handed over once.
//   bits 1-2: the state the engine is put into first: 0 logged in, 1 waiting
//         for the login answer, 2 resolving the account, 3 closed.
// There is no link, so everything the engine sends is dropped by the connector.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config/zelto_settings.h"
#include "log/zelto_log.h"
#include "protocol/frame.h"
#include "protocol/session_packets.h"
#include "sdk2/zeltosdk/log_to_callback.h"
#include "session/interface_linkd.h"


namespace {

// Logged in as "me" (uid 1000) of "app", or in one of the states of a login.
void enter(InterfaceLinkD& e, uint32_t which) {
  static const uint32_t states[] = {InterfaceLinkD::kLogined, InterfaceLinkD::kConnected,
                                    InterfaceLinkD::kChecking, InterfaceLinkD::kClosed};
  e.force_loginedForTest("app", "me", 1000);
  if (states[which & 3] != InterfaceLinkD::kLogined) e.force_stateForTest(states[which & 3]);
}

// Forgets what peers taught the engine: the tables only grow with new keys,
// and growth within an input would send libFuzzer hunting for leaks.
void forget(InterfaceLinkD& e) {
  e.invitations().resetForTest();
  e.mutable_uid_cacheForTest().clear();
  e.channels().resetForTest();
  e.messaging().resetForTest();
}

// Touches every argument, so that bad pointers or lengths show up.
class Sink : public zelto_sdk::ICallBack {
 public:
  void onChannelUserList(uint32_t n, char** accounts, uint32_t* uids) override {
    for (uint32_t i = 0; i < n; ++i) sum_ += std::string(accounts[i]).size() + uids[i];
  }
  void onMessageInstantReceive(std::string a, uint32_t uid, std::string msg) override {
    sum_ += a.size() + uid + msg.size();
  }
  void onMessageChannelReceive(std::string ch, std::string a, uint32_t uid,
                               std::string msg) override {
    sum_ += ch.size() + a.size() + uid + msg.size();
  }
  void onMessageAppReceived(std::string msg) override { sum_ += msg.size(); }
  size_t sum_ = 0;
};

zelto::Settings fuzz_settings() {
  zelto::Settings s = zelto::Settings::defaults();
  s.linkd_host = "127.0.0.1";
  s.account_host = "127.0.0.1";
  s.report_host = "127.0.0.1";
  return s;
}

Sink g_sink;
std::unique_ptr<InterfaceLinkD> g_engine;
size_t g_inputs = 0;

// The engine's tables only grow with what peers send; start afresh now and then.
InterfaceLinkD& engine() {
  if (!g_engine || ++g_inputs % 20000 == 0) {
    g_engine.reset();
    g_engine = std::make_unique<InterfaceLinkD>(&g_sink, fuzz_settings());
  }
  return *g_engine;
}

// Writes v little-endian at p and returns the position after it.
char* put(char* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) *p++ = static_cast<char>((v >> (8 * i)) & 0xFF);
  return p;
}
char* put_str(char* p, const char* s, uint32_t n) {
  p = put(p, n, 2);
  for (uint32_t i = 0; i < n; ++i) *p++ = s[i];
  return p;
}

// Header and fields a PP2PMessage2 frame puts in front of its payload:
// vid "app", from_uid, "peer", to_uid, "me", seq, messageID "", payloadLen,
// then the payload's own u16 length.
constexpr size_t kPrefix = 10 + (2 + 3) + 4 + (2 + 4) + 4 + (2 + 2) + 4 + 2 + 2 + 2;

// inner wrapped depth times (fewer when the payload would outgrow a wire
// string), written in one pass.
std::string nest(const std::string& inner, uint32_t depth) {
  uint32_t levels = 0;
  while (levels < depth && inner.size() + kPrefix * levels <= 65535) ++levels;
  std::string out(inner.size() + kPrefix * levels, '\0');
  char* p = &out[0];
  for (uint32_t i = levels; i-- > 0;) {  // outermost first
    const uint32_t payload = static_cast<uint32_t>(inner.size() + kPrefix * i);
    p = put(p, static_cast<uint32_t>(kPrefix + payload), 4);
    p = put(p, zeltosessionsdk::protocol::zelto_session::PP2PMessage2::uri, 4);
    p = put(p, 200, 2);
    p = put_str(p, "app", 3);
    p = put(p, i, 4);
    p = put_str(p, "peer", 4);
    p = put(p, 1000, 4);
    p = put_str(p, "me", 2);
    p = put(p, 0, 4);
    p = put_str(p, "", 0);
    p = put(p, payload, 2);
    p = put(p, payload, 2);
  }
  for (char ch : inner) *p++ = ch;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelto_sdk::set_log_callback(nullptr);
  zelto_log::set_nolog(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  InterfaceLinkD& e = engine();
  enter(e, data[0] >> 1);
  const char* p = reinterpret_cast<const char*>(data);

  if ((data[0] & 1) == 0) {
    size_t off = 1;
    while (off + 2 <= size) {
      size_t len = static_cast<size_t>(data[off]) | static_cast<size_t>(data[off + 1]) << 8;
      off += 2;
      if (len > size - off) len = size - off;
      e.on_recv_data(std::string(p + off, len));
      off += len;
    }
    forget(e);
    return 0;
  }

  if (size >= 3) {
    uint32_t depth =
        (static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8) & 0x7FF;
    e.on_recv_data(nest(std::string(p + 3, size - 3), depth));
  }
  forget(e);
  return 0;
}
