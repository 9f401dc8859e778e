#include "shared/crypto/platform_ca_crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "shared/crypto/crypto_error.h"
#include "shared/crypto/guid_text.h"
#include "testing/support/test_pki.h"

namespace Varnel::Shared::Crypto {
namespace {

using Testing::TestCertificateAuthority;
using Testing::TestCertificateOptions;
using Testing::TestExtension;

constexpr char kGuid[] = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

TEST(GuidTextTest, ParsesTheUsualForms) {
  for (const char* text : {"6f9619ff-8b86-d011-b42d-00c04fc964ff", "6F9619FF8B86D011B42D00C04FC964FF",
                           "{6F9619FF-8B86-D011-B42D-00C04FC964FF}", "(6f9619ff-8b86-d011-b42d-00c04fc964ff)",
                           "{6f9619ff8b86d011b42d00c04fc964ff}", "  6f9619ff-8b86-d011-b42d-00c04fc964ff\n",
                           "{0x6f9619ff,0x8b86,0xd011,{0xb4,0x2d,0x00,0xc0,0x4f,0xc9,0x64,0xff}}",
                           "{0x6f9619ff, 0x8b86, 0xd011, {0xb4, 0x2d, 0x0, 0xc0, 0x4f, 0xc9, 0x64, 0xff}}"}) {
    EXPECT_EQ(TryParseGuid(text), kGuid) << text;
  }
  for (const char* text : {"", "not-a-guid", "6f9619ff-8b86-d011-b42d-00c04fc964f", "{6f9619ff-8b86-d011-b42d-00c04fc964ff",
                           "6f9619ff-8b86-d011-b42d-00c04fc964fg", "(0x6f9619ff,0x8b86,0xd011,{0,0,0,0,0,0,0,0})",
                           "6f9619ff_8b86_d011_b42d_00c04fc964ff"}) {
    EXPECT_FALSE(TryParseGuid(text).has_value()) << text;
  }
}

TEST(PlatformCaCryptoTest, ClientIdFromTheFirstUsableExtension) {
  const auto ca = TestCertificateAuthority::CreateRoot("Identity CA");
  struct Case {
    const char* name;
    std::vector<std::string> client_ids;
    std::vector<TestExtension> extra;
    std::optional<std::string> expected;
  };
  const std::string oid(Testing::kClientIdExtensionOid);
  const std::vector<Case> cases = {
      {"one extension", {"{6F9619FF-8B86-D011-B42D-00C04FC964FF}"}, {}, kGuid},
      {"first is not a GUID", {"agent-7", kGuid}, {}, kGuid},
      {"none", {}, {}, std::nullopt},
      {"value is not a UTF8String", {}, {TestExtension{oid, Testing::Ia5StringDer(kGuid)}}, std::nullopt},
      {"value with trailing bytes", {}, {TestExtension{oid, [] {
                                                      auto der = Testing::Utf8StringDer(kGuid);
                                                      der.push_back(0);
                                                      return der;
                                                    }()}},
       std::nullopt},
      {"critical flag ignored", {}, {TestExtension{oid, Testing::Utf8StringDer(kGuid), true}}, kGuid},
      {"similar OID ignored", {}, {TestExtension{oid + ".1", Testing::Utf8StringDer(kGuid)}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = TestCertificateOptions::Server("agent");
    options.client_ids = c.client_ids;
    options.extra_extensions = c.extra;
    const auto cert = X509Certificate::FromPem(ca.Issue(options).certificate_pem);
    EXPECT_EQ(PlatformCaCrypto::TryGetClientIdFromCertificate(cert), c.expected);
  }
}

std::string Sha256Hex(const std::vector<std::uint8_t>& data) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 15]);
  }
  return hex;
}

TEST(PlatformCaCryptoTest, CsrFingerprintIsSha256OfThePublicKeyInfo) {
  for (auto type : {Testing::TestKeyType::kRsa2048, Testing::TestKeyType::kEcP256}) {
    const auto csr = Testing::MakeTestCsr("agent", type);
    const std::string fingerprint = PlatformCaCrypto::ComputePublicKeyFingerprintSha256FromCsr(csr.csr_der);
    EXPECT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(fingerprint, Sha256Hex(csr.public_key_spki_der));
  }
}

TEST(PlatformCaCryptoTest, CsrFingerprintRejectsBadRequests) {
  const auto csr = Testing::MakeTestCsr("agent", Testing::TestKeyType::kEcP256);
  auto broken = csr.csr_der;
  broken[broken.size() - 5] ^= 0x01;  // inside the signature
  EXPECT_THROW(PlatformCaCrypto::ComputePublicKeyFingerprintSha256FromCsr(broken), CryptographicError);
  auto trailing = csr.csr_der;
  trailing.push_back(0);
  EXPECT_THROW(PlatformCaCrypto::ComputePublicKeyFingerprintSha256FromCsr(trailing), CryptographicError);
  EXPECT_THROW(PlatformCaCrypto::ComputePublicKeyFingerprintSha256FromCsr({}), CryptographicError);
  const std::vector<std::uint8_t> truncated(csr.csr_der.begin(), csr.csr_der.begin() + 20);
  EXPECT_THROW(PlatformCaCrypto::ComputePublicKeyFingerprintSha256FromCsr(truncated), CryptographicError);
}

}  // namespace
}  // namespace Varnel::Shared::Crypto
