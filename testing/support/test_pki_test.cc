/*
 * Checks the test certificate authority by parsing what it emits back through OpenSSL. A signed
 * request must keep the request's subject and key, verify under the CA's key, and carry the
 * client-ID extension and clientAuth usage. An expired leaf's notAfter must lie in the past, and
 * its written key file must have mode 0600.
 */
#include "testing/support/test_pki.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <memory>

#include "testing/support/temp_dir.h"

namespace Varnel::Testing {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Returns null when the text holds no readable PEM certificate, so each test asserts on the result
// before using it; the BIO only borrows pem's bytes, so pem must outlive the read.
X509Ptr Parse(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

TEST(TestPkiTest, SignedCsrKeepsSubjectAndKeyAndCarriesTheClientId) {
  const auto ca = TestCertificateAuthority::CreateRoot("Identity CA");
  const TestCsr csr = MakeTestCsr("agent-host", TestKeyType::kEcP256);
  auto options = TestCertificateOptions::Client("6f9619ff-8b86-d011-b42d-00c04fc964ff");
  const X509Ptr issued = Parse(ca.SignCsr(csr.csr_pem, options));
  const X509Ptr issuer = Parse(ca.CertificatePem());
  ASSERT_TRUE(issued && issuer);
  EXPECT_EQ(X509_verify(issued.get(), X509_get0_pubkey(issuer.get())), 1);

  unsigned char* spki = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(issued.get()), &spki);
  // Equal SPKI bytes show the certificate reuses the request's own key rather than a newly made
  // one.
  EXPECT_EQ(std::vector<std::uint8_t>(spki, spki + length), csr.public_key_spki_der);
  OPENSSL_free(spki);

  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(issued.get()), NID_commonName, cn, sizeof(cn));
  EXPECT_STREQ(cn, "agent-host");
  ASN1_OBJECT* oid = OBJ_txt2obj(std::string(kClientIdExtensionOid).c_str(), 1);
  const int index = X509_get_ext_by_OBJ(issued.get(), oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(index, 0);
  // The extension value is compared as raw DER, so both the UTF8String tag and the length must
  // match Utf8StringDer's output.
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(issued.get(), index));
  const auto expected = Utf8StringDer("6f9619ff-8b86-d011-b42d-00c04fc964ff");
  EXPECT_EQ(std::vector<std::uint8_t>(ASN1_STRING_get0_data(value), ASN1_STRING_get0_data(value) + ASN1_STRING_length(value)),
            expected);
  // Comparing the whole mask rather than testing one bit also rules out serverAuth appearing
  // beside clientAuth.
  EXPECT_EQ(X509_get_extended_key_usage(issued.get()), static_cast<uint32_t>(XKU_SSL_CLIENT));
  // DER input is accepted too.
  const std::string from_der(csr.csr_der.begin(), csr.csr_der.end());
  EXPECT_TRUE(Parse(ca.SignCsr(from_der, options)));
}

TEST(TestPkiTest, ExpiredValidityAndKeyFileMode) {
  const auto ca = TestCertificateAuthority::CreateRoot("Root");
  const TestCredential expired = ca.Issue(TestCertificateOptions::Server("s.test", {"s.test"}).Expired());
  const X509Ptr cert = Parse(expired.certificate_pem);
  ASSERT_TRUE(cert);
  // A negative result means notAfter is already earlier than the current time.
  EXPECT_LT(X509_cmp_current_time(X509_get0_notAfter(cert.get())), 0);

  TempDir dir;
  expired.WritePrivateKey(dir / "keys" / "server.key");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "keys" / "server.key").c_str(), &info), 0);
  // Masking with 0777 drops the file-type bits so only the permission bits are compared.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(dir / "keys" / "server.key"), expired.private_key_pem);
}

}  // namespace
}  // namespace Varnel::Testing
