// A server TLS context with a fresh self-signed certificate, for the TLS fuzz
// target and its seeds (written to a scratch file only for the moment it loads).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "mynetlib/tls_session.h"

namespace zelto_fuzz {

inline std::shared_ptr<mynet::TlsContext> self_signed_server_context() {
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
  std::shared_ptr<mynet::TlsContext> ctx;
  const int fd = mkstemp(path);
  if (fd >= 0) {
    FILE* f = fdopen(fd, "w");
    PEM_write_X509(f, cert);
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    std::string error;
    ctx = mynet::TlsContext::server(path, path, &error);
    unlink(path);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// Wire bytes as the fuzz target reads them: pieces of at most 64 bytes, each
// after a byte that gives its length.
inline std::string as_pieces(const std::string& bytes) {
  std::string out;
  for (size_t at = 0; at < bytes.size(); at += 64) {
    const size_t n = bytes.size() - at < 64 ? bytes.size() - at : 64;
    out += static_cast<char>(n - 1);
    out.append(bytes, at, n);
  }
  return out;
}

}  // namespace zelto_fuzz
