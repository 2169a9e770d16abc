// Test-only certificate authority: makes a CA and certificates it signs, as PEM texts, with
// OpenSSL (P-256 keys). Not thread-safe per object; cheap enough to make per test suite.
#pragma once

#include <string>
#include <vector>

namespace tarnix::testing {

struct Pem {
  std::string cert;
  std::string key;
};

class TestCa {
 public:
  // A new self-signed CA named `name`.
  explicit TestCa(const std::string& name = "Tarnix Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const Pem& ca() const { return ca_; }
  // A leaf certificate for `cn` with the DNS names / IP addresses in `sans` ("DNS:localhost",
  // "IP:127.0.0.1"); `client` selects the client-auth usage, otherwise server-auth.
  // `days_valid` may be negative for an expired certificate.
  Pem Issue(const std::string& cn, const std::vector<std::string>& sans, bool client,
            int days_valid = 30) const;

 private:
  Pem ca_;
  void* key_ = nullptr;   // EVP_PKEY*
  void* cert_ = nullptr;  // X509*
};

// Writes `text` to a new file in a fresh temporary directory owned by the process and returns
// its path.
std::string WriteTempFile(const std::string& name, const std::string& text);

}  // namespace tarnix::testing
