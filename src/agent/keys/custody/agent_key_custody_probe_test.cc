/*
 * Tests AgentKeyCustodyProbe against a KeyStoreTestHost in a temporary directory. A table drives
 * BuildClientSuppliedCustodyCandidates with the capabilities passed in and only the token-room
 * check injected. A separate test checks the install secret, and another checks that Probe reads
 * real device and module files. Every expected list keeps the order Tpm, TpmWrappedDisk,
 * SoftwareSealed, with tiers only ever dropped from it.
 */
#include "agent/keys/custody/agent_key_custody_probe.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "agent/keys/testing/key_store_test_host.h"
#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Keys {
namespace {

using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::CertificateKeyAlgorithmKind;
using Shared::Keys::CertificateKeyCustodyKind;
using Caps = AgentKeyCustodyProbe::Capabilities;
using Tiers = std::vector<AgentKeyCustodyKind>;

constexpr auto kTpm = AgentKeyCustodyKind::Tpm;
constexpr auto kWrapped = AgentKeyCustodyKind::TpmWrappedDisk;
constexpr auto kSealed = AgentKeyCustodyKind::SoftwareSealed;

// How the injected HasNoRoomForNewPkcs11Key behaves: kFree returns false, kFull returns true, and
// kUnreadable throws.
enum class Room { kFree, kFull, kUnreadable };

// One table row. certificate_custody becomes the rule's KeyCustody string, secret says whether the
// install-secret file is kept, and expected is the exact ordered list.
struct CandidateCase {
  const char* name;
  const char* certificate_custody;
  std::optional<CertificateKeyCustodyKind> requirement;
  CertificateKeyAlgorithmKind algorithm;
  Caps capabilities;
  bool secret;
  Room room;
  Tiers expected;
};

// Read across rows: a full or unreadable token drops only Tpm, no install secret drops only
// SoftwareSealed, and a TpmWrappedDisk or SoftwareSealed requirement never yields Tpm. For
// example, "TpmRequired with ECDSA" is empty because Tpm holds RSA keys only and the requirement
// allows no other tier.
TEST(AgentKeyCustodyProbeTest, CandidateTable) {
  // Braces fill TpmPkcs11Available then TpmSealAvailable, so kSealOnly has sealing without the
  // PKCS#11 tier. With it, "sealing only" yields TpmWrappedDisk and SoftwareSealed.
  constexpr Caps kTpmUsable{true, true};
  constexpr Caps kNoTpm{false, false};
  constexpr Caps kSealOnly{false, true};
  const auto rsa = CertificateKeyAlgorithmKind::RSA2048;
  const auto ecdsa = CertificateKeyAlgorithmKind::ECDSAP256;
  const CandidateCase cases[] = {
      {"no requirement, RSA, TPM usable", "tpm", std::nullopt, rsa, kTpmUsable, true, Room::kFree,
       {kTpm, kWrapped, kSealed}},
      {"Either reads as TpmPreferred", "tpm", CertificateKeyCustodyKind::Either, CertificateKeyAlgorithmKind::Either,
       kTpmUsable, true, Room::kFree, {kTpm, kWrapped, kSealed}},
      {"full token drops the Tpm tier", "tpm", std::nullopt, rsa, kTpmUsable, true, Room::kFull, {kWrapped, kSealed}},
      {"unreadable token room still builds", "tpm", std::nullopt, rsa, kTpmUsable, true, Room::kUnreadable,
       {kWrapped, kSealed}},
      {"no TPM on the host", "tpm", std::nullopt, rsa, kNoTpm, true, Room::kFree, {kSealed}},
      {"sealing only", "tpm", std::nullopt, rsa, kSealOnly, true, Room::kFree, {kWrapped, kSealed}},
      {"TpmRequired with ECDSA", "tpm", CertificateKeyCustodyKind::TpmRequired, ecdsa, kTpmUsable, true, Room::kFree,
       {}},
      {"TpmRequired with RSA-4096", "tpm", CertificateKeyCustodyKind::TpmRequired, CertificateKeyAlgorithmKind::RSA4096,
       kTpmUsable, true, Room::kFree, {kTpm}},
      {"TpmWrappedDisk with ECDSA may fall back to software", "tpm", CertificateKeyCustodyKind::TpmWrappedDisk, ecdsa,
       kTpmUsable, true, Room::kFree, {kWrapped, kSealed}},
      {"TpmWrappedDisk with RSA", "tpm", CertificateKeyCustodyKind::TpmWrappedDisk, rsa, kTpmUsable, true, Room::kFree,
       {kWrapped}},
      {"SoftwareSealed is a minimum", "tpm", CertificateKeyCustodyKind::SoftwareSealed, rsa, kTpmUsable, true,
       Room::kFree, {kWrapped, kSealed}},
      {"ECDSA without requirement", "tpm", std::nullopt, CertificateKeyAlgorithmKind::ECDSAP384, kTpmUsable, true,
       Room::kFree, {kWrapped, kSealed}},
      {"certificate software_sealed, TpmRequired", "software_sealed", CertificateKeyCustodyKind::TpmRequired, rsa,
       kTpmUsable, true, Room::kFree, {}},
      {"certificate software_sealed", "software_sealed", std::nullopt, rsa, kTpmUsable, true, Room::kFree, {kSealed}},
      {"certificate tpm_wrapped_disk keeps off software", "tpm_wrapped_disk", std::nullopt, rsa, kTpmUsable, true,
       Room::kFree, {kTpm, kWrapped}},
      {"certificate tpm_wrapped_disk without TPM", "tpm_wrapped_disk", std::nullopt, rsa, kNoTpm, true, Room::kFree, {}},
      {"no install secret", "tpm", std::nullopt, rsa, kTpmUsable, false, Room::kFree, {kTpm, kWrapped}},
      {"no install secret, no TPM", "tpm", std::nullopt, rsa, kNoTpm, false, Room::kFree, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host per case, so a secret file removed for one row does not carry over to the next.
    KeyStoreTestHost test;
    // The configured custody stays software_sealed in every row, yet TPM-usable rows still get
    // Tpm. The list follows the rule's custody and the capabilities, not this setting.
    test.Config().KeyCustody = "software_sealed";
    // Without the file (and with no environment secret), SoftwareSealed leaves the list. "no
    // install secret, no TPM" is therefore empty.
    if (!c.secret) std::filesystem::remove(test.Dir() / "agent-identity.secret");
    Shared::Configuration::ClientCertificateRule rule;
    rule.KeyCustody = c.certificate_custody;
    // Device and readiness probes stay null because the capabilities come from the row; only the
    // room check is supplied.
    AgentKeyCustodyHost host{test.Host(), nullptr, nullptr, [room = c.room](const auto&) {
                               // The "unreadable token room still builds" row expects this throw
                               // to leave out the Tpm tier rather than fail the whole call.
                               if (room == Room::kUnreadable) throw std::runtime_error("no module");
                               return room == Room::kFull;
                             }};
    EXPECT_EQ(AgentKeyCustodyProbe::BuildClientSuppliedCustodyCandidates(test.Config(), &rule, c.requirement,
                                                                         c.algorithm, c.capabilities, host),
              c.expected);
  }
}

// With the file removed, only a non-blank VARNEL_AGENT_IDENTITY_SECRET counts. "   " is blank and
// still reads as false.
TEST(AgentKeyCustodyProbeTest, InstallSecretFromTheEnvironmentCounts) {
  KeyStoreTestHost test;
  std::filesystem::remove(test.Dir() / "agent-identity.secret");
  AgentKeyCustodyHost host{test.Host(), nullptr, nullptr, nullptr};
  EXPECT_FALSE(AgentKeyCustodyProbe::IsInstallSecretAvailable(test.Config(), host));
  test.Environment()["VARNEL_AGENT_IDENTITY_SECRET"] = "   ";
  EXPECT_FALSE(AgentKeyCustodyProbe::IsInstallSecretAvailable(test.Config(), AgentKeyCustodyHost{test.Host(), nullptr, nullptr, nullptr}));
  test.Environment()["VARNEL_AGENT_IDENTITY_SECRET"] = "c2VjcmV0";
  EXPECT_TRUE(AgentKeyCustodyProbe::IsInstallSecretAvailable(test.Config(), AgentKeyCustodyHost{test.Host(), nullptr, nullptr, nullptr}));
}

// The capabilities are what the host has, whatever the configured custody.
TEST(AgentKeyCustodyProbeTest, ProbeAnswersWhatTheHostHas) {
  KeyStoreTestHost test;
  // Empty files are enough to stand for a TPM device node and a PKCS#11 module.
  Varnel::Testing::WriteFile(test.Dir() / "tpmrm0", "");
  Varnel::Testing::WriteFile(test.Dir() / "module.so", "");
  auto device_missing = std::make_shared<Tpm::TpmDeviceProbe>(std::vector<std::string>{(test.Dir() / "none").string()});
  auto device_present =
      std::make_shared<Tpm::TpmDeviceProbe>(std::vector<std::string>{(test.Dir() / "tpmrm0").string()});
  // Readiness is built over a TPM host whose mock switch is off and whose own environment lookup
  // finds nothing.
  Tpm::TpmPkcs11Host tpm_host;
  tpm_host.Device = device_present;
  tpm_host.UseMockModule = [](const Shared::Configuration::ClientConfig&) { return false; };
  tpm_host.Environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto readiness = std::make_shared<Tpm::TpmPkcs11Availability>(tpm_host);

  for (const char* custody : {"software_sealed", "tpm_wrapped_disk", "tpm"}) {
    SCOPED_TRACE(custody);
    test.Config().KeyCustody = custody;
    // A module path that does not exist gives empty capabilities, whether or not the device is
    // present.
    test.Config().TpmPkcs11Module = (test.Dir() / "missing.so").string();
    EXPECT_EQ(AgentKeyCustodyProbe::Probe(test.Config(), {test.Host(), device_missing, readiness, nullptr}), Caps{});
    EXPECT_EQ(AgentKeyCustodyProbe::Probe(test.Config(), {test.Host(), device_present, readiness, nullptr}), Caps{});
    test.Config().TpmPkcs11Module = (test.Dir() / "module.so").string();
    // Under TPM custody the agent's own token store must be ready too (there
    // is none here).
    const bool usable = std::string_view(custody) != "tpm";
    // With device and module present, the answer depends on custody only through the token store.
    // Under tpm no store exists, so both flags are false; under the other two custodies both are
    // true.
    EXPECT_EQ(AgentKeyCustodyProbe::Probe(test.Config(), {test.Host(), device_present, readiness, nullptr}),
              (Caps{usable, usable}));
  }
  // The in-memory token stands in for the TPM.
  test.Environment()["VARNEL_PKCS11_MOCK"] = "1";
  // The switch is set in the test host's environment, since tpm_host's lookup always returns
  // nothing. Custody is still tpm with no token store, and the device is missing, yet both flags
  // are true.
  EXPECT_EQ(AgentKeyCustodyProbe::Probe(test.Config(), {test.Host(), device_missing, readiness, nullptr}),
            (Caps{true, true}));
}

}  // namespace
}  // namespace Varnel::Agent::Keys
