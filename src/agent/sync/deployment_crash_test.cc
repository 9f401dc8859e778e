// kill -9 at random moments while a helper process deploys changing
// material 200 times: no deployed file is ever partial, and one complete
// cycle afterwards leaves every certificate matching its key and no
// temporary file behind.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "agent/sync/deploy_crash_material.h"
#include "gtest/gtest.h"
#include "shared/diagnostics/logger.h"
#include "testing/support/kill_rounds.h"
#include "testing/support/sanitizer_build.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_pki.h"

namespace Varnel::Agent::Sync {
namespace {

namespace fs = std::filesystem;
constexpr int kVersions = 4;
constexpr int kCertificates = 3;
constexpr int kKills = 200;

bool KeyMatchesCertificate(const std::string& key_pem, const std::string& cert_pem) {
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  bool match = key != nullptr && cert != nullptr && X509_check_private_key(cert, key) == 1;
  EVP_PKEY_free(key);
  X509_free(cert);
  BIO_free(key_bio);
  BIO_free(cert_bio);
  return match;
}

TEST(DeploymentCrashTest, KilledDeploymentsNeverLeavePartialFiles) {
  Testing::TempDir dir;
  fs::path versions = dir / "versions";
  fs::path root = dir / "deploy";
  // Every complete file a deployment may leave, per certificate and type.
  std::map<std::string, std::set<std::string>> complete;
  auto ca = Testing::TestCertificateAuthority::CreateRoot("Crash Test CA");
  for (int v = 0; v < kVersions; ++v) {
    for (int i = 0; i < kCertificates; ++i) {
      std::string name = CrashTest::Name(i);
      auto credential = ca.Issue(Testing::TestCertificateOptions::Server(name, {name}));
      std::map<std::string, std::string> files{{"cert", credential.certificate_pem},
                                               {"fullchain", credential.certificate_pem + ca.CertificatePem()},
                                               {"privkey", credential.private_key_pem}};
      for (const auto& [type, content] : files) {
        Testing::WriteFile(versions / std::to_string(v) / name / (type + ".pem"), content);
        complete[name + "/" + type + ".pem"].insert(content);
      }
    }
  }

  int deployed_checks = 0;
  auto started = std::chrono::steady_clock::now();
  Testing::KillRoundsOptions kills;
  kills.program = VARNEL_SYNC_CRASH_HELPER;
  kills.args = {root.string(), versions.string(), std::to_string(kVersions), std::to_string(kCertificates)};
  kills.rounds = kKills;
  Testing::RunKillRounds(kills, [&](int kill_round) {
    for (int i = 0; i < kCertificates; ++i) {
      for (const auto& type : CrashTest::Types()) {
        std::string key = CrashTest::Name(i) + "/" + type + ".pem";
        fs::path file = root / key;
        if (!fs::exists(file)) continue;
        ASSERT_EQ(complete[key].count(CrashTest::ReadAll(file)), 1u)
            << "round " << kill_round << ": " << key << " is not a complete version";
        ++deployed_checks;
      }
    }
  });
  EXPECT_GT(deployed_checks, kKills);  // most rounds got far enough to deploy

  // One complete cycle with the newest material.
  CrashTest::VersionedMaterialClient client{versions};
  Shared::Configuration::ClientConfig config;
  config.ServerUrl = "https://crash.test";
  config.KeyCustody = "software_sealed";
  CertificateArtifactSync sync([&client]() -> Shared::Http::IHttpClient& { return client; }, config,
                               *Shared::Diagnostics::NullLogger::Instance());
  client.SetVersion(kVersions - 1, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                                       std::chrono::hours(1));
  CrashTest::DeployAll(sync, root, kCertificates);
  for (int i = 0; i < kCertificates; ++i) {
    fs::path cert_dir = root / CrashTest::Name(i);
    std::string key = CrashTest::ReadAll(cert_dir / "privkey.pem");
    EXPECT_TRUE(KeyMatchesCertificate(key, CrashTest::ReadAll(cert_dir / "cert.pem"))) << cert_dir;
    EXPECT_TRUE(KeyMatchesCertificate(key, CrashTest::ReadAll(cert_dir / "fullchain.pem"))) << cert_dir;
    for (const auto& entry : fs::directory_iterator(cert_dir)) {
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(Testing::kSanitizerBuild ? 300 : 60));
}

}  // namespace
}  // namespace Varnel::Agent::Sync
