// Throw-away certificates for TLS tests, made with OpenSSL's API in a fresh
// temporary folder (removed with the object): one CA, and server
// certificates signed by it or by themselves, for given names and validity.
#pragma once

#include <string>
#include <vector>

namespace zelto_test {

class TestCerts {
 public:
  TestCerts();  // makes the folder and the CA (ca.pem)
  ~TestCerts();
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;

  struct Leaf {
    std::string cert;  // PEM paths
    std::string key;
  };
  // names: "DNS:localhost", "IP:127.0.0.1", ... (the subjectAltName). Valid
  // from now + from_days to now + to_days. self_signed: not the CA's.
  Leaf make(const std::string& file_stem, const std::vector<std::string>& names,
            long from_days = -1, long to_days = 30, bool self_signed = false);

  const std::string& dir() const { return dir_; }
  const std::string& ca_file() const { return ca_file_; }

 private:
  std::string dir_;
  std::string ca_file_;
  void* ca_key_ = nullptr;   // EVP_PKEY*
  void* ca_cert_ = nullptr;  // X509*
};

}  // namespace zelto_test
