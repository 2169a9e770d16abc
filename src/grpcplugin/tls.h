// Certificates for automatic mutual TLS between the host and the plugin: a fresh self-signed
// ECDSA P-521 certificate per process start, and parsing of the peer's PEM certificate. Pure
// functions; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnix::grpcplugin {

// A generated certificate with its private key.
struct GeneratedCertificate {
  std::string cert_pem;  // the certificate, PEM ("CERTIFICATE")
  std::string key_pem;   // the private key, PEM (PKCS#8 "PRIVATE KEY")
  std::string cert_der;  // the certificate, DER bytes
};

// Generates a self-signed certificate for one side of the plugin connection: an ECDSA key on
// the NIST P-521 curve; subject common name and the single DNS name "localhost"; a random
// 128-bit serial number; valid from 30 seconds ago for 262980 hours; key usages digital
// signature, key encipherment, key agreement and certificate signing; extended key usages
// client and server authentication; basic constraints marking it as a CA (so the peer can
// trust it directly as its root).
base::Result<GeneratedCertificate> GenerateCertificate();

// Parses a PEM text that must hold at least one certificate and returns the DER bytes of the
// first one.
base::Result<std::string> ParseCertificatePem(std::string_view pem);

// The PEM text of DER certificate bytes.
std::string CertificateDerToPem(std::string_view der);

}  // namespace tarnix::grpcplugin
