#include "agent/keys/agent_client_certificate_loader.h"

#include <gtest/gtest.h>

#include "agent/keys/testing/key_store_test_host.h"
#include "agent/keys/tpm/tpm_device_probe.h"
#include "agent/keys/software_sealed_key_store.h"
#include "shared/crypto/crypto_error.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_pki.h"

namespace Varnel::Agent::Keys {
namespace {

namespace fs = std::filesystem;
using Purpose = AgentIdentityCertificateLoadPurpose;
using Shared::Crypto::CryptographicError;
using Shared::Diagnostics::InvalidStateError;
using Shared::Diagnostics::NotSupportedError;
using Testing::TestCertificateAuthority;
using Testing::TestCertificateOptions;
using Testing::WriteFile;

class AgentClientCertificateLoaderTest : public ::testing::Test {
 protected:
  static const TestCertificateAuthority& Ca() {
    static const TestCertificateAuthority* ca = new TestCertificateAuthority(TestCertificateAuthority::CreateRoot("Identity CA"));
    return *ca;
  }

  // Enrolls a software-sealed identity: sealed agent.key.enc plus agent.crt
  // issued for its CSR (followed by the CA certificate, CRLF line ends).
  void EnrollSoftwareSealed() {
    SoftwareSealedKeyStore store(test_.Config(), test_.Host().Identity);
    const auto result = store.GenerateEnrollmentKey("CN=varnel-agent", "");
    store.PromoteStagedKey(result.Reference());
    std::string pem = Ca().SignCsr(result.CsrPem(), TestCertificateOptions::Client("0b7f6c2e-1111-4a2b-9c3d-000000000001")) +
                      Ca().CertificatePem();
    std::string crlf;
    for (char c : pem) {
      if (c == '\n') crlf.push_back('\r');
      crlf.push_back(c);
    }
    WriteFile(CertPath(), crlf);
  }

  std::string CertPath() const { return (fs::path(test_.Config().IdentityPath) / "agent.crt").string(); }
  std::string SealedPath() const { return (fs::path(test_.Config().IdentityPath) / "agent.key.enc").string(); }

  Shared::Crypto::X509Certificate Load(std::string_view key_path, Purpose purpose = Purpose::MutualTlsRuntime) {
    return AgentClientCertificateLoader::LoadClientLeafCertificate(test_.Config(), CertPath(), key_path, purpose,
                                                                   test_.Host());
  }

  KeyStoreTestHost test_;
};

TEST_F(AgentClientCertificateLoaderTest, SoftwareSealedIdentityIsJoinedWithItsKey) {
  EnrollSoftwareSealed();
  const auto certificate = Load(SealedPath());
  EXPECT_TRUE(certificate.HasPrivateKey());
  EXPECT_EQ(certificate.SubjectCommonName(), "varnel-agent");  // the first block, not the CA
  std::string error = "stale";
  EXPECT_TRUE(AgentClientCertificateLoader::TryVerifySoftwareSealedIdentityBinding(test_.Config(), CertPath(),
                                                                                  SealedPath(), error, test_.Host()));
  EXPECT_EQ(error, "");
}

TEST_F(AgentClientCertificateLoaderTest, PemKeyFilesGoThroughThePemLoader) {
  const auto credential = Ca().Issue(TestCertificateOptions::Client("0b7f6c2e-1111-4a2b-9c3d-000000000002"));
  credential.WriteCertificate(CertPath());
  const fs::path key_path = fs::path(test_.Config().IdentityPath) / "agent.key";
  credential.WritePrivateKey(key_path);
  // No install secret is needed for a PEM key.
  fs::remove(test_.Dir() / "agent-identity.secret");
  EXPECT_TRUE(Load(key_path.string()).HasPrivateKey());
}

TEST_F(AgentClientCertificateLoaderTest, Failures) {
  EXPECT_THROW(AgentClientCertificateLoader::LoadClientLeafCertificate(test_.Config(), " ", "k", Purpose::StartupValidation,
                                                                       test_.Host()),
               InvalidStateError);
  EnrollSoftwareSealed();

  // A certificate that is not the sealed key's.
  Ca().Issue(TestCertificateOptions::Client("0b7f6c2e-1111-4a2b-9c3d-000000000003")).WriteCertificate(CertPath());
  try {
    Load(SealedPath());
    ADD_FAILURE();
  } catch (const CryptographicError& e) {
    EXPECT_EQ(e.Message(), "Agent identity certificate public key does not match the TPM PKCS#11 private key.");
  }
  std::string error;
  EXPECT_FALSE(AgentClientCertificateLoader::TryVerifySoftwareSealedIdentityBinding(test_.Config(), CertPath(),
                                                                                   SealedPath(), error, test_.Host()));
  EXPECT_EQ(error, "The operation could not be completed. Try again or contact support.");

  // Under tpm_wrapped_disk the identity is opened through the TPM, which
  // this host lacks.
  test_.Config().KeyCustody = "tpm_wrapped_disk";
  try {
    Load(SealedPath());
    ADD_FAILURE();
  } catch (const InvalidStateError& e) {
    EXPECT_EQ(e.Message(), Tpm::kTpmDeviceAccessDeniedSentence);
  }

  test_.Config().KeyCustody = "software_sealed";
  fs::remove(test_.Dir() / "agent-identity.secret");
  try {
    Load(SealedPath());
    ADD_FAILURE();
  } catch (const InvalidStateError& e) {
    EXPECT_EQ(e.Message(),
              "Install secret is not available for software-sealed identity. Ensure agent-identity.secret is installed "
              "or set VARNEL_AGENT_IDENTITY_SECRET.");
  }
  // Missing files: false without a text.
  EXPECT_FALSE(AgentClientCertificateLoader::TryVerifySoftwareSealedIdentityBinding(
      test_.Config(), CertPath(), SealedPath() + ".none", error, test_.Host()));
  EXPECT_EQ(error, "");
}

TEST_F(AgentClientCertificateLoaderTest, TpmKeyReferencesAreNotSupportedYet) {
  const fs::path keyref = fs::path(test_.Config().IdentityPath) / "CLIENT.KEYREF";
  Shared::Keys::AgentPrivateKeyReference reference;
  reference.TokenLabel = "varnel-agent";
  reference.ObjectLabel = "agent-identity";
  Shared::Keys::AgentPrivateKeyReferenceFile::Write(keyref.string(), reference);
  EnrollSoftwareSealed();
  EXPECT_THROW(Load(keyref.string(), Purpose::StartupValidation), NotSupportedError);

  std::string error;
  EXPECT_FALSE(AgentClientCertificateLoader::TryVerifyTpmIdentityBinding(test_.Config(), CertPath(), keyref.string(), error));
  EXPECT_EQ(error, AgentClientCertificateLoader::kTpmNotSupported);
  EXPECT_FALSE(AgentClientCertificateLoader::TryVerifyTpmIdentityBinding(test_.Config(), CertPath(), SealedPath(), error));
  EXPECT_EQ(error, "Identity key reference is required for TPM storage.");
  WriteFile(keyref, "{\"version\":2}");
  EXPECT_FALSE(AgentClientCertificateLoader::TryVerifyTpmIdentityBinding(test_.Config(), CertPath(), keyref.string(), error));
  EXPECT_EQ(error, "The operation could not be completed. Try again or contact support.");
}

TEST(AgentClientCertificateLoaderBlocksTest, ExtractPemCertificateBlocks) {
  const std::string text =
      "junk\r\n-----BEGIN CERTIFICATE-----\r\nAAA\r\n-----END CERTIFICATE-----\r\n"
      "-----begin certificate-----\nBBB\n-----end certificate-----\n"
      "-----BEGIN CERTIFICATE-----\nCCC\n";
  EXPECT_EQ(AgentClientCertificateLoader::ExtractPemCertificateBlocks(text),
            (std::vector<std::string>{"-----BEGIN CERTIFICATE-----\nAAA\n-----END CERTIFICATE-----\n",
                                      "-----begin certificate-----\nBBB\n-----end certificate-----\n"}));
  EXPECT_TRUE(AgentClientCertificateLoader::ExtractPemCertificateBlocks("no blocks").empty());
}

}  // namespace
}  // namespace Varnel::Agent::Keys
