// zelto-fuzz-seeds OUTDIR: writes starting inputs for every fuzz target into
// OUTDIR/<target>/, built with the library's own encoders so that each is a
// well-formed frame, answer or datagram. ./run fuzz-seeds minimises them into
// fuzz/corpus/.
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../tests/protocol/all_packets.h"
#include "protocol/frame.h"
#include "protocol/session_packets.h"
#include "protocol/zelto_sess_packet.h"
#include "report/report_datagram.h"
#include "report/rp_event.h"
#include "../tls_self_signed.h"

namespace {

// Root directory of the output. main sets it before the first seed function runs, since put builds
// every path from it.
std::string g_out;

// Writes one seed file and overwrites a file of the same name. mkdir makes a single level and its
// result is ignored, so many seeds can share one target directory, but g_out itself must exist
// already.
void put(const std::string& target, const std::string& name, const std::string& bytes) {
  const std::string dir = g_out + "/" + target;
  mkdir(dir.c_str(), 0755);
  // Binary mode and a std::string keep zero bytes and line ends exactly as given.
  std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
}

// Low byte first, as fuzz_session reads its lengths: 300 (0x012C) becomes 2C 01. Only the low 16
// bits are kept.
std::string u16le(size_t v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

namespace sess = zeltosessionsdk::protocol::zelto_session;

// One frame of every packet kind, with the strings and numbers a peer would fill in.
std::vector<std::pair<std::string, std::string>> frames() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& k : proto_test::all_packet_kinds()) {
    auto p = k.make();
    out.emplace_back(k.name, zeltosessionsdk::buildFrame(k.uri, *p));
  }
  // A chat message sealed inside a peer-to-peer envelope. It has to stay the last entry, because
  // session_seeds takes it with back().
  sess::PIMMessage im;
  im.source_uid = 7;
  im.source_cell = "peer";
  im.dest_uid = 1000;
  im.dest_cell = "me";
  im.messageID = "m1";
  im.data = "hello";
  im.seq = 1;
  sess::ZeltoSessPacket sealed;
  sealed.pack(sess::PIMMessage::uri, im);
  sess::PP2PMessage2 env;
  env.payload = sealed.bytes();
  out.emplace_back("PP2PMessage2_PIMMessage", zeltosessionsdk::buildFrame(sess::PP2PMessage2::uri, env));
  return out;
}

void protocol_seeds() {
  for (const auto& f : frames()) put("fuzz_protocol", f.first, f.second);
}

void framing_seeds() {
  std::string stream;
  // The frames follow each other with nothing between them, so the reader must find each boundary
  // from the frames' own headers.
  for (const auto& f : frames()) stream += f.second;
  // Byte 0: capacity (large), byte 1: chunking seed.
  put("fuzz_link_framing", "all_frames", std::string("\xfa\x01", 2) + stream);
  put("fuzz_link_framing", "small_buffer", std::string("\x10\x07", 2) + frames()[0].second);
  // The explicit length is needed here: without it the string would end at the first zero byte.
  put("fuzz_link_framing", "zero_length", std::string("\xfa\x00\x00\x00\x00\x00\x01\x02", 8));
}

void session_seeds() {
  for (uint8_t state = 0; state < 4; ++state) {
    // The state goes into bits 1-2 and bit 0 stays clear to select the list form: state 3 gives
    // 0x06.
    std::string list(1, static_cast<char>(state << 1));
    for (const auto& f : frames()) list += u16le(f.second.size()) + f.second;
    put("fuzz_session", "frames_state" + std::to_string(state), list);
  }
  const auto all = frames();
  const std::string& im_env = all.back().second;
  // Bit 0 set selects the nested form, with state 0. The count of 3 wraps a frame that is already
  // an envelope, so the message ends up four envelopes deep.
  std::string nested(1, '\x01');
  nested += u16le(3);
  nested += im_env;
  put("fuzz_session", "nested_im", nested);
}

void uid_answer_seeds() {
  const char* answers[] = {
      ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 34\r\n\r\n"
       "{\"uid\":12345,\"token\":\"abc\"}"),
      "HTTP/1.1 200 OK\r\n\r\n{\"uid\": 4294967295,\"token\":\"\"}",
      "HTTP/1.1 500 Internal Server Error\r\n\r\n{\"error\":\"no\"}",
      "{\"uid\":0,\"token\":\"x\"}",
      "acc\\\"ount\x01",
  };
  int i = 0;
  for (const char* a : answers) put("fuzz_link_uid_answer", "answer" + std::to_string(i++), a);
}

void buffer_seeds() {
  // Three steps of op, n, pos: append 16, append 32, then growBy 8. The model holds 48 bytes and
  // the peak is 56, which is 7 blocks.
  put("fuzz_protocol_buffer", "appends", std::string("\x00\x10\x00\x00\x20\x00\x03\x08\x00", 9));
  // Append 47, replace 5 at 3, resize to 64, then replace 47 at 159. That position is past the
  // end, so the bytes are appended and the size becomes 111, under the cap of 128.
  put("fuzz_protocol_buffer", "replace_resize",
      std::string("\x00\x2f\x00\x01\x05\x03\x02\x00\x40\x01\x2f\x9f", 12));
}

// Takes over the events and encodes them in order, with the same limits of 10 events and 1388
// payload bytes as the round-trip target.
std::string datagram(uint32_t batch, std::vector<std::unique_ptr<zelto_report::RPEvent>> evs) {
  zelto_report::EventQueue q;
  for (auto& e : evs) q.push_back(std::move(e));
  zelto_report::EncodedBatch b = zelto_report::encode_batch(q, 10, 1388);
  return zelto_report::build_datagram(batch, 77, b.payload);
}

void report_seeds() {
  std::vector<std::unique_ptr<zelto_report::RPEvent>> one;
  auto e = std::make_unique<zelto_report::RPEvent>();
  e->setNumber("lts", 1700000000).setText("_n", "u_login").setText("vid", "app7").setText("account", "amy").setNumber("uid", 9);
  one.push_back(std::move(e));
  put("fuzz_report_datagram", "one_event", datagram(1, std::move(one)));
  std::vector<std::unique_ptr<zelto_report::RPEvent>> many;
  for (int i = 0; i < 5; ++i) {
    auto ev = std::make_unique<zelto_report::RPEvent>();
    ev->setNumber("lts", 1700000000).setText("_n", "m_send").setNumber("seq", static_cast<uint32_t>(i)).setText("text", "x\xc3\xa9");
    many.push_back(std::move(ev));
  }
  put("fuzz_report_datagram", "five_events", datagram(2, std::move(many)));
  // Carries the same two numbers, 2 and 77, as the five-event datagram above.
  put("fuzz_report_datagram", "ack", zelto_report::build_ack(2, 77));
  // The round-trip target reads a script of bytes: a few plain ones.
  put("fuzz_report_roundtrip", "short", std::string("\x03" "abc\x02xy\x01z", 9));
  // 0x85 asks for 1 + 133 % 16 = 6 events; then 'k' (107) gives 107 % 12 = 11 keys, the first of
  // them 107 bytes long.
  put("fuzz_report_roundtrip", "long_text", std::string("\x85") + std::string(120, 'k'));
  // Each key with its text takes 13 bytes here, so the five pairs of the first event use up the
  // input.
  put("fuzz_report_roundtrip", "many", std::string(64, '\x05'));
}

// A real client hello (for the server side) and real server flights of
// TLS 1.3 and 1.2 (for the client side), cut into the target's pieces.
void tls_seeds() {
  auto server_ctx = zelto_fuzz::self_signed_server_context();
  for (uint32_t version : {13u, 12u}) {
    zelto::TlsSettings s;
    s.enabled = true;
    std::string error;
    auto client_ctx = mynet::TlsContext::client(s, &error);
    if (!client_ctx || !server_ctx) return;
    // Capping the client is enough to get a TLS 1.2 flight, as the server has to settle on a
    // version both sides offer.
    if (version == 12) SSL_CTX_set_max_proto_version(client_ctx->native(), TLS1_2_VERSION);
    mynet::TlsSession client(client_ctx, "localhost");
    mynet::TlsSession server(server_ctx, "");
    client.start();
    const std::string hello = client.take_wire();
    server.feed(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
    const std::string v = std::to_string(version);
    put("fuzz_tls_handshake", "client_hello" + v, zelto_fuzz::as_pieces(hello));
    // The flight is never fed back to the client, so this seed holds just the server's first
    // answer.
    put("fuzz_tls_handshake", "server_flight" + v, zelto_fuzz::as_pieces(server.take_wire()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  g_out = argv[1];
  // Needed before the first put, which can create only the level below this one.
  mkdir(g_out.c_str(), 0755);
  protocol_seeds();
  framing_seeds();
  session_seeds();
  uid_answer_seeds();
  buffer_seeds();
  report_seeds();
  tls_seeds();
  return 0;
}
