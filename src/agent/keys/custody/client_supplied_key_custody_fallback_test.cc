/*
 * Tests ClientSuppliedKeyCustodyFallback::TryGenerate through a fixture whose factory records each
 * tier it is asked to build. That factory throws a PKCS#11 login error for Tpm and an
 * invalid-state error for TpmWrappedDisk, and returns a real SoftwareSealedKeyStore for
 * SoftwareSealed. The tests check the tier chosen, the fallback flag, the ordered failure text,
 * that refused algorithms never reach the factory, and that other errors propagate. A last test
 * uses the real factory with the in-memory token.
 */
#include "agent/keys/custody/client_supplied_key_custody_fallback.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/keys/software_sealed_key_store.h"
#include "agent/keys/testing/key_store_test_host.h"
#include "agent/keys/tpm/pkcs11_exception.h"
#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "agent/keys/tpm_wrapped_disk_key_store.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Keys {
namespace {

namespace fs = std::filesystem;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::CertificateKeyAlgorithmKind;
using Fallback = ClientSuppliedKeyCustodyFallback;

constexpr auto kTpmTier = AgentKeyCustodyKind::Tpm;
constexpr auto kWrappedTier = AgentKeyCustodyKind::TpmWrappedDisk;
constexpr auto kSealedTier = AgentKeyCustodyKind::SoftwareSealed;

// Expected word for word inside the joined failure reason.
const char kWrapFailure[] = "TPM DEK wrap key could not be created. Run varnel-agent tpm status and verify the token store.";

// Stores whose Tpm tier fails with a PKCS#11 error, whose TPM-wrapped tier
// fails with an invalid-state error, and whose software tier is real.
class FallbackTest : public ::testing::Test {
 protected:
  // Uses a null rule, the fixed label "web-example-test" and RSA2048 unless a test passes another
  // algorithm.
  Fallback::GenerationAttempt Generate(const std::vector<AgentKeyCustodyKind>& candidates,
                                       CertificateKeyAlgorithmKind algorithm = CertificateKeyAlgorithmKind::RSA2048) {
    Shared::Certificate::ClientCsrSubjectOptions subject;
    subject.CommonName = "web.example.test";
    return Fallback::TryGenerate(
        test_.Config(), nullptr, candidates, "web-example-test", "web.example.test", {"web.example.test"}, algorithm,
        subject,
        [this](const Shared::Configuration::ClientConfig& config, const Shared::Configuration::ClientCertificateRule*,
               AgentKeyCustodyKind tier) -> std::unique_ptr<IAgentPrivateKeyStore> {
          // Lets tests check both build order and that a tier skipped for its algorithm was never
          // built.
          built_.push_back(tier);
          if (tier == kTpmTier) throw Tpm::Pkcs11Exception("login", 0xA0);
          if (tier == kWrappedTier) throw Shared::Diagnostics::InvalidStateError(kWrapFailure);
          // The real sealed store, so a successful attempt leaves a staged key file in the test
          // directory.
          return std::make_unique<SoftwareSealedKeyStore>(config, test_.Host().Identity);
        });
  }
  // Builds the expected sentence with the same description function the fallback uses, so the test
  // does not hard-code PKCS#11 text.
  std::string TpmReason() const {
    return "tpm: " + Tpm::TpmPkcs11Availability::DescribePkcs11Failure(Tpm::Pkcs11Exception("login", 0xA0));
  }

  KeyStoreTestHost test_;
  std::vector<AgentKeyCustodyKind> built_;
};

TEST_F(FallbackTest, FailingTiersFallBackToTheNextOne) {
  const auto attempt = Generate({kTpmTier, kWrappedTier, kSealedTier});
  ASSERT_TRUE(attempt.Succeeded);
  EXPECT_EQ(attempt.Storage, kSealedTier);
  // Stored at index 2, so the fallback flag is set.
  EXPECT_TRUE(attempt.UsedFallbackTier);
  EXPECT_FALSE(attempt.FailureReason.has_value());
  EXPECT_EQ(attempt.Generated->Reference().Storage, kSealedTier);
  EXPECT_EQ(attempt.Generated->Reference().ObjectLabel, "web-example-test");
  // The sealed store stages the key beside its final name rather than writing it in place.
  EXPECT_TRUE(fs::exists(test_.Dir() / "keys" / "web-example-test.key.enc.staged"));
  EXPECT_EQ(built_, (std::vector{kTpmTier, kWrappedTier, kSealedTier}));

  // An RSA key stored by the only candidate is not a fallback.
  const auto first = Generate({kSealedTier});
  ASSERT_TRUE(first.Succeeded);
  EXPECT_FALSE(first.UsedFallbackTier);
}

TEST_F(FallbackTest, EveryTierFailingGivesTheReasonsInOrder) {
  // A 16-byte install secret makes the real sealed store fail too, with an error the fallback
  // collects rather than rethrows.
  Varnel::Testing::WriteFile(test_.Dir() / "agent-identity.secret", std::string(16, 's'));
  const auto attempt = Generate({kTpmTier, kWrappedTier, kSealedTier});
  EXPECT_FALSE(attempt.Succeeded);
  EXPECT_FALSE(attempt.Storage.has_value());
  EXPECT_FALSE(attempt.Generated.has_value());
  // The flag stays false when nothing was stored.
  EXPECT_FALSE(attempt.UsedFallbackTier);
  // One sentence per tier in candidate order, joined by single spaces.
  EXPECT_EQ(attempt.FailureReason, TpmReason() + " tpm_wrapped_disk: " + kWrapFailure +
                                       " software_sealed: Install secret must be at least 32 bytes.");

  EXPECT_EQ(Generate({}).FailureReason, std::string(Fallback::kNoTier));
}

// A tier whose rules refuse the algorithm is skipped before its store is
// built, so no ECDSA key is ever made in the TPM tier.
TEST_F(FallbackTest, TierAlgorithmRulesAreCheckedBeforeTheKeyIsMade) {
  // Tpm is refused for ECDSA before its store is built, so the key lands in SoftwareSealed at
  // index 1.
  const auto attempt = Generate({kTpmTier, kSealedTier}, CertificateKeyAlgorithmKind::ECDSAP256);
  ASSERT_TRUE(attempt.Succeeded);
  EXPECT_EQ(attempt.Storage, kSealedTier);
  EXPECT_TRUE(attempt.UsedFallbackTier);
  EXPECT_EQ(attempt.Generated->Reference().Algorithm, "ecdsa_p256");
  EXPECT_EQ(built_, std::vector{kSealedTier});

  built_.clear();
  // With Tpm the only candidate, the reason is just the RSA-only sentence and the factory is never
  // called.
  const auto refused = Generate({kTpmTier}, CertificateKeyAlgorithmKind::ECDSAP384);
  EXPECT_EQ(refused.FailureReason, "tpm: TPM key storage supports RSA-2048 and RSA-4096 only in this release.");
  EXPECT_TRUE(built_.empty());
}

TEST_F(FallbackTest, OtherErrorsEndTheAttempt) {
  Shared::Certificate::ClientCsrSubjectOptions subject;
  // The I/O error from the first tier escapes TryGenerate; SoftwareSealed is never tried.
  EXPECT_THROW(Fallback::TryGenerate(
                   test_.Config(), nullptr, {kWrappedTier, kSealedTier}, "a", "a", {"a"},
                   CertificateKeyAlgorithmKind::RSA2048, subject,
                   [](const auto&, const auto*, AgentKeyCustodyKind) -> std::unique_ptr<IAgentPrivateKeyStore> {
                     throw Shared::Diagnostics::IoError("disk gone");
                   }),
               Shared::Diagnostics::IoError);
  // Tabs and spaces alone count as blank, which yields kBlankDetail.
  EXPECT_EQ(Fallback::FormatTierFailure(kWrappedTier, "  \t"),
            "tpm_wrapped_disk: Key custody requirements could not be met on this host.");
  EXPECT_EQ(Fallback::FormatTierFailure(kSealedTier, " reason. "), "software_sealed: reason.");
}

// Through the factory: the TPM-wrapped tier over the in-memory token.
TEST_F(FallbackTest, TpmWrappedTierThroughTheFactory) {
  // The in-memory token lets the TPM-wrapped store run without a device.
  test_.Environment()["VARNEL_PKCS11_MOCK"] = "1";
  test_.Config().KeyCustody = "tpm_wrapped_disk";
  const AgentKeyStoreHost host = test_.Host();
  Shared::Certificate::ClientCsrSubjectOptions subject;
  subject.CommonName = "api.example.test";
  const auto attempt =
      Fallback::TryGenerate(test_.Config(), nullptr, {kWrappedTier, kSealedTier}, "api-example-test",
                            "api.example.test", {"api.example.test"}, CertificateKeyAlgorithmKind::RSA2048, subject,
                            [&host](const auto& config, const auto* rule, AgentKeyCustodyKind tier) {
                              return AgentPrivateKeyStoreFactory::CreateForCustody(config, rule, tier, host);
                            });
  ASSERT_TRUE(attempt.Succeeded) << attempt.FailureReason.value_or("");
  EXPECT_EQ(attempt.Storage, kWrappedTier);
  EXPECT_FALSE(attempt.UsedFallbackTier);
  // The wrapped tier stages both a blob and a sidecar, and both must exist.
  const auto staged = TpmWrappedDiskKeyStore::Staged(
      TpmWrappedDiskKeyStore::ResolveMaterialPaths(test_.Config(), "api-example-test", false));
  EXPECT_TRUE(fs::exists(staged.Blob));
  EXPECT_TRUE(fs::exists(staged.Sidecar));
}

}  // namespace
}  // namespace Varnel::Agent::Keys
