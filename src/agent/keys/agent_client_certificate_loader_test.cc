/*
 * Tests the certificate loader against a replaceable test host and a shared throwaway CA. Cases
 * cover a software-sealed identity enrolled through SoftwareSealedKeyStore, a PEM key pair issued
 * directly, and the failure texts for blank paths, a foreign certificate, TPM-wrapped custody and
 * a missing install secret. A derived fixture puts a TPM identity into a mock PKCS#11 token, using
 * a shared module slot and an OpenSSL layout that has neither provider nor engine. Standalone
 * tests check how AgentTpmTlsBinding maps raw bind failures to operator sentences and how PEM
 * blocks are split.
 */
#include "agent/keys/agent_client_certificate_loader.h"

#include <gtest/gtest.h>

#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/keys/agent_tpm_tls_binding.h"
#include "agent/keys/testing/key_store_test_host.h"
#include "agent/keys/tpm/shared_pkcs11_module.h"
#include "agent/keys/tpm/tpm_device_probe.h"
#include "agent/keys/tpm_pkcs11_openssl_provider.h"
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
using Varnel::Testing::TestCertificateAuthority;
using Varnel::Testing::TestCertificateOptions;
using Varnel::Testing::WriteFile;

class AgentClientCertificateLoaderTest : public ::testing::Test {
 protected:
  static const TestCertificateAuthority& Ca() {
    // Built once per process and never freed, so every test in both fixtures signs with the same
    // root.
    static const TestCertificateAuthority* ca = new TestCertificateAuthority(TestCertificateAuthority::CreateRoot("Identity CA"));
    return *ca;
  }

  // Enrolls a software-sealed identity: sealed agent.key.enc plus agent.crt
  // issued for its CSR (followed by the CA certificate, CRLF line ends).
  void EnrollSoftwareSealed() {
    SoftwareSealedKeyStore store(test_.Config(), test_.Host().Identity);
    const auto result = store.GenerateEnrollmentKey("CN=varnel-agent", "");
    // Promotion turns the staged key into the identity key that the later Load calls open.
    store.PromoteStagedKey(result.Reference());
    // The leaf comes first and the CA certificate follows, so loading shows that only the first
    // block is used.
    std::string pem = Ca().SignCsr(result.CsrPem(), TestCertificateOptions::Client("0b7f6c2e-1111-4a2b-9c3d-000000000001")) +
                      Ca().CertificatePem();
    std::string crlf;
    // Every '\n' becomes "\r\n", so the loader's carriage-return stripping is exercised on a real
    // certificate file.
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
  // The sealed path is neither PEM nor a key reference, so it takes the sealed route.
  const auto certificate = Load(SealedPath());
  EXPECT_TRUE(certificate.HasPrivateKey());
  EXPECT_EQ(certificate.SubjectCommonName(), "varnel-agent");  // the first block, not the CA
  // Starts non-empty to show that a successful check clears it.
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
  // A blank certificate path alone is enough for kPathsRequired; the key path "k" is never
  // examined.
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
  // Through the Try check the same mismatch becomes false, and the caught CryptographicError
  // becomes the generic text.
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
    // The device sentence is expected to come through as is, not turned into kNotPemOrSealed.
    EXPECT_EQ(e.Message(), Tpm::kTpmDeviceAccessDeniedSentence);
  }

  // With the secret removed, the install-secret check fails first, before the mismatching
  // certificate is even read.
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
  // error held the generic text from the earlier mismatch, so this also shows that the check
  // clears it.
  EXPECT_EQ(error, "");
}

// A TPM identity in the in-memory token: the key reference, its
// certificate, and the host whose key stores use the token.
class TpmIdentityLoaderTest : public AgentClientCertificateLoaderTest {
 protected:
  // The custody "tpm" plus the mock switch select the in-memory token; the availability callback
  // always answers true, so the slot never depends on a real TPM device.
  TpmIdentityLoaderTest() {
    test_.Config().KeyCustody = "tpm";
    test_.Environment()["VARNEL_PKCS11_MOCK"] = "1";
    const auto availability = std::make_shared<Tpm::TpmPkcs11Availability>(
        Tpm::TpmPkcs11Availability::SystemHost([](const Shared::Configuration::ClientConfig&) { return true; }));
    slot_ = std::make_shared<Tpm::SharedPkcs11Module>(availability);
  }
  AgentKeyStoreHost TpmHost() {
    // Copies the test host and swaps in the shared slot, an always-true availability check and an
    // empty OpenSSL layout, so the key stores use the mock token while no OpenSSL bind is found.
    AgentKeyStoreHost host = test_.Host();
    host.Pkcs11 = slot_;
    host.TpmPkcs11Available = [](const Shared::Configuration::ClientConfig&) { return true; };
    host.OpenSsl = std::make_shared<TpmOpenSslLayout>();  // neither provider nor engine
    return host;
  }
  // The identity key in the token and a certificate for `csr` (the key's own
  // request when empty); returns the reference path.
  std::string Enroll(bool certificate_for_other_key = false) {
    // The ".keyref" ending sends later loads down the key-reference route.
    const std::string keyref = (fs::path(test_.Config().IdentityPath) / "client.keyref").string();
    auto store = AgentPrivateKeyStoreFactory::Create(test_.Config(), TpmHost());
    const auto result = store->GenerateEnrollmentKey("CN=varnel-agent", keyref);
    // The generated key's reference is saved to the file that the loader and the TPM binding check
    // read back.
    Shared::Keys::AgentPrivateKeyReferenceFile::Write(keyref, result.Reference());
    const auto options = TestCertificateOptions::Client("0b7f6c2e-1111-4a2b-9c3d-000000000002");
    // With certificate_for_other_key set, the certificate is issued for a fresh key pair rather
    // than for the token key's CSR, which produces a mismatch.
    WriteFile(CertPath(), certificate_for_other_key ? Ca().Issue(options).certificate_pem
                                                    : Ca().SignCsr(result.CsrPem(), options));
    return keyref;
  }
  Shared::Crypto::X509Certificate LoadTpm(const std::string& keyref, Purpose purpose) {
    return AgentClientCertificateLoader::LoadClientLeafCertificate(test_.Config(), CertPath(), keyref, purpose,
                                                                   TpmHost());
  }

  std::shared_ptr<Tpm::SharedPkcs11Module> slot_;
};

TEST_F(TpmIdentityLoaderTest, TokenKeyIsBoundAndCheckedAgainstTheCertificate) {
  const std::string keyref = Enroll();
  // Both purposes are expected to yield a certificate carrying its private key.
  for (const Purpose purpose : {Purpose::StartupValidation, Purpose::MutualTlsRuntime}) {
    const auto certificate = LoadTpm(keyref, purpose);
    EXPECT_TRUE(certificate.HasPrivateKey());
  }
  std::string error;
  EXPECT_TRUE(AgentClientCertificateLoader::TryVerifyTpmIdentityBinding(test_.Config(), CertPath(), keyref, error,
                                                                        TpmHost()))
      << error;

  // A certificate of another key.
  Enroll(/*certificate_for_other_key=*/true);
  try {
    LoadTpm(keyref, Purpose::MutualTlsRuntime);
    FAIL() << "a certificate of another key was bound";
  } catch (const InvalidStateError& failure) {
    EXPECT_EQ(failure.Message(), AgentTpmTlsBinding::kMismatchSentence);
  }
  EXPECT_FALSE(AgentClientCertificateLoader::TryVerifyTpmIdentityBinding(test_.Config(), CertPath(), keyref, error,
                                                                         TpmHost()));
  EXPECT_EQ(error, AgentClientCertificateLoader::kGenericFailure);
}

TEST_F(TpmIdentityLoaderTest, WithoutProviderOrEngineOnlyStartupValidationPasses) {
  const std::string keyref = Enroll();
  test_.Environment().erase("VARNEL_PKCS11_MOCK");
  // The module path names the in-memory token: the key stores still use it,
  // while the loader looks for an OpenSSL bind and finds none.
  test_.Config().TpmPkcs11Module = "token.mock";
  try {
    LoadTpm(keyref, Purpose::MutualTlsRuntime);
    FAIL() << "runtime TLS without an OpenSSL bind";
  } catch (const InvalidStateError& failure) {
    EXPECT_EQ(failure.Message(), AgentTpmTlsBinding::kBindRequired);
  }
  // StartupValidation is expected to return the certificate without a private key rather than
  // fail.
  const auto validated = LoadTpm(keyref, Purpose::StartupValidation);
  EXPECT_FALSE(validated.HasPrivateKey());
  EXPECT_FALSE(validated.IsEmpty());
}

TEST_F(TpmIdentityLoaderTest, ReferenceProblemsAreReportedBeforeTheToken) {
  // The upper-case name is still expected to count as a key reference, since the check below
  // expects the generic text rather than the "reference is required" text.
  const fs::path keyref = fs::path(test_.Config().IdentityPath) / "CLIENT.KEYREF";
  EnrollSoftwareSealed();
  std::string error;
  // The sealed key path is not a key reference, so the check stops at its first test.
  EXPECT_FALSE(AgentClientCertificateLoader::TryVerifyTpmIdentityBinding(test_.Config(), CertPath(), SealedPath(),
                                                                         error, TpmHost()));
  EXPECT_EQ(error, "Identity key reference is required for TPM storage.");
  // A reference that holds only a version field; TryRead is expected to reject it, which becomes
  // kGenericFailure.
  WriteFile(keyref, "{\"version\":2}");
  EXPECT_FALSE(AgentClientCertificateLoader::TryVerifyTpmIdentityBinding(test_.Config(), CertPath(), keyref.string(),
                                                                         error, TpmHost()));
  EXPECT_EQ(error, "The operation could not be completed. Try again or contact support.");
  // The loader reads the same file through AgentPrivateKeyReferenceFile::Read and is expected to
  // throw from there.
  EXPECT_ANY_THROW(LoadTpm(keyref.string(), Purpose::StartupValidation));
}

TEST(TpmTlsBindFailureTest, FailureTextsMapToOperatorSentences) {
  Shared::Configuration::ClientConfig config;
  // The store path is expected to appear verbatim in the mapped sentences.
  config.TpmPkcs11Store = "/var/lib/store";
  Shared::Keys::AgentPrivateKeyReference reference;
  reference.ObjectLabel = "agent-identity";
  const struct {
    std::string failure;
    std::string sentence;
  } cases[] = {
      {"Agent identity certificate public key does not match the TPM PKCS#11 private key.",
       std::string(AgentTpmTlsBinding::kMismatchSentence)},
      {"key is NON-EXPORTABLE", std::string(AgentTpmTlsBinding::kBindRequired)},
      {"The PKCS#11 key pkcs11:x was not found in the token (x).",
       "TPM identity key 'agent-identity' was not found in token store /var/lib/store. Re-run enroll or recreate the "
       "key with varnel-agent enroll."},
      {"something else",
       "TPM agent identity could not be bound for TLS (IoError). Verify token store /var/lib/store contains key "
       "'agent-identity', then re-run enroll."},
  };
  for (const auto& row : cases) {
    // Each raw text is wrapped as an IoError. The last row shows that unrecognised text yields a
    // sentence naming the error kind, the token store and the key label.
    EXPECT_EQ(AgentTpmTlsBinding::MapTpmTlsBindFailure(config, reference, Shared::Diagnostics::IoError(row.failure))
                  .Message(),
              row.sentence)
        << row.failure;
  }
}

// Covers CRLF lines, lower-case markers, leading junk and a trailing unterminated block: the first
// two blocks come back with '\n' endings and the third is dropped.
TEST(AgentClientCertificateLoaderBlocksTest, ExtractPemCertificateBlocks) {
  const std::string text =
      "junk\r\n-----BEGIN CERTIFICATE-----\r\nAAA\r\n-----END CERTIFICATE-----\r\n"
      "-----begin certificate-----\nBBB\n-----end certificate-----\n"
      "-----BEGIN CERTIFICATE-----\nCCC\n";
  EXPECT_EQ(AgentClientCertificateLoader::ExtractPemCertificateBlocks(text),
            (std::vector<std::string>{"-----BEGIN CERTIFICATE-----\nAAA\n-----END CERTIFICATE-----\n",
                                      "-----begin certificate-----\nBBB\n-----end certificate-----\n"}));
  // Text with no BEGIN line gives an empty list, which ReadLeafCertificate answers by parsing the
  // whole text.
  EXPECT_TRUE(AgentClientCertificateLoader::ExtractPemCertificateBlocks("no blocks").empty());
}

}  // namespace
}  // namespace Varnel::Agent::Keys
