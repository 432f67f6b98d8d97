// Throw-away CA and server certificates for TLS tests.
#include "testsupport/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace zelto_test {

namespace {

// Creates a P-256 certificate authority in a fresh temporary directory and issues leaf
// certificates from it as PEM files. The constructor makes the directory and the CA, make() signs
// leaves with the key kept in ca_key_, and the destructor frees both and deletes the directory, so
// returned paths work only while the object lives. A key, extension or file that cannot be created
// raises std::runtime_error.
EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EVP_EC_gen failed");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives OpenSSL the subject certificate: the value "hash" is computed from its public key, which
  // must therefore be set already.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& cn, long from_days, long to_days, long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Both offsets count from now, and negative ones lie in the past: -10 and -1 give a certificate
  // that expired yesterday.
  X509_gmtime_adj(X509_getm_notBefore(cert), from_days * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert), to_days * 86400L);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

TestCerts::TestCerts() {
  char tmpl[] = "/tmp/zelto_tls_XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  EVP_PKEY* key = new_key();
  X509* ca = new_cert(key, "zelto test CA", -1, 30, 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca, ca, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the name and extensions set above.
  X509_sign(ca, key, EVP_sha256());
  ca_file_ = dir_ + "/ca.pem";
  write_pem(ca_file_, ca, nullptr);
  ca_key_ = key;
  ca_cert_ = ca;
}

TestCerts::~TestCerts() {
  X509_free(static_cast<X509*>(ca_cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(ca_key_));
  const std::string cmd = "rm -rf '" + dir_ + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
}

TestCerts::Leaf TestCerts::make(const std::string& stem, const std::vector<std::string>& names,
                                long from_days, long to_days, bool self_signed) {
  // Shared by all TestCerts objects in the process; the first leaf gets 101, clear of the CA's 1.
  static long serial = 100;
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, stem, from_days, to_days, ++serial);
  X509* ca = static_cast<X509*>(ca_cert_);
  // The issuer name and the signing key below must come from the same choice, or the chain would
  // not verify.
  X509* issuer = self_signed ? cert : ca;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer));
  add_ext(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, issuer, NID_ext_key_usage, "serverAuth,clientAuth");
  std::string san;
  for (const std::string& n : names) san += (san.empty() ? "" : ",") + n;
  if (!san.empty()) add_ext(cert, issuer, NID_subject_alt_name, san);
  X509_sign(cert, self_signed ? key : static_cast<EVP_PKEY*>(ca_key_), EVP_sha256());
  // Using a stem again overwrites the earlier pair of files.
  Leaf leaf{dir_ + "/" + stem + ".pem", dir_ + "/" + stem + ".key"};
  write_pem(leaf.cert, cert, nullptr);
  write_pem(leaf.key, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return leaf;
}

}  // namespace zelto_test
