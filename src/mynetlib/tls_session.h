// TLS as a state machine over bytes (OpenSSL over memory BIOs): wire bytes
// go in with feed(), the caller's bytes with write(); what is owed to the
// peer and what the peer sent come out with take_wire() and take_plain().
// No socket, no clock, no thread of its own: the loop drives it, tests and
// fuzzers feed it what they like. One object per connection, one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config/zelto_settings.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace mynet {

// Why a TLS connection failed. Positive, so that they never meet libuv's
// (negative) codes where a connect failure carries one or the other.
enum TlsFailure : int32_t {
  kTlsOk = 0,
  kTlsHandshakeFailed = 1,  // no TLS peer, a protocol error, or the set-up failed
  kTlsUntrusted = 2,        // the chain does not lead to a trusted root
  kTlsNameMismatch = 3,     // the certificate does not name the server
  kTlsExpired = 4,          // a certificate is expired or not yet valid
};
inline bool is_tls_failure(int32_t code) { return code >= kTlsHandshakeFailed && code <= kTlsExpired; }
const char* tls_failure_name(int32_t code);

// Certificates, keys and protocol bounds shared by the connections of one
// kind. Immutable once made; any thread may hold it.
class TlsContext {
 public:
  // A client context from settings; null with *error set when a file does not load.
  static std::shared_ptr<TlsContext> client(const zelto::TlsSettings& settings,
                                            std::string* error);
  // A server context presenting cert_file (PEM chain) with key_file.
  static std::shared_ptr<TlsContext> server(const std::string& cert_file,
                                            const std::string& key_file, std::string* error);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  bool is_server() const { return server_; }
  bool verify_name() const { return verify_name_; }
  SSL_CTX* native() const { return ctx_; }

 private:
  TlsContext(SSL_CTX* ctx, bool server, bool verify_name)
      : ctx_(ctx), server_(server), verify_name_(verify_name) {}
  SSL_CTX* ctx_;
  bool server_;
  bool verify_name_;
};

class TlsSession {
 public:
  // server_name: checked against the peer's certificate (client contexts
  // with verify_name) and sent as SNI unless it is an IP address; ignored
  // by servers.
  TlsSession(std::shared_ptr<TlsContext> context, const std::string& server_name);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // A client's first flight (take_wire then holds its hello); a server
  // waits for the peer's. Once; false when it failed.
  bool start();
  // Wire bytes from the peer, in any cuts. Advances the handshake, then
  // decrypts what it can. False once the session has failed (failure()).
  bool feed(const uint8_t* data, size_t size);
  // The caller's bytes, after the handshake only (false before it, or once
  // failed): they come out of take_wire as records.
  bool write(const uint8_t* data, size_t size);
  // Sends close_notify; nothing more is written.
  void shutdown();

  // Bytes to send to the peer, and bytes the peer sent: each call takes all.
  std::string take_wire();
  std::string take_plain();
  // The same, appended to *out: no string of their own per call.
  void take_wire_into(std::string* out);
  void take_plain_into(std::string* out);
  bool wire_pending() const;

  bool handshake_done() const { return done_; }
  bool failed() const { return failure_ != kTlsOk; }
  bool peer_closed() const { return peer_closed_; }  // close_notify seen
  int32_t failure() const { return failure_; }
  const std::string& failure_text() const { return failure_text_; }
  // After the handshake: "TLSv1.3" and the like.
  std::string protocol() const;

 private:
  bool advance();
  bool read_records();
  void fail(int32_t code, std::string text);
  void fail_from_ssl(int ret, const char* step);

  std::shared_ptr<TlsContext> context_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  bool started_ = false;
  bool done_ = false;
  bool peer_closed_ = false;
  int32_t failure_ = kTlsOk;
  std::string failure_text_;
  std::string plain_;
};

}  // namespace mynet
