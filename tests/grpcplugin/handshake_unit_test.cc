// Unit tests of the handshake pieces that need no process: version negotiation, the handshake
// line, the generated certificate and group lookup.
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <ctime>

#include "grpcplugin/handshake.h"
#include "grpcplugin/listener.h"
#include "grpcplugin/tls.h"

namespace tarnix::grpcplugin {
namespace {

// Calls the handshake functions directly and compares their results with literal tables, with what
// OpenSSL reads from a generated certificate and with the group database of the machine. Version
// lists pass through parsing and then through the choice, the way the two functions are meant to
// be chained. The handshake line and the certificate are also converted back, so both directions
// have to agree. Rejected input shows as a result whose ok() is false.
TEST(ProtocolVersionsTest, ParseAndChoose) {
  struct Case {
    std::string list;
    std::vector<int> versions;
    std::vector<std::string> invalid;
    int chosen;  // with {2} offered
  };
  for (const Case& c : std::vector<Case>{
           {"", {}, {}, 2},
           {"1", {1}, {}, 2},
           {"2", {2}, {}, 2},
           {"3,2,1", {3, 2, 1}, {}, 2},
           {"x,2", {2}, {"x"}, 2},
           {"+2,-1", {2, -1}, {}, 2},
           {" 2,2.0,,-", {}, {" 2", "2.0", "", "-"}, 2},
           // Integers, if too large to be a version: not reported, matching nothing.
           {"99999999999,-99999999999999999999,2", {2}, {}, 2},
       }) {
    SCOPED_TRACE(c.list);
    // Numbers keep the order of the list, so "3,2,1" gives {3, 2, 1}. Signs are accepted, but
    // spaces are not trimmed, which makes " 2" invalid.
    ProtocolVersionList got = ParseProtocolVersions(c.list);
    EXPECT_EQ(got.versions, c.versions);
    EXPECT_EQ(got.invalid, c.invalid);
    EXPECT_EQ(ChooseProtocolVersion(got.versions, {2}, 2), c.chosen);
  }
  // The versions 1 and 3 are common to both lists and the higher one wins. With nothing in common
  // the result is 3, the highest offered, and the last argument comes back only when nothing is
  // offered.
  EXPECT_EQ(ChooseProtocolVersion({1, 2, 3}, {1, 3}, 9), 3);
  EXPECT_EQ(ChooseProtocolVersion({1}, {2, 3}, 9), 3);
  EXPECT_EQ(ChooseProtocolVersion({1}, {}, 9), 9);
}

TEST(ParseBoolTest, GoForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(*ParseBool(f)) << f;
  }
  // Unknown text is an error and not false. Case counts too: "True" is accepted above, "tRUE" is
  // not.
  for (const char* bad : {"", "yes", "tRUE", " true"}) EXPECT_FALSE(ParseBool(bad).ok()) << bad;
}

TEST(HandshakeLineTest, FormatAndParse) {
  HandshakeLine line;
  line.app_version = 2;
  line.network = "unix";
  line.address = "/tmp/plugin42";
  line.protocol = "grpc";
  EXPECT_EQ(line.Format(), "1|2|unix|/tmp/plugin42|grpc|");
  line.multiplex = true;
  line.server_cert_der = std::string("\x01\x02\x03\x04", 4);
  // Four bytes take 6 Base64 characters plus two padding signs, and the padding is left off.
  EXPECT_EQ(line.Format(), "1|2|unix|/tmp/plugin42|grpc|AQIDBA|true");

  // The input ends in a newline, as a line read from a pipe does; Parse accepts it although Format
  // does not write one.
  auto parsed = HandshakeLine::Parse("1|2|unix|/tmp/plugin42|grpc|AQIDBA|true\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  EXPECT_EQ(parsed->Format(), line.Format());
  EXPECT_EQ(parsed->server_cert_der, line.server_cert_der);

  // A line has six or seven fields, so five and eight are refused. The others break one field
  // each: a version that is no number, bad Base64 and a bad multiplex value.
  for (const char* bad :
       {"", "hello", "1|2|unix|/p|grpc", "1|2|unix|/p|grpc||true|x", "one|2|unix|/p|grpc|",
        "1|two|unix|/p|grpc|", "1|2|unix|/p|grpc|%%", "1|2|unix|/p|grpc||yes"}) {
    EXPECT_FALSE(HandshakeLine::Parse(bad).ok()) << bad;
  }
}

TEST(CertificateTest, GeneratedCertificateProperties) {
  auto cert = GenerateCertificate();
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  auto der = ParseCertificatePem(cert->cert_pem);
  ASSERT_TRUE(der.ok());
  EXPECT_EQ(*der, cert->cert_der);

  // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets this separate
  // variable.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(cert->cert_der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert->cert_der.size()));
  ASSERT_NE(x, nullptr);

  // P-521 ECDSA key; self-signed.
  EVP_PKEY* key = X509_get0_pubkey(x);
  // The key is only borrowed from `x`; it must not be freed here and is valid until X509_free.
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_base_id(key), EVP_PKEY_EC);
  char curve[64] = {};
  size_t curve_len = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &curve_len), 1);
  EXPECT_STREQ(curve, "secp521r1");
  EXPECT_EQ(X509_verify(x, key), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);

  // Subject CN and the single DNS name "localhost".
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "localhost");
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  // The decoded list is a new object that belongs to the caller, hence the free below.
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(sk_GENERAL_NAME_num(names), 1);
  GENERAL_NAMES_free(names);

  // CA, key usages and extended key usages.
  EXPECT_EQ(X509_check_ca(x), 1);
  uint32_t ku = X509_get_key_usage(x);
  EXPECT_EQ(ku, uint32_t{KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT |
                         KU_KEY_CERT_SIGN});
  EXPECT_EQ(X509_get_extended_key_usage(x), uint32_t{XKU_SSL_CLIENT | XKU_SSL_SERVER});

  // Valid from 30 seconds ago for 262980 hours.
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  // The 30 seconds come on top because the validity begins before the moment of creation. 262980
  // hours are 10957.5 days, so the difference arrives as 10957 days and 43230 seconds, 946728030
  // seconds in all.
  EXPECT_EQ(int64_t{days} * 86400 + secs, int64_t{262980} * 3600 + 30);
  time_t now = std::time(nullptr);
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(x), &now), 0);

  // Serial numbers are random and below 2^128.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  EXPECT_LE(BN_num_bits(bn), 128);
  EXPECT_FALSE(BN_is_negative(bn));
  BN_free(bn);
  auto other = GenerateCertificate();
  ASSERT_TRUE(other.ok());
  // Comparing the whole encoding shows that a second call does not return the first certificate
  // again.
  EXPECT_NE(other->cert_der, cert->cert_der);
  X509_free(x);

  EXPECT_FALSE(ParseCertificatePem("not a certificate").ok());
  EXPECT_EQ(*ParseCertificatePem(CertificateDerToPem(cert->cert_der)), cert->cert_der);
}

TEST(GroupTest, LookupGroupID) {
  // A number has to be taken as the ID itself, whether or not this machine has a group 12345.
  EXPECT_EQ(*LookupGroupID("12345"), gid_t{12345});
  struct group* g = ::getgrgid(::getgid());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(*LookupGroupID(g->gr_name), ::getgid());
  auto missing = LookupGroupID("no-such-group-tarnix");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "failed to find gid from \"no-such-group-tarnix\": group: unknown group "
            "no-such-group-tarnix");
}

TEST(SocketPathTest, FreshPathInDirectory) {
  char dir[] = "/tmp/tarnix-sockpath-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  auto a = NewSocketPath(dir);
  auto b = NewSocketPath(dir);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->rfind(std::string(dir) + "/plugin", 0), 0u) << *a;
  // The paths must differ although no file from the first call remains in the directory to collide
  // with.
  EXPECT_NE(*a, *b);
  EXPECT_NE(::access(a->c_str(), F_OK), 0);  // reserved, not left behind
  // A missing directory is reported when the path is requested, before anything tries to listen on
  // it.
  EXPECT_FALSE(NewSocketPath("/nonexistent-tarnix-dir").ok());
  ::rmdir(dir);
}

}  // namespace
}  // namespace tarnix::grpcplugin
