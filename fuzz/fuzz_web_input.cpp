// libFuzzer: whatever a browser or a client sends the web view must neither
// crash it nor make JSON it cannot print: request heads, and frame bodies
// turned into events.
#include <cstddef>
#include <cstdint>
#include <string>

#include "devserver/monitor/http_server.h"
#include "devserver/monitor/monitor_event.h"
#include "protocol/link_packets.h"
#include "protocol/session_packets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  zelto_monitor::HttpRequest req;
  std::string why;
  const int status = zelto_monitor::parse_request_head(bytes, 2048, &req, &why);
  if (status == 0 && ("/" + req.path + "/").find("/../") != std::string::npos)
    __builtin_trap();  // a path that steps out was accepted
  if (size < 4) return 0;
  namespace sess = zeltosessionsdk::protocol::zelto_session;
  namespace wire = zeltosessionsdk;
  static const uint32_t uris[] = {
      wire::PPlus::uri,           wire::PUserLogin::uri,         wire::PUserLogout::uri,
      wire::PUserJoinMediaGroup::uri, wire::PUserLeaveMediaGroup::uri, sess::PChanMessage::uri,
      sess::PP2PMessage2::uri,    wire::PUserSvrMsg::uri,        wire::PUserAppRouteMsg::uri,
      sess::PPushMessage::uri,    0x00770083};
  zelto_linkserver::Connection c;
  c.id = 1;
  c.account = bytes.substr(0, size % 7);
  zelto_linkserver::Frame f;
  f.uri = uris[data[0] % (sizeof(uris) / sizeof(uris[0]))];
  f.bytes = std::string(10, '\0') + bytes.substr(1);
  f.len = static_cast<uint32_t>(f.bytes.size());
  const auto e = zelto_monitor::event_of_frame(c, f, [](uint32_t uid) {
    return uid % 2 ? std::string("peer\xff") : std::string();
  });
  (void)zelto_monitor::dump(zelto_monitor::to_json(e));
  return 0;
}
