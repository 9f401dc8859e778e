/*
 * Checks that SignerCsrBuilder makes a request signed through a software-sealed store's signer.
 * The signature must verify against the request's own key, the algorithm must be
 * sha256WithRSAEncryption, and no attributes may be added. The subject must come from a
 * certificate's subject DER or fall back to CN=varnel-agent, and the request's key must be exactly
 * the signer's SPKI.
 */
#include "agent/keys/signer_csr_builder.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "agent/keys/testing/key_store_test_host.h"
#include "agent/keys/software_sealed_key_store.h"
#include "shared/crypto/x509_certificate.h"
#include "testing/support/test_pki.h"

namespace Varnel::Agent::Keys {
namespace {

// Returns null when the PEM does not parse; the caller frees the request.
X509_REQ* Parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* request = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return request;
}

// X509_NAME_oneline writes a slash-separated form such as "/CN=varnel-agent", cut to fit the
// 256-byte buffer.
std::string OneLine(const X509_NAME* name) {
  char buffer[256];
  X509_NAME_oneline(name, buffer, sizeof buffer);
  return buffer;
}

TEST(SignerCsrBuilderTest, SignsARequestForTheSignersKeyWithTheGivenSubject) {
  KeyStoreTestHost test;
  SoftwareSealedKeyStore store(test.Config(), test.Host().Identity);
  // The generated key is only staged, so it is promoted before CreateRsaSigner reads it from its
  // final path.
  const auto generated = store.GenerateEnrollmentKey("CN=varnel-agent", "");
  store.PromoteStagedKey(generated.Reference());
  auto signer = store.CreateRsaSigner(generated.Reference());

  const auto ca = Varnel::Testing::TestCertificateAuthority::CreateRoot("Identity CA");
  Varnel::Testing::TestCertificateOptions options =
      Varnel::Testing::TestCertificateOptions::Client("0b7f6c2e-1111-4a2b-9c3d-000000000009");
  // The issued certificate supplies a real DER subject, and the expectation below is the subject
  // the key was generated with.
  const auto certificate = Shared::Crypto::X509Certificate::FromPem(ca.SignCsr(generated.CsrPem(), options));

  X509_REQ* request = Parse(SignerCsrBuilder::BuildPlainCsrPem(certificate.SubjectNameDer(), *signer));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(X509_REQ_verify(request, X509_REQ_get0_pubkey(request)), 1);
  EXPECT_EQ(X509_REQ_get_signature_nid(request), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_REQ_get_attr_count(request), 0);
  EXPECT_EQ(OneLine(X509_REQ_get_subject_name(request)), "/CN=varnel-agent");
  // The request is for the signer's key.
  unsigned char* spki = nullptr;
  const int length = i2d_PUBKEY(X509_REQ_get0_pubkey(request), &spki);
  EXPECT_EQ(std::vector<std::uint8_t>(spki, spki + length), signer->PublicKeySpkiDer());
  OPENSSL_free(spki);
  X509_REQ_free(request);

  // An empty DER name falls back to the default subject.
  X509_REQ* fallback = Parse(SignerCsrBuilder::BuildPlainCsrPem({}, *signer));
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(OneLine(X509_REQ_get_subject_name(fallback)), "/CN=varnel-agent");
  EXPECT_EQ(X509_REQ_verify(fallback, X509_REQ_get0_pubkey(fallback)), 1);
  X509_REQ_free(fallback);
}

}  // namespace
}  // namespace Varnel::Agent::Keys
