#include "shared/crypto/platform_ca_pem_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "shared/crypto/crypto_error.h"
#include "shared/diagnostics/errors.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_pki.h"

namespace Varnel::Shared::Crypto {
namespace {

using Testing::TempDir;
using Testing::TestCertificateAuthority;
using Testing::TestCertificateOptions;
using Testing::WriteFile;

constexpr char kA[] = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
constexpr char kB[] = "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----\n";

TEST(PlatformCaPemLoaderTest, ExtractsBlocksTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"two blocks with text around", std::string("junk\n") + kA + "\nmore\n" + kB, {kA, kB}},
      {"END glued to the next BEGIN",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE----------BEGIN CERTIFICATE-----\nBBBB\n"
       "-----END CERTIFICATE-----",
       {kA, kB}},
      {"CRLF line ends",
       "-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n-----BEGIN CERTIFICATE-----\r\nBBBB\r\n"
       "-----END CERTIFICATE-----\r\n",
       {kA, kB}},
      {"lower-case BEGIN opens a block",
       "-----begin certificate-----\nAAAA\n-----END CERTIFICATE-----\n",
       {"-----begin certificate-----\nAAAA\n-----END CERTIFICATE-----\n"}},
      {"BEGIN inside an unfinished block restarts it", "-----BEGIN CERTIFICATE-----\nXXXX\n" + std::string(kA), {kA}},
      {"unterminated last block is dropped", std::string(kA) + "-----BEGIN CERTIFICATE-----\nBBBB\n", {kA}},
      {"empty lines kept inside a block",
       "-----BEGIN CERTIFICATE-----\n\nAAAA\n-----END CERTIFICATE-----",
       {"-----BEGIN CERTIFICATE-----\n\nAAAA\n-----END CERTIFICATE-----\n"}},
      {"other PEM types ignored",
       "-----BEGIN PRIVATE KEY-----\nKKKK\n-----END PRIVATE KEY-----\n" + std::string(kA), {kA}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlatformCaPemLoader::ExtractPemCertificateBlocks(c.text), c.expected);
  }
}

TEST(PlatformCaPemLoaderTest, NormalizeSplitsOnlyGluedBoundaries) {
  EXPECT_EQ(PlatformCaPemLoader::NormalizePemBoundaries("-----END X----------BEGIN Y-----"),
            "-----END X-----\n-----BEGIN Y-----");
  EXPECT_EQ(PlatformCaPemLoader::NormalizePemBoundaries("a\r\n-----END X-----\n-----BEGIN Y-----"),
            "a\n-----END X-----\n-----BEGIN Y-----");
  EXPECT_EQ(PlatformCaPemLoader::NormalizePemBoundaries("-----END -----BEGIN"), "-----END -----BEGIN");
}

class PlatformCaPemLoaderFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform_.emplace(TestCertificateAuthority::CreateRoot("Varnel Platform CA"));
    identity_.emplace(platform_->CreateIntermediate("Varnel Identity CA"));
    middle_.emplace(TestCertificateAuthority::CreateRoot("Unused CA"));
  }
  static void TearDownTestSuite() {
    platform_.reset();
    identity_.reset();
    middle_.reset();
  }
  static std::optional<TestCertificateAuthority> platform_;
  static std::optional<TestCertificateAuthority> identity_;
  static std::optional<TestCertificateAuthority> middle_;
  TempDir dir_;
};

std::optional<TestCertificateAuthority> PlatformCaPemLoaderFilesTest::platform_;
std::optional<TestCertificateAuthority> PlatformCaPemLoaderFilesTest::identity_;
std::optional<TestCertificateAuthority> PlatformCaPemLoaderFilesTest::middle_;

TEST_F(PlatformCaPemLoaderFilesTest, TrustFileBlocksByPosition) {
  const X509Certificate platform = X509Certificate::FromPem(platform_->CertificatePem());
  const X509Certificate identity = X509Certificate::FromPem(identity_->CertificatePem());

  const auto one = dir_ / "one.crt";
  WriteFile(one, platform_->CertificatePem());
  EXPECT_EQ(PlatformCaPemLoader::LoadTrustCaFromFile(one), platform);
  EXPECT_FALSE(PlatformCaPemLoader::TryLoadAgentIdentityCaFromTrustFile(one).has_value());
  EXPECT_FALSE(PlatformCaPemLoader::TryLoadTrustCaFromClientBundle(one).has_value());

  const auto three = dir_ / "three.crt";
  WriteFile(three, identity_->CertificatePem() + middle_->CertificatePem() + platform_->CertificatePem());
  EXPECT_EQ(PlatformCaPemLoader::LoadTrustCaFromFile(three), platform);
  EXPECT_EQ(PlatformCaPemLoader::TryLoadAgentIdentityCaFromTrustFile(three), identity);
  EXPECT_EQ(PlatformCaPemLoader::TryLoadTrustCaFromClientBundle(three), platform);

  EXPECT_FALSE(PlatformCaPemLoader::TryLoadAgentIdentityCaFromTrustFile(dir_ / "missing.crt").has_value());
  EXPECT_FALSE(PlatformCaPemLoader::TryLoadAgentIdentityCaFromTrustFile("").has_value());
  EXPECT_FALSE(PlatformCaPemLoader::TryLoadTrustCaFromClientBundle(dir_ / "missing.crt").has_value());
}

TEST_F(PlatformCaPemLoaderFilesTest, TrustFileErrors) {
  auto expect_message = [](auto&& call, const std::string& message) {
    try {
      call();
      ADD_FAILURE() << "no error for: " << message;
    } catch (const Diagnostics::Error& e) {
      EXPECT_EQ(e.Message(), message);
    }
  };
  expect_message([] { PlatformCaPemLoader::LoadTrustCaFromFile(" "); }, "trustCaPath is required.");
  EXPECT_THROW(PlatformCaPemLoader::LoadTrustCaFromFile(""), Diagnostics::ArgumentError);
  const auto missing = dir_ / "varnel-ca.crt";
  expect_message([&] { PlatformCaPemLoader::LoadTrustCaFromFile(missing); },
                 "Platform CA file not found: " + missing.string());
  const auto empty = dir_ / "empty.crt";
  WriteFile(empty, "no certificates here\n");
  expect_message([&] { PlatformCaPemLoader::LoadTrustCaFromFile(empty); },
                 "No certificate block found in " + empty.string() + ".");
  EXPECT_THROW(PlatformCaPemLoader::LoadTrustCaFromFile(empty), Diagnostics::InvalidStateError);
  const auto garbage = dir_ / "garbage.crt";
  WriteFile(garbage, kA);
  EXPECT_THROW(PlatformCaPemLoader::LoadTrustCaFromFile(garbage), CryptographicError);
  // A present block that does not parse is an error even for the Try loaders.
  const auto two_garbage = dir_ / "two.crt";
  WriteFile(two_garbage, std::string(kA) + kB);
  EXPECT_THROW(PlatformCaPemLoader::TryLoadAgentIdentityCaFromTrustFile(two_garbage), CryptographicError);
}

TEST_F(PlatformCaPemLoaderFilesTest, ClientLeafJoinsTheFirstCertificateWithItsKey) {
  const auto credential = identity_->Issue(TestCertificateOptions::Client("6f9619ff-8b86-d011-b42d-00c04fc964ff"));
  const auto other = identity_->Issue(TestCertificateOptions::Client("6f9619ff-8b86-d011-b42d-00c04fc964ff"));
  const auto cert_path = dir_ / "agent.crt";
  const auto key_path = dir_ / "agent.key";
  std::string bundle = credential.certificate_pem + identity_->CertificatePem();
  for (size_t at = bundle.find('\n'); at != std::string::npos; at = bundle.find('\n', at + 2)) bundle.insert(at, 1, '\r');
  WriteFile(cert_path, bundle);
  credential.WritePrivateKey(key_path);

  const X509Certificate loaded = PlatformCaPemLoader::LoadClientLeafCertificate(cert_path, key_path);
  EXPECT_TRUE(loaded.HasPrivateKey());
  EXPECT_EQ(loaded, X509Certificate::FromPem(credential.certificate_pem));
  EXPECT_EQ(PlatformCaPemLoader::TryLoadTrustCaFromClientBundle(cert_path),
            X509Certificate::FromPem(identity_->CertificatePem()));

  const auto wrong_key = dir_ / "wrong.key";
  other.WritePrivateKey(wrong_key);
  EXPECT_THROW(PlatformCaPemLoader::LoadClientLeafCertificate(cert_path, wrong_key), CryptographicError);

  try {
    PlatformCaPemLoader::LoadClientLeafCertificate(cert_path, "");
    ADD_FAILURE() << "blank key path accepted";
  } catch (const Diagnostics::InvalidStateError& e) {
    EXPECT_STREQ(e.what(), "ClientCertPath and ClientKeyPath are required.");
  }
  EXPECT_THROW(PlatformCaPemLoader::LoadClientLeafCertificate(cert_path, dir_ / "none.key"), Diagnostics::IoError);
}

}  // namespace
}  // namespace Varnel::Shared::Crypto
