// TLS on a TCP stream: the codec that runs a TlsSession under the stream.
#include "mynetlib/tls_stream.h"

#include <utility>

namespace mynet {

namespace {

// Each call into the session may leave bytes owed to the peer, whatever it returns, so start(),
// encode() and decode() append take_wire() to *wire even when they report false.
class TlsCodec : public StreamCodec {
 public:
  TlsCodec(std::shared_ptr<TlsContext> context, const std::string& server_name)
      : session_(std::move(context), server_name) {}

  bool start(std::string* wire) override {
    const bool ok = session_.start();
    *wire += session_.take_wire();
    return ok;
  }
  bool ready() const override { return session_.handshake_done() && !session_.failed(); }
  bool encode(const uint8_t* data, size_t size, std::string* wire) override {
    const bool ok = session_.write(data, size);
    *wire += session_.take_wire();
    return ok;
  }
  bool decode(const uint8_t* data, size_t size, std::string* plain, std::string* wire) override {
    const bool ok = session_.feed(data, size);
    *plain += session_.take_plain();
    // An alert goes out too: it tells the server why.
    *wire += session_.take_wire();
    // False ends the stream on an orderly close as well as on a failure. *plain may still hold
    // data that arrived before the end, so it must be used before acting on the result.
    return ok && !session_.peer_closed();
  }
  int32_t failure_code() const override {
    // The stream can end without the session having failed, for instance when the connection drops
    // in mid-handshake. The fallback still gives a code that is_tls_failure() accepts, where
    // kTlsOk would look like success.
    return session_.failed() ? session_.failure() : kTlsHandshakeFailed;
  }
  std::string failure_text() const override {
    // The order matters: a recorded failure is the most exact reason, then the peer's
    // close_notify, and only then a guess from how far the handshake got.
    if (session_.failed()) return session_.failure_text();
    if (session_.peer_closed()) return "peer closed the TLS session";
    return session_.handshake_done() ? "connection closed"
                                     : "connection closed or timed out during the TLS handshake";
  }

 private:
  TlsSession session_;
};

// Fails at once: used when the context could not be made.
class FailedCodec : public StreamCodec {
 public:
  explicit FailedCodec(std::string why) : why_(std::move(why)) {}
  // Returns false with no wire bytes, so nothing is sent to the peer in clear or otherwise.
  bool start(std::string*) override { return false; }
  bool ready() const override { return false; }
  bool encode(const uint8_t*, size_t, std::string*) override { return false; }
  bool decode(const uint8_t*, size_t, std::string*, std::string*) override { return false; }
  int32_t failure_code() const override { return kTlsHandshakeFailed; }
  std::string failure_text() const override { return "TLS set-up failed: " + why_; }

 private:
  std::string why_;
};

}  // namespace

std::unique_ptr<StreamCodec> make_tls_codec(std::shared_ptr<TlsContext> context,
                                            const std::string& server_name) {
  return std::make_unique<TlsCodec>(std::move(context), server_name);
}

StreamCodecFactory tls_codec_factory(std::shared_ptr<TlsContext> context, std::string server_name,
                                     std::string setup_error) {
  return [context = std::move(context), name = std::move(server_name),
          why = std::move(setup_error)](NetworkTcpClient* client) -> std::unique_ptr<StreamCodec> {
    if (!context) return std::make_unique<FailedCodec>(why);
    // The context is copied, not moved, because the factory may be called for many connections
    // that share it. The host is read at call time: with an empty name and a client dialling
    // "example.com", that host becomes the name to check.
    return make_tls_codec(context, name.empty() ? client->host() : name);
  };
}

}  // namespace mynet
