// PEM helpers shared by the TLS configuration of clients and the secure SOCKS proxy dialer:
// certificate extraction and key-pair checks with OpenSSL. Pure functions, thread-safe.
#pragma once

#include <string>

#include "base/error.h"

namespace tarnix::httpclient::internal {

// The certificates of a PEM text that parse, re-encoded as PEM; other blocks are skipped.
// `count` receives their number.
std::string CertificatesOf(const std::string& pem, int* count);
// The type of the first PEM block of a text ("" when there is none).
std::string FirstPemBlockType(const std::string& pem);
// Checks a PEM certificate (chain) and key pair: "tls: failed to find any PEM data in
// certificate input", "tls: failed to find any PEM data in key input", "tls: failed to parse
// private key" or "tls: private key does not match public key".
base::Error CheckKeyPair(const std::string& cert_pem, const std::string& key_pem);

}  // namespace tarnix::httpclient::internal
