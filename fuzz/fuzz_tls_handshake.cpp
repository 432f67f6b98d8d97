// Bytes from a hostile peer into both sides of the TLS engine, cut where the
// input says: a client that has sent its hello, and a server waiting for one.
// Neither may crash, hang or hand out plaintext before its handshake is done,
// and a failed session must stay failed.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "mynetlib/tls_session.h"

namespace {

std::shared_ptr<mynet::TlsContext> g_client;
std::shared_ptr<mynet::TlsContext> g_server;

// A self-signed certificate for the server side, written once to a scratch file.
std::shared_ptr<mynet::TlsContext> make_server() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  char path[] = "/tmp/zelto_fuzz_tls_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) std::abort();
  FILE* f = fdopen(fd, "w");
  PEM_write_X509(f, cert);
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  std::string error;
  auto ctx = mynet::TlsContext::server(path, path, &error);
  unlink(path);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ctx) std::abort();
  return ctx;
}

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
  g_server = make_server();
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
