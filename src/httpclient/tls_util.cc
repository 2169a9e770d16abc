/*
 * Reads PEM text through in-memory OpenSSL BIOs to extract certificates, name the first block and
 * test whether a private key belongs to a certificate. The key check first passes its text through
 * the certificate extraction, so the leaf it compares is the first certificate that parses. Each
 * function frees by hand what it makes, and OpenSSL's per-thread error queue is emptied before
 * control returns to the caller.
 */
#include "httpclient/tls_util.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tarnix::httpclient::internal {

namespace {
std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The BIO owns the bytes behind `data`, so they are copied before it is freed.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace

std::string CertificatesOf(const std::string& pem, int* count) {
  std::string out;
  *count = 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::string(name) == "CERTIFICATE") {
      // d2i_X509 moves the pointer it is given; `data` must stay unchanged for OPENSSL_free.
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        out += ToPem(cert);
        ++*count;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Running out of blocks queues an error, which a later OpenSSL call on this thread could mistake
  // for its own.
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

base::Error CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  int count = 0;
  std::string certs = CertificatesOf(cert_pem, &count);
  if (count == 0) return errors::New("tls: failed to find any PEM data in certificate input");
  BIO* cb = BIO_new_mem_buf(certs.data(), static_cast<int>(certs.size()));
  X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  ERR_clear_error();
  base::Error err;
  // A text without a PEM start marker is told apart from a block that does not decode.
  if (!key) {
    err = key_pem.find("-----BEGIN") == std::string::npos
              ? errors::New("tls: failed to find any PEM data in key input")
              : errors::New("tls: failed to parse private key");
  } else if (!leaf || X509_check_private_key(leaf, key) != 1) {
    err = errors::New("tls: private key does not match public key");
  }
  ERR_clear_error();
  if (key) EVP_PKEY_free(key);
  if (leaf) X509_free(leaf);
  return err;
}

std::string FirstPemBlockType(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::string type;
  if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    type = name;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  BIO_free(bio);
  return type;
}

}  // namespace tarnix::httpclient::internal
