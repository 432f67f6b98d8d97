// The server-side TLS codec of a development service's connections: decrypts reads,
// encrypts writes, and holds what was written before the handshake finished.
#include "common/tls_connection.h"

#include <cstdint>
#include <utility>

namespace zelto_tools {

namespace {

class TlsServerCodec final : public ConnectionCodec {
 public:
  TlsServerCodec(const std::shared_ptr<mynet::TlsContext>& context,
                 std::shared_ptr<const TlsNoticeFn> notice)
      : tls_(context, std::string()), notice_(std::move(notice)) {}

  bool decode(const char* data, size_t n, std::string* plain, std::string* wire) override {
    const bool was_done = tls_.handshake_done();
    const bool ok = tls_.feed(reinterpret_cast<const uint8_t*>(data), n);
    tls_.take_plain_into(plain);
    if (ok && !was_done && tls_.handshake_done() && !held_.empty()) {
      // What the service wrote before the handshake finished goes out now.
      std::string held;
      held.swap(held_);
      if (!tls_.write(reinterpret_cast<const uint8_t*>(held.data()), held.size())) {
        fail("write");
        tls_.take_wire_into(wire);
        return false;
      }
    }
    // An alert goes out too: it tells the client why.
    tls_.take_wire_into(wire);
    if (!ok) {
      fail("handshake");
      return false;
    }
    return !tls_.peer_closed();
  }

  bool encode(const char* data, size_t n, std::string* wire) override {
    if (tls_.failed()) return false;
    if (!tls_.handshake_done()) {
      held_.append(data, n);
      return true;
    }
    const bool ok = tls_.write(reinterpret_cast<const uint8_t*>(data), n);
    tls_.take_wire_into(wire);
    if (!ok) fail("write");
    return ok;
  }

  void finish(std::string* wire) override {
    tls_.shutdown();
    tls_.take_wire_into(wire);
  }

 private:
  void fail(const char* step) {
    if (*notice_) (*notice_)(std::string("tls      ") + step + " failed: " + tls_.failure_text());
  }

  mynet::TlsSession tls_;
  std::shared_ptr<const TlsNoticeFn> notice_;
  std::string held_;  // written before the handshake finished
};

}  // namespace

CodecFactory tls_server_codecs(std::shared_ptr<mynet::TlsContext> context, TlsNoticeFn notice) {
  auto shared = std::make_shared<const TlsNoticeFn>(std::move(notice));
  return [context = std::move(context), shared]() -> std::unique_ptr<ConnectionCodec> {
    return std::make_unique<TlsServerCodec>(context, shared);
  };
}

}  // namespace zelto_tools
