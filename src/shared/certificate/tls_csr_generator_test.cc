#include "shared/certificate/tls_csr_generator.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Certificate {
namespace {

using Keys::CertificateKeyAlgorithmKind;

// The request parsed back with OpenSSL.
struct ParsedRequest {
  explicit ParsedRequest(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    request = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  ~ParsedRequest() { X509_REQ_free(request); }

  // "short name=value" per RDN, most significant first.
  std::vector<std::string> SubjectSequence() const {
    std::vector<std::string> out;
    X509_NAME* name = X509_REQ_get_subject_name(request);
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
      const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
      const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
      out.push_back(std::string(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)))) + "=" +
                    std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                                static_cast<std::size_t>(ASN1_STRING_length(data))));
      EXPECT_EQ(X509_NAME_ENTRY_set(entry), i) << "one attribute per RDN";
    }
    return out;
  }

  std::vector<std::string> DnsNames(bool* critical, int* extension_count) const {
    std::vector<std::string> out;
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
    *extension_count = extensions ? sk_X509_EXTENSION_num(extensions) : 0;
    for (int i = 0; i < *extension_count; ++i) {
      X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions, i);
      if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) != NID_subject_alt_name) continue;
      *critical = X509_EXTENSION_get_critical(extension) != 0;
      auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(extension));
      for (int k = 0; k < sk_GENERAL_NAME_num(names); ++k) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, k);
        EXPECT_EQ(name->type, GEN_DNS);
        out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                         static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
      }
      GENERAL_NAMES_free(names);
    }
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    return out;
  }

  X509_REQ* request = nullptr;
};

EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

struct CsrCase {
  CertificateKeyAlgorithmKind algorithm;
  int key_type;
  int bits;
  int signature_nid;
  const char* curve;
};

std::string CsrCaseName(const CsrCase& c) { return c.curve != nullptr ? c.curve : "rsa" + std::to_string(c.bits); }
void PrintTo(const CsrCase& c, std::ostream* out) { *out << CsrCaseName(c); }

// One test per key type: RSA-4096 generation alone can take seconds on a
// loaded machine, so the cases run as separate tests (in parallel under ctest).
class TlsCsrGeneratorKeyTest : public ::testing::TestWithParam<CsrCase> {};

TEST_P(TlsCsrGeneratorKeyTest, RequestsParseBackWithKeyTypeSignatureAndSan) {
  const CsrCase& c = GetParam();
  const ClientCsrSubjectOptions subject{.CommonName = "web, primary", .Organization = "Acme", .OrganizationalUnit = "Ops",
                                        .Locality = "Berlin", .State = "BE", .Country = "de"};
  const TlsCsrGenerationResult result = TlsCsrGenerator::Generate(
      "web.example.com", {"Web.Example.com", " ", "web.example.com", " alt.example.com "}, c.algorithm, subject);
  ASSERT_TRUE(result.CsrPem.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  ASSERT_TRUE(result.PrivateKeyPem.view().starts_with("-----BEGIN PRIVATE KEY-----\n"));
  ParsedRequest parsed(result.CsrPem);
  ASSERT_NE(parsed.request, nullptr);

  EVP_PKEY* public_key = X509_REQ_get0_pubkey(parsed.request);
  ASSERT_NE(public_key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(public_key), c.key_type);
  EXPECT_EQ(EVP_PKEY_get_bits(public_key), c.bits);
  if (c.curve != nullptr) {
    char curve[64] = {};
    size_t length = 0;
    EVP_PKEY_get_utf8_string_param(public_key, "group", curve, sizeof curve, &length);
    EXPECT_STREQ(curve, c.curve);
  }
  EXPECT_EQ(X509_REQ_get_signature_nid(parsed.request), c.signature_nid);
  EXPECT_EQ(X509_REQ_verify(parsed.request, public_key), 1);

  // The private key belongs to the request.
  EVP_PKEY* private_key = ReadKey(std::string(result.PrivateKeyPem.view()));
  ASSERT_NE(private_key, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(private_key, public_key), 1);
  EVP_PKEY_free(private_key);

  EXPECT_EQ(parsed.SubjectSequence(),
            (std::vector<std::string>{"C=DE", "ST=BE", "L=Berlin", "OU=Ops", "O=Acme", "CN=web, primary"}));
  bool critical = true;
  int extension_count = 0;
  EXPECT_EQ(parsed.DnsNames(&critical, &extension_count),
            (std::vector<std::string>{"Web.Example.com", "alt.example.com"}));
  EXPECT_FALSE(critical);
  EXPECT_EQ(extension_count, 1);
  EXPECT_EQ(X509_REQ_get_attr_count(parsed.request), 1);  // the extension request only
}

INSTANTIATE_TEST_SUITE_P(
    KeyTypes, TlsCsrGeneratorKeyTest,
    ::testing::Values(CsrCase{CertificateKeyAlgorithmKind::Either, EVP_PKEY_RSA, 2048, NID_sha256WithRSAEncryption, nullptr},
                      CsrCase{CertificateKeyAlgorithmKind::RSA4096, EVP_PKEY_RSA, 4096, NID_sha256WithRSAEncryption, nullptr},
                      CsrCase{CertificateKeyAlgorithmKind::ECDSAP256, EVP_PKEY_EC, 256, NID_ecdsa_with_SHA256, "prime256v1"},
                      CsrCase{CertificateKeyAlgorithmKind::ECDSAP384, EVP_PKEY_EC, 384, NID_ecdsa_with_SHA256, "secp384r1"},
                      CsrCase{CertificateKeyAlgorithmKind::ECDSAP521, EVP_PKEY_EC, 521, NID_ecdsa_with_SHA256, "secp521r1"}),
    [](const ::testing::TestParamInfo<CsrCase>& case_info) { return CsrCaseName(case_info.param); });

TEST(TlsCsrGeneratorTest, EmptyNameListGivesThePrimaryName) {
  EXPECT_EQ(TlsCsrGenerator::NormalizeDnsNames(" web.example.com ", {" ", ""}),
            std::vector<std::string>{"web.example.com"});
  const TlsCsrGenerationResult result = TlsCsrGenerator::Generate(" web.example.com ", {},
                                                                  CertificateKeyAlgorithmKind::ECDSAP256,
                                                                  {.CommonName = "web.example.com"});
  ParsedRequest parsed(result.CsrPem);
  bool critical = true;
  int count = 0;
  EXPECT_EQ(parsed.DnsNames(&critical, &count), std::vector<std::string>{"web.example.com"});
}

TEST(TlsCsrGeneratorTest, InvalidInputFailsBeforeAnyKeyIsMade) {
  EXPECT_THROW(TlsCsrGenerator::Generate(" ", {}, CertificateKeyAlgorithmKind::RSA2048, {.CommonName = "a"}),
               Diagnostics::ArgumentError);
  EXPECT_THROW(TlsCsrGenerator::Generate("a", {}, CertificateKeyAlgorithmKind::RSA2048, {.CommonName = "a", .Country = "USA"}),
               Diagnostics::ArgumentError);
}

TEST(TlsCsrGeneratorTest, PlainRequestFromSubjectText) {
  const TlsCsrGenerationResult result = TlsCsrGenerator::GenerateWithSubjectText("CN=varnel-agent,O=Acme\\, Inc");
  ParsedRequest parsed(result.CsrPem);
  ASSERT_NE(parsed.request, nullptr);
  EXPECT_EQ(parsed.SubjectSequence(), (std::vector<std::string>{"O=Acme, Inc", "CN=varnel-agent"}));
  EXPECT_EQ(X509_REQ_get_attr_count(parsed.request), 0);
  EXPECT_EQ(X509_REQ_get_signature_nid(parsed.request), NID_sha256WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_REQ_get0_pubkey(parsed.request)), 2048);
  EXPECT_EQ(X509_REQ_verify(parsed.request, X509_REQ_get0_pubkey(parsed.request)), 1);
}

}  // namespace
}  // namespace Varnel::Shared::Certificate
