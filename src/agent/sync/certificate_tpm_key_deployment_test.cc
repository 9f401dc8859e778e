// The sync's deployment of certificates whose key custody is the TPM,
// against the loopback test server.
#include "agent/sync/certificate_tpm_key_deployment.h"

#include <gtest/gtest.h>

#include "agent/sync/certificate_sync_cycle.h"
#include "agent/sync/testing/sync_test_environment.h"
#include "testing/support/log_capture.h"

namespace Varnel::Agent::Sync {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class TpmKeyDeploymentTest : public ::testing::Test {
 protected:
  TpmKeyDeploymentTest() : env_(Testing::TestKeyType::kRsa2048) {
    Testing::TestGrantedCertificate row;
    row.primary_dns_name = "www.example.test";
    env_.Routes().Grant(row);
  }
  SyncResult Run() {
    CertificateSyncCycle cycle(env_.ConfPath().string(), log_.Logger(), env_.MakeHost());
    return cycle.SyncAllCertificatesAsync({});
  }

  SyncTestEnvironment env_;
  Testing::LogCapture log_;
};

// A key that cannot go into the TPM fails the certificate (it is not
// "unchanged"), nothing is deployed in the clear, and the bundles that hold
// the key are not written.
TEST_F(TpmKeyDeploymentTest, AKeyThatCannotBeImportedFailsTheCertificate) {
  env_.WriteConf("TpmPkcs11Module " + (env_.Root() / "no-such-module.so").string() +
                 "\n<Certificate \"www.example.test\">\nKeyCustody tpm\nDownloadTypes cert, fullchain, privkey, "
                 "concat\n</Certificate>\n");
  const SyncResult result = Run();
  EXPECT_FALSE(result.Success) << log_.Joined();
  EXPECT_TRUE(log_.Contains("sync: www.example.test concat not written: it would hold the private key, which stays "
                            "in the TPM"));
  EXPECT_TRUE(log_.Contains("sync: failed for www.example.test: ")) << log_.Joined();
  EXPECT_FALSE(log_.Contains("sync: www.example.test unchanged"));
  EXPECT_EQ(FilesIn(env_.DeployDir("www.example.test")), std::vector<std::string>{});
}

}  // namespace
}  // namespace Varnel::Agent::Sync
