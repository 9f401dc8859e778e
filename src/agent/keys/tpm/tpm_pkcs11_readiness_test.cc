/*
 * Walks one TpmPkcs11Readiness through software custodies, TPM custody with a missing and then a
 * present device, the mock override, and a missing and then an existing module file, all inside a
 * temporary directory.
 */
#include "agent/keys/tpm/tpm_pkcs11_readiness.h"

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Tpm {
namespace {

using Shared::Configuration::ClientConfig;

TEST(TpmPkcs11ReadinessTest, AnswersForEachCustodyAndDevice) {
  Testing::TempDir dir;
  // The device path is not created yet, so the probe starts out reporting the device as not
  // available.
  const std::string device = (dir / "tpm0").string();
  auto probe = std::make_shared<TpmDeviceProbe>(std::vector<std::string>{device});
  bool mock = false;
  TpmPkcs11Readiness readiness(probe, [&mock](const ClientConfig&) { return mock; });
  ClientConfig config;
  // Seeded with text so the test can check that a successful call clears it.
  std::string error = "stale";

  config.KeyCustody = "software_sealed";
  EXPECT_TRUE(readiness.TryPrepare(config, error));
  EXPECT_EQ(error, "");
  config.KeyCustody = "tpm_wrapped_disk";
  EXPECT_TRUE(readiness.TryPrepare(config, error));

  config.KeyCustody = "";  // the TPM
  EXPECT_FALSE(readiness.TryPrepare(config, error));
  EXPECT_EQ(error, kTpmDeviceAccessDeniedSentence);
  // Once the device file exists the probe passes, and the answer moves on to the could-not-start
  // sentence.
  Testing::WriteFile(device, "");
  EXPECT_FALSE(readiness.TryPrepare(config, error));
  EXPECT_EQ(error, kTpmCouldNotStartSentence);
  mock = true;
  // The mock override wins even while the custody is still TPM.
  EXPECT_TRUE(readiness.TryPrepare(config, error));

  // A configured module path takes the place of the standard candidates; it does not exist until
  // WriteFile creates it below.
  config.TpmPkcs11Module = (dir / "module.so").string();
  EXPECT_EQ(readiness.DescribeMissingModule(config),
            "TPM PKCS#11 module not found at " + config.TpmPkcs11Module +
                ". Install libtpm2-pkcs11-1 (Debian bookworm+, Ubuntu 22.04+) or set TpmPkcs11Module.");
  Testing::WriteFile(config.TpmPkcs11Module, "");
  EXPECT_FALSE(readiness.DescribeMissingModule(config).has_value());
}

}  // namespace
}  // namespace Varnel::Agent::Tpm
