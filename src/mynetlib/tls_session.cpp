// The TLS engine over memory BIOs: handshake, records and certificate checks.
#include "mynetlib/tls_session.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <utility>

namespace mynet {

namespace {

// OpenSSL's error queue is per thread: what one session left there must not
// be read as another's reason.
std::string take_ssl_errors() {
  std::string text;
  unsigned long e;
  // Each ERR_get_error call removes the oldest entry, so the queue is empty once the loop ends.
  // Several entries are joined oldest first, with "; " between them.
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

bool is_ip_text(const std::string& name) {
  unsigned char bytes[16];
  // Sixteen bytes hold either result: an IPv6 address fills them, an IPv4 one uses four.
  return inet_pton(AF_INET, name.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

std::string strip(const std::string& name) {
  // inet_pton rejects the brackets of a URL-style literal: "[::1]" has five characters, and
  // substr(1, 3) leaves "::1". A bare "[]" is returned unchanged.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    return name.substr(1, name.size() - 2);
  return name;
}

void set_min_version(SSL_CTX* ctx, uint32_t min_version) {
  // Any value below 13, zero included, means a floor of TLS 1.2; 13 and above mean TLS 1.3.
  // Nothing here can go lower than 1.2.
  SSL_CTX_set_min_proto_version(ctx, min_version >= 13 ? TLS1_3_VERSION : TLS1_2_VERSION);
}

}  // namespace

const char* tls_failure_name(int32_t code) {
  switch (code) {
    case kTlsOk: return "ok";
    case kTlsHandshakeFailed: return "TLS handshake failed";
    case kTlsUntrusted: return "TLS certificate not trusted";
    case kTlsNameMismatch: return "TLS certificate does not name the server";
    case kTlsExpired: return "TLS certificate expired or not yet valid";
    default: return "not a TLS failure";
  }
}

// ---- context ----------------------------------------------------------------

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

std::shared_ptr<TlsContext> TlsContext::client(const zelto::TlsSettings& s, std::string* error) {
  // Starts from an empty queue, so that the text in *error describes this set-up alone.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    *error = "SSL_CTX_new: " + take_ssl_errors();
    return nullptr;
  }
  set_min_version(ctx, s.min_version);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int ok = 1;
  // With neither a file nor a directory given, the default CA locations of the OpenSSL build are
  // used; otherwise only the given ones are. An empty one of the two must be passed as null, which
  // OpenSSL takes as "not given".
  if (s.ca_file.empty() && s.ca_dir.empty()) {
    ok = SSL_CTX_set_default_verify_paths(ctx);
  } else {
    ok = SSL_CTX_load_verify_locations(ctx, s.ca_file.empty() ? nullptr : s.ca_file.c_str(),
                                       s.ca_dir.empty() ? nullptr : s.ca_dir.c_str());
  }
  if (ok != 1) {
    *error = "CA \"" + s.ca_file + s.ca_dir + "\": " + take_ssl_errors();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // Either path alone is enough to enter here, so a half-filled pair ends in an error instead of a
  // client that silently presents no certificate. The certificate loads first, then the key, and
  // the last check confirms that they belong together.
  if (!s.cert_file.empty() || !s.key_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, s.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, s.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      *error = "client certificate \"" + s.cert_file + "\" / key \"" + s.key_file +
               "\": " + take_ssl_errors();
      SSL_CTX_free(ctx);
      return nullptr;
    }
  }
  // The constructor is private, so std::make_shared cannot reach it. From here on the TlsContext
  // owns ctx; the earlier returns have to free it themselves.
  return std::shared_ptr<TlsContext>(new TlsContext(ctx, false, s.verify_name));
}

std::shared_ptr<TlsContext> TlsContext::server(const std::string& cert_file,
                                               const std::string& key_file, std::string* error) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    *error = "SSL_CTX_new: " + take_ssl_errors();
    return nullptr;
  }
  set_min_version(ctx, 12);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    *error = "certificate \"" + cert_file + "\" / key \"" + key_file + "\": " + take_ssl_errors();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // No verify mode is set, so a server asks its clients for no certificate, and the name check is
  // off.
  return std::shared_ptr<TlsContext>(new TlsContext(ctx, true, false));
}

// ---- session ----------------------------------------------------------------

TlsSession::TlsSession(std::shared_ptr<TlsContext> context, const std::string& server_name)
    : context_(std::move(context)) {
  ERR_clear_error();
  // A null context leaves ssl_ null and the session failed from birth; start(), feed() and write()
  // then return false before they touch ssl_.
  ssl_ = context_ ? SSL_new(context_->native()) : nullptr;
  if (!ssl_) {
    fail(kTlsHandshakeFailed, "SSL_new: " + take_ssl_errors());
    return;
  }
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (!in_ || !out_) {
    // Until SSL_set_bio hands them over, the BIOs must be freed here. BIO_free accepts null, so it
    // does not matter which of the two is missing. Both members are reset because take_wire() and
    // wire_pending() test out_.
    BIO_free(in_);
    BIO_free(out_);
    in_ = out_ = nullptr;
    fail(kTlsHandshakeFailed, "BIO_new failed");
    return;
  }
  // An empty read BIO means "wait for more", not end of stream.
  BIO_set_mem_eof_return(in_, -1);
  SSL_set_bio(ssl_, in_, out_);
  if (context_->is_server()) {
    SSL_set_accept_state(ssl_);
    return;
  }
  SSL_set_connect_state(ssl_);
  // The brackets must go before the address test, or "[::1]" would be taken for a host name and
  // sent as SNI.
  const std::string name = strip(server_name);
  const bool ip = is_ip_text(name);
  if (!name.empty() && !ip) SSL_set_tlsext_host_name(ssl_, name.c_str());
  if (context_->verify_name()) {
    // The parameters stay owned by ssl_. OpenSSL compares the name while it verifies the chain, so
    // a mismatch stops the handshake and shows up in fail_from_ssl() as a verify result.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    // With no name to check, nothing can match: that is a mismatch, not a pass.
    const int set = name.empty() ? 0
                    : ip         ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                 : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    if (set != 1) fail(kTlsNameMismatch, "server name \"" + name + "\" cannot be checked");
  }
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

void TlsSession::fail(int32_t code, std::string text) {
  // The first failure is kept: later errors are usually consequences of it and would hide the
  // cause.
  if (failure_ != kTlsOk) return;
  failure_ = code;
  failure_text_ = std::move(text);
}

void TlsSession::fail_from_ssl(int ret, const char* step) {
  // SSL_get_error also looks at the error queue, so it has to run before take_ssl_errors() empties
  // it.
  const int err = SSL_get_error(ssl_, ret);
  std::string detail = take_ssl_errors();
  if (detail.empty()) detail = err == SSL_ERROR_SYSCALL ? "unexpected end of stream" : "error";
  const std::string text = std::string(step) + ": " + detail;
  // A verify result explains the error only while a client is still in its handshake; later errors
  // are reported as plain protocol failures.
  if (!done_ && !context_->is_server()) {
    const long v = SSL_get_verify_result(ssl_);
    // The result is also X509_V_OK when no certificate ever arrived, for example from a peer that
    // does not speak TLS. That case falls through to kTlsHandshakeFailed.
    if (v != X509_V_OK) {
      const std::string why = std::string(X509_verify_cert_error_string(v)) + " (" + text + ")";
      switch (v) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
        case X509_V_ERR_EMAIL_MISMATCH: fail(kTlsNameMismatch, why); return;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID: fail(kTlsExpired, why); return;
        default: fail(kTlsUntrusted, why); return;
      }
    }
  }
  fail(kTlsHandshakeFailed, text);
}

bool TlsSession::start() {
  if (failed()) return false;
  if (started_) return true;
  started_ = true;
  return advance();
}

bool TlsSession::advance() {
  if (failed()) return false;
  // Skipped once the handshake is complete; later calls go straight to the records.
  if (!done_) {
    ERR_clear_error();
    const int ret = SSL_do_handshake(ssl_);
    if (ret != 1) {
      const int err = SSL_get_error(ssl_, ret);
      // With memory BIOs this means the input ran out, not that anything failed. A client's first
      // call ends here, its hello waiting in out_ for take_wire().
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
      fail_from_ssl(ret, "handshake");
      return false;
    }
    done_ = true;
  }
  // The bytes that finish the handshake may be followed by application data in the same feed(), so
  // reading goes on at once instead of waiting for the next one.
  return read_records();
}

bool TlsSession::read_records() {
  char buf[16384];
  for (;;) {
    ERR_clear_error();
    // Reads until in_ holds no complete record, since no later event would announce what was left
    // behind. 16384 bytes is the largest plaintext a TLS record may carry.
    const int n = SSL_read(ssl_, buf, sizeof(buf));
    if (n > 0) {
      plain_.append(buf, static_cast<size_t>(n));
      continue;
    }
    const int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
    // The peer's close_notify is an orderly end: the call succeeds, and what was decrypted before
    // it stays in plain_.
    if (err == SSL_ERROR_ZERO_RETURN) {
      peer_closed_ = true;
      return true;
    }
    fail_from_ssl(n, "read");
    return false;
  }
}

bool TlsSession::feed(const uint8_t* data, size_t size) {
  if (failed()) return false;
  if (!started_) started_ = true;  // a server starts with the peer's bytes
  while (size > 0) {
    // BIO_write takes an int length, so large input is cut into pieces of at most 1 GiB: 2.5 GiB
    // goes in as 1, 1 and 0.5. The BIO copies the bytes, so the caller's buffer is free again on
    // return.
    const int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
    if (BIO_write(in_, data, chunk) != chunk) {
      fail(kTlsHandshakeFailed, "BIO_write failed");
      return false;
    }
    data += chunk;
    size -= static_cast<size_t>(chunk);
  }
  if (peer_closed_) return true;  // after close_notify nothing more counts
  return advance();
}

bool TlsSession::write(const uint8_t* data, size_t size) {
  // Writing too early returns false without marking the session as failed, so the caller can try
  // again after the handshake.
  if (failed() || !done_) return false;
  while (size > 0) {
    const int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
    ERR_clear_error();
    // Memory BIOs take everything: a write is whole or an error.
    const int n = SSL_write(ssl_, data, chunk);
    if (n <= 0) {
      fail_from_ssl(n, "write");
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void TlsSession::shutdown() {
  if (failed() || !done_) return;
  ERR_clear_error();
  // One call only queues close_notify in out_, and take_wire() must still be called to send it.
  // The peer's answer is not awaited, so the result is ignored.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

std::string TlsSession::take_wire() {
  std::string out;
  if (!out_) return out;
  // Does not look at failed(), so an alert queued by a failing handshake can still be collected.
  const size_t n = BIO_ctrl_pending(out_);
  if (n == 0) return out;
  out.resize(n);
  const int got = BIO_read(out_, &out[0], static_cast<int>(n));
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

bool TlsSession::wire_pending() const { return out_ && BIO_ctrl_pending(out_) > 0; }

std::string TlsSession::take_plain() {
  std::string out;
  // Hands over the whole buffer without copying and leaves plain_ empty for the next records.
  out.swap(plain_);
  return out;
}

std::string TlsSession::protocol() const { return ssl_ && done_ ? SSL_get_version(ssl_) : ""; }

}  // namespace mynet
