// Bytes from a hostile peer into both sides of the TLS engine, cut where the
// input says: a client that has sent its hello, and a server waiting for one.
// Neither may crash, hang or hand out plaintext before its handshake is done,
// and a failed session must stay failed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "mynetlib/tls_session.h"
#include "tls_self_signed.h"

namespace {

std::shared_ptr<mynet::TlsContext> g_client;
std::shared_ptr<mynet::TlsContext> g_server;

void drive(mynet::TlsSession& s, const uint8_t* data, size_t size) {
  // The first byte of each piece gives the length of the next one.
  size_t at = 0;
  while (at < size) {
    const size_t n = 1 + data[at] % 64u;
    ++at;
    const size_t take = n < size - at ? n : size - at;
    const bool was_failed = s.failed();
    const bool ok = s.feed(data + at, take);
    if (was_failed && ok) std::abort();  // failed is for good
    if (!s.handshake_done() && !s.take_plain().empty()) std::abort();
    s.take_wire();
    at += take;
  }
  if (!s.handshake_done()) {
    static const uint8_t kToken[] = "token";
    if (s.write(kToken, sizeof(kToken))) std::abort();  // nothing before the handshake
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelto::TlsSettings s;
  s.enabled = true;
  std::string error;
  g_client = mynet::TlsContext::client(s, &error);
  g_server = zelto_fuzz::self_signed_server_context();
  return g_client && g_server ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    mynet::TlsSession client(g_client, "localhost");
    client.start();
    client.take_wire();
    drive(client, data, size);
  }
  {
    mynet::TlsSession server(g_server, "");
    drive(server, data, size);
  }
  return 0;
}
