/*
 * Covers the snapshot's derived values and operator line, both tpm2_getcap output forms, and the
 * real tool against a software TPM, along with a hanging and a missing tool. It also runs a full
 * capture over an in-memory token reached through a host built for the test. The token is filled
 * until it is expected to report no free memory.
 */
#include "agent/keys/tpm_capacity_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/keys/tpm/shared_pkcs11_module.h"
#include "agent/keys/tpm/testing/pkcs11_test_rig.h"
#include "shared/diagnostics/errors.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Tpm {
namespace {

using Shared::Configuration::ClientConfig;

TEST(TpmCapacitySnapshotTest, DerivedValuesAndOperatorLine) {
  TpmCapacitySnapshot snapshot;
  snapshot.MeasurementSource = "not_tpm";
  EXPECT_EQ(TpmCapacityProbe::FormatOperatorLine(snapshot),
            "TPM capacity: private keys=0, free=n/a, total=n/a, used=n/a, source=not_tpm");
  EXPECT_FALSE(snapshot.UsedPercent().has_value());
  EXPECT_FALSE(snapshot.IsBelowFreePercentThreshold(99));

  // 100000 total and 70000 free give 30000 used, which is 30 percent.
  snapshot.TotalPrivateMemoryBytes = 100000;
  snapshot.FreePrivateMemoryBytes = 70000;
  snapshot.PrivateKeyObjectCount = 2;
  snapshot.MeasurementSource = "pkcs11_token_info";
  EXPECT_EQ(snapshot.UsedPercent(), 30);
  // 30 used is more than 100 - 75 = 25, so a 75 percent threshold warns; with 20 the limit is 80,
  // and it does not.
  EXPECT_TRUE(snapshot.IsBelowFreePercentThreshold(75));
  EXPECT_FALSE(snapshot.IsBelowFreePercentThreshold(20));
  EXPECT_EQ(TpmCapacityProbe::FormatOperatorLine(snapshot),
            "TPM capacity: private keys=2, free=70000, total=100000, used=30000, source=pkcs11_token_info");
  snapshot.FreePrivateMemoryBytes = 0;
  EXPECT_TRUE(snapshot.HasNoFreePrivateMemory());
  // A zero total makes the percentage unknown, even though free is also zero.
  snapshot.TotalPrivateMemoryBytes = 0;
  EXPECT_FALSE(snapshot.UsedPercent().has_value());

  ClientConfig config;
  // Each pair is a setting and the value it should resolve to: unset or out-of-range settings give
  // 20, and 1, 99 and 75 pass through.
  const std::pair<std::optional<std::int32_t>, int> percents[] = {{std::nullopt, 20}, {0, 20}, {100, 20}, {1, 1}, {99, 99}, {75, 75}};
  for (const auto& [setting, resolved] : percents) {
    config.TpmCapacityWarnFreePercent = setting;
    EXPECT_EQ(TpmCapacityProbe::ResolveWarnFreePercent(config), resolved);
  }
}

TEST(TpmCapacityProbeTest, ParsesNvIndexMaxInBothToolForms) {
  // Covers the same-line decimal form and the heading-plus-raw form, raw values that are not
  // hexadecimal, a different property, a raw value after an intervening property, a repeated
  // reading where the last one wins, and a decimal too large for 64 bits.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"TPM_PT_NV_INDEX_MAX: 2048\n", 2048},
      {"TPM2_PT_NV_INDEX_MAX:\n  raw: 0x800\nTPM2_PT_MEMORY:\n", 2048},
      {"TPM2_PT_NV_INDEX_MAX:\n  raw: junk\n", std::nullopt},
      {"TPM2_PT_NV_BUFFER_MAX:\n  raw: 0x400\n", std::nullopt},
      {"TPM2_PT_NV_INDEX_MAX:\nTPM2_PT_MEMORY:\n  raw: 0x400\n", std::nullopt},
      {"TPM_PT_NV_INDEX_MAX : 10\nTPM_PT_NV_INDEX_MAX: 20", 20},
      {"TPM_PT_NV_INDEX_MAX: 99999999999999999999999\n", std::nullopt},
  };
  // Streaming the input names the failing case in the test output.
  for (const auto& [output, total] : cases) EXPECT_EQ(TpmCapacityProbe::ParseNvIndexMax(output), total) << output;
}

// The installed tpm2_getcap against swtpm, and a hanging or missing tool.
TEST(TpmCapacityProbeTest, ReadsTheRealToolAndSurvivesABadOne) {
  Varnel::Testing::TempDir dir;
  TestRigs::Pkcs11TestRig rig(dir / "rig");
  // The rig reports an empty string when the TPM started.
  ASSERT_EQ(rig.StartTpm(), "");
  const auto [total, free] = TpmCapacityProbe::TryReadNvCapacityFromTpm2Getcap();
  // The software TPM is expected to report 2048 through the installed tool, with free left
  // unknown.
  EXPECT_EQ(total, 2048u);
  EXPECT_FALSE(free.has_value());

  // The script outlives the 300 ms time-out by far, so only killing it keeps the run short.
  Varnel::Testing::WriteFile(dir / "hang", "#!/bin/sh\nsleep 30\n");
  std::filesystem::permissions(dir / "hang", std::filesystem::perms::owner_all);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(TpmCapacityProbe::TryReadNvCapacityFromTpm2Getcap((dir / "hang").string(), std::chrono::milliseconds(300)),
            TpmCapacityProbe::NvCapacity{});
  // Ten seconds is well under the script's 30-second sleep, which shows the process was killed at
  // the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // A program that does not exist gives the same empty pair as a time-out.
  EXPECT_EQ(TpmCapacityProbe::TryReadNvCapacityFromTpm2Getcap((dir / "missing").string()), TpmCapacityProbe::NvCapacity{});
}

TEST(TpmCapacityProbeTest, CapturesTheInMemoryToken) {
  Varnel::Testing::TempDir dir;
  // The host's environment lookup answers only VARNEL_PKCS11_MOCK, and its availability always
  // reports a mock module, so capture runs against an in-memory token.
  Keys::AgentKeyStoreHost host{
      Shared::Keys::MachineIdentity((dir / "machine-id").string(),
                                    [](std::string_view name) -> std::optional<std::string> {
                                      if (name == "VARNEL_PKCS11_MOCK") return "1";
                                      return std::nullopt;
                                    }),
      nullptr, nullptr,
      // A slot of its own: an in-memory token no earlier test filled.
      std::make_shared<SharedPkcs11Module>(std::make_shared<TpmPkcs11Availability>(
          TpmPkcs11Availability::SystemHost([](const ClientConfig&) { return true; })))};
  ClientConfig config;
  config.KeyCustody = "software_sealed";
  // A software custody never touches the token and reports "not_tpm".
  EXPECT_EQ(TpmCapacityProbe::Capture(config, host).MeasurementSource, "not_tpm");
  config.KeyCustody = "tpm";
  // Built from the same host as Capture, so the keys generated here are expected to be what
  // Capture counts.
  auto token = Keys::AgentPrivateKeyStoreFactory::CreatePkcs11Library(config, host);
  token->Initialize();
  // Session handle 1 is passed directly to the in-memory token; the test opens no session first.
  token->GenerateRsaKeyPair(1, "a", 1024);
  token->GenerateRsaKeyPair(1, "b", 1024);
  const TpmCapacitySnapshot snapshot = TpmCapacityProbe::Capture(config, host);
  EXPECT_EQ(TpmCapacityProbe::FormatOperatorLine(snapshot),
            "TPM capacity: private keys=2, free=70000, total=100000, used=30000, source=pkcs11_token_info");
  EXPECT_NO_THROW(TpmCapacityProbe::EnsureCanCreateKey(config, host));
  // Fourteen more pairs are expected to leave the token reporting zero free memory, which turns
  // EnsureCanCreateKey into a refusal.
  for (int i = 0; i < 14; ++i) token->GenerateRsaKeyPair(1, "k" + std::to_string(i), 1024);
  EXPECT_THROW(TpmCapacityProbe::EnsureCanCreateKey(config, host), Shared::Diagnostics::NotSupportedError);
}

}  // namespace
}  // namespace Varnel::Agent::Tpm
