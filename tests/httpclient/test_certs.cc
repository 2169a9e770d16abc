/*
 * Makes throwaway certificates for TLS tests through OpenSSL. The TestCa constructor signs its own
 * certificate and keeps the key and the X509 object, which Issue then uses to sign leaf
 * certificates; callers get plain PEM strings, so no OpenSSL object leaves the class. In both
 * paths the issuer name and the extensions go in first and signing comes last, because the
 * signature covers them.
 */
#include "httpclient/test_certs.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace tarnix::testing {

namespace {

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EVP_EC_gen failed");
  return key;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // BIO_get_mem_data lends a pointer into the BIO's own buffer, so the text is copied into out
  // before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, len);
  BIO_free(bio);
  return out;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, len);
  BIO_free(bio);
  return out;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL which certificates a value refers to: "hash" is computed from the
  // public key already set in cert. For a self-signed CA, issuer and cert are the same object.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

long NextSerial() {
  // Counts up from 1001 across the whole process, so two certificates of one issuer do not share a
  // serial number.
  static std::atomic<long> serial{1000};
  return ++serial;
}

X509* NewCert(const std::string& cn, EVP_PKEY* key, int days) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), NextSerial());
  if (days >= 0) {
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(days) * 86400);
  } else {
    // An expired certificate still needs a start before its end: days = -1 gives a range from
    // three days ago to one day ago.
    X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(days - 2) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(days) * 86400);
  }
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

TestCa::TestCa(const std::string& name) {
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(name, key, 365);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  AddExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(cert, cert, NID_subject_key_identifier, "hash");
  X509_sign(cert, key, EVP_sha256());
  ca_.cert = CertPem(cert);
  ca_.key = KeyPem(key);
  key_ = key;
  cert_ = cert;
}

TestCa::~TestCa() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
  X509_free(static_cast<X509*>(cert_));
}

Pem TestCa::Issue(const std::string& cn, const std::vector<std::string>& sans, bool client,
                  int days_valid) const {
  auto* ca_cert = static_cast<X509*>(cert_);
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(cn, key, days_valid);
  X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
  AddExt(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert, ca_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExt(cert, ca_cert, NID_ext_key_usage, client ? "clientAuth" : "serverAuth");
  if (!sans.empty()) {
    std::string list;
    for (const auto& s : sans) list += (list.empty() ? "" : ",") + s;
    AddExt(cert, ca_cert, NID_subject_alt_name, list);
  }
  X509_sign(cert, static_cast<EVP_PKEY*>(key_), EVP_sha256());
  Pem out{CertPem(cert), KeyPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::string WriteTempFile(const std::string& name, const std::string& text) {
  // The directory is made on the first call and shared by later ones, so writing the same name
  // again replaces the earlier text.
  static const std::string dir = [] {
    char tmpl[] = "/tmp/tarnix-httpclient-XXXXXX";
    char* d = mkdtemp(tmpl);
    if (!d) throw std::runtime_error("mkdtemp failed");
    return std::string(d);
  }();
  std::string path = dir + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return path;
}

}  // namespace tarnix::testing
