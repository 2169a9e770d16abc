/*
 * Creates a self-signed certificate with OpenSSL and converts certificates between PEM and DER.
 * GenerateCertificate fills an X509 object field by field, signs it with its own key and then
 * encodes it; the signature covers the fields, so they must all be set before it. The OpenSSL
 * objects it creates are held by unique_ptr, which frees them on early returns. Failed library
 * calls are turned into errors by OpenSslError, which also empties the thread's OpenSSL error
 * queue.
 */
#include "grpcplugin/tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "base/base64.h"
#include "base/format.h"

namespace tarnix::grpcplugin {
namespace {

// Adapts an OpenSSL free function to unique_ptr; as a template argument it needs no storage in the
// pointer.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// The most recent OpenSSL error as text, with `what` in front.
base::Error OpenSslError(std::string_view what) {
  // Takes the earliest queued entry, usually the root cause, and clears the rest so that a later
  // failure does not report leftovers.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Error::New(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::Error::New(std::string(what) + ": " + buf);
}

// Copies the bytes, since the memory belongs to the BIO and goes away with it.
std::string BioContents(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

base::Error AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it is self-signed. The "hash"
  // value is computed from the subject's public key, so the key must be set before that extension
  // is added.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return OpenSslError(std::string("certificate extension ") + value);
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  if (!ok) return OpenSslError("add certificate extension");
  return base::Error();
}

}  // namespace

base::Result<GeneratedCertificate> GenerateCertificate() {
  PkeyPtr key(EVP_EC_gen("P-521"));
  if (!key) return OpenSslError("generate P-521 key");

  X509Ptr cert(X509_new());
  if (!cert) return OpenSslError("new certificate");
  // Extensions are allowed only in version 3 certificates.
  if (!X509_set_version(cert.get(), X509_VERSION_3)) return OpenSslError("certificate version");

  // Serial number: uniformly random in [0, 2^128).
  BnPtr limit(BN_new());
  BnPtr serial(BN_new());
  // Shifting 1 left by 128 bits gives 2^128, which BN_rand_range excludes. The result is written
  // straight into the serial number the certificate already owns.
  if (!limit || !serial || !BN_lshift(limit.get(), BN_value_one(), 128) ||
      !BN_rand_range(serial.get(), limit.get()) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return OpenSslError("certificate serial number");
  }

  const time_t now = std::time(nullptr);
  constexpr time_t kValidity = time_t{262980} * 3600;  // 30 years of 365.25 days
  // The start lies 30 seconds back so that a peer whose clock runs slightly behind does not find
  // the certificate not yet valid.
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 30) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + kValidity)) {
    return OpenSslError("certificate validity");
  }

  // This pointer refers to the name inside the certificate, so added entries change the subject
  // directly. Copying the finished name to the issuer makes the two equal, as self-signing
  // requires.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>("Tarnix"), -1, -1, 0) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0) ||
      !X509_set_issuer_name(cert.get(), name)) {
    return OpenSslError("certificate subject");
  }
  if (!X509_set_pubkey(cert.get(), key.get())) return OpenSslError("certificate public key");

  // A verifier must reject a certificate whose "critical" extension it cannot process. CA:TRUE
  // goes together with keyCertSign below.
  TARNIX_RETURN_IF_ERROR(AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE"));
  TARNIX_RETURN_IF_ERROR(
      AddExtension(cert.get(), NID_key_usage,
                   "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign"));
  TARNIX_RETURN_IF_ERROR(AddExtension(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth"));
  TARNIX_RETURN_IF_ERROR(AddExtension(cert.get(), NID_subject_key_identifier, "hash"));
  TARNIX_RETURN_IF_ERROR(AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost"));

  if (X509_sign(cert.get(), key.get(), EVP_sha512()) == 0) return OpenSslError("sign certificate");

  GeneratedCertificate out;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // The null cipher and password arguments leave the private key unencrypted in the PEM text.
  if (!cert_bio || !key_bio || !PEM_write_bio_X509(cert_bio.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return OpenSslError("encode certificate");
  }
  out.cert_pem = BioContents(cert_bio.get());
  out.key_pem = BioContents(key_bio.get());

  // With a null output, i2d_X509 only reports the length. The second call writes the bytes and
  // moves p past them, which is why p is separate from the string's own pointer.
  int der_len = i2d_X509(cert.get(), nullptr);
  if (der_len <= 0) return OpenSslError("encode certificate");
  out.cert_der.resize(static_cast<size_t>(der_len));
  auto* p = reinterpret_cast<unsigned char*>(out.cert_der.data());
  if (i2d_X509(cert.get(), &p) != der_len) return OpenSslError("encode certificate");
  return out;
}

base::Result<std::string> ParseCertificatePem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return OpenSslError("read certificate");
  // Skips PEM blocks of other types and stops after the first certificate; anything behind it is
  // ignored.
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return OpenSslError("no certificate found in PEM data");
  int der_len = i2d_X509(cert.get(), nullptr);
  if (der_len <= 0) return OpenSslError("encode certificate");
  std::string der(static_cast<size_t>(der_len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert.get(), &p);
  return der;
}

std::string CertificateDerToPem(std::string_view der) {
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  std::string b64 = base::Base64StdEncode(der);
  // PEM lines hold 64 characters. 100 DER bytes become 136 base64 characters, written as lines of
  // 64, 64 and 8; append stops at the end of the text by itself.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += "-----END CERTIFICATE-----\n";
  return out;
}

}  // namespace tarnix::grpcplugin
