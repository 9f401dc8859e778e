/*
 * Checks that the host capability probe reports TPM/PKCS#11 capabilities from what exists on disk
 * and in the environment, and that it keeps each answer for five minutes. MakeProbe wires three
 * parts to one capability probe: a device probe over a temporary device path, a PKCS#11
 * availability check that shares that device probe, and a key store host whose only environment
 * variable is VARNEL_PKCS11_MOCK. The probe reads time only from now_, which the tests advance by
 * hand.
 */
#include "agent/heartbeat/agent_host_capability_probe.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Heartbeat {
namespace {

using namespace std::chrono_literals;

class CapabilityProbeTest : public ::testing::Test {
 protected:
  // `mock_variable` is what the environment lookup returns for VARNEL_PKCS11_MOCK. Every other
  // name reads as unset.
  std::shared_ptr<AgentHostCapabilityProbe> MakeProbe(std::optional<std::string> mock_variable = std::nullopt) {
    Keys::AgentKeyStoreHost key_host{
        Shared::Keys::MachineIdentity((temp_ / "machine-id").string(),
                                      [mock_variable](std::string_view name) -> std::optional<std::string> {
                                        if (name == "VARNEL_PKCS11_MOCK") return mock_variable;
                                        return std::nullopt;
                                      }),
        nullptr, [](const Shared::Configuration::ClientConfig&) { return false; }};
    // The same device probe instance goes to both the readiness check and the capability probe.
    auto device = std::make_shared<Tpm::TpmDeviceProbe>(std::vector<std::string>{device_.string()});
    Tpm::TpmPkcs11Host tpm_host;
    tpm_host.Device = device;
    tpm_host.UseMockModule = [](const Shared::Configuration::ClientConfig&) { return false; };
    auto readiness = std::make_shared<Tpm::TpmPkcs11Availability>(tpm_host);
    return std::make_shared<AgentHostCapabilityProbe>(device, readiness, key_host, [this] { return now_; });
  }

  Testing::TempDir temp_;
  std::filesystem::path device_ = temp_ / "dev-tpmrm0";
  std::filesystem::path module_ = temp_ / "libtpm2_pkcs11.so";
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(CapabilityProbeTest, ReportsWhatTheHostHasWhateverTheCustody) {
  Shared::Configuration::ClientConfig config;
  config.TpmPkcs11Module = module_.string();
  struct Case {
    std::string custody;
    bool device;
    bool module;
    bool expected;
  };
  // Both capabilities come out true only when the device file and the module file both exist and
  // custody is not "tpm". Each case first deletes both files, so earlier cases leave nothing
  // behind.
  for (const Case& c : {Case{"software_sealed", false, false, false}, Case{"software_sealed", false, true, false},
                        Case{"tpm", true, false, false}, Case{"software_sealed", true, true, true},
                        // Under TPM custody the agent's token store must be
                        // ready as well; there is none here.
                        Case{"tpm", true, true, false}}) {
    std::error_code ignored;
    std::filesystem::remove(device_, ignored);
    std::filesystem::remove(module_, ignored);
    if (c.device) Testing::WriteFile(device_, "");
    if (c.module) Testing::WriteFile(module_, "");
    config.KeyCustody = c.custody;
    EXPECT_EQ(MakeProbe()->Probe(config), (AgentHostCapabilities{c.expected, c.expected}))
        << c.custody << " device=" << c.device << " module=" << c.module;
  }
  // Probing only looks: nothing was created beside the device and module.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp_.Path()), {}), 2);
}

TEST_F(CapabilityProbeTest, InMemoryTokenReportsBothCapabilities) {
  Shared::Configuration::ClientConfig config;
  // Only the exact value "1" turns the in-memory token on; "true" leaves it off. With no device,
  // module or custody set, that leaves both capabilities false.
  EXPECT_EQ(MakeProbe("1")->Probe(config), (AgentHostCapabilities{true, true}));
  EXPECT_EQ(MakeProbe("true")->Probe(config), (AgentHostCapabilities{false, false}));
}

TEST_F(CapabilityProbeTest, AnswerIsKeptForFiveMinutes) {
  Shared::Configuration::ClientConfig config;
  config.KeyCustody = "software_sealed";
  config.TpmPkcs11Module = module_.string();
  Testing::WriteFile(device_, "");
  Testing::WriteFile(module_, "");
  auto probe = MakeProbe();
  EXPECT_TRUE(probe->Probe(config).TpmPkcs11Available);
  // Removing the device after the first probe shows whether the cached answer is reused. At 4
  // minutes it still reads true; at exactly 5 minutes (4 + 1) the probe looks again and finds no
  // device.
  std::filesystem::remove(device_);
  now_ += 4min;
  EXPECT_TRUE(probe->Probe(config).TpmPkcs11Available);
  now_ += 1min;
  EXPECT_FALSE(probe->Probe(config).TpmPkcs11Available);
}

}  // namespace
}  // namespace Varnel::Agent::Heartbeat
