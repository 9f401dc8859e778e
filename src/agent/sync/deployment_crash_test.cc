// kill -9 at random moments while a helper process deploys changing
// material 200 times: no deployed file is ever partial. Then the next cycle
// of the real agent against the test server leaves every certificate
// matching its key and no temporary file behind, repairing a certificate
// left beside an older key.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "agent/sync/testing/deploy_crash_material.h"
#include "testing/server/certificate_routes.h"
#include "testing/server/enrollment_routes.h"
#include "testing/server/heartbeat_routes.h"
#include "testing/server/test_server.h"
#include "testing/support/agent_process.h"
#include "testing/support/kill_rounds.h"
#include "gtest/gtest.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_pki.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Sync {
namespace {

namespace fs = std::filesystem;
// Each of the 3 certificates has 4 prepared versions for the helper to deploy; 200 rounds each
// kill the helper at some moment.
constexpr int kVersions = 4;
constexpr int kCertificates = 3;
constexpr int kKills = 200;

// Both PEM texts are parsed, and X509_check_private_key returns 1 only when the key pairs with the
// certificate's public key. A parse failure on either side gives false. The OpenSSL free functions
// accept null, so cleanup needs no checks.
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
  // Writes 4 × 3 × 3 = 36 files under versions/<v>/<name>/<type>.pem. Each version comes from a
  // new issuance.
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

  // Floored to whole seconds, and the server's Last-Modified is a minute earlier still. Every file
  // deployed after this point is therefore newer than the served material, even at one-second
  // timestamp resolution.
  const auto test_start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  int deployed_checks = 0;
  auto started = std::chrono::steady_clock::now();
  Testing::KillRoundsOptions kills;
  kills.program = VARNEL_SYNC_CRASH_HELPER;
  kills.args = {root.string(), versions.string(), std::to_string(kVersions), std::to_string(kCertificates)};
  kills.rounds = kKills;
  // Runs after each kill. A file that does not exist yet is skipped, since the helper may have
  // died before reaching it.
  Testing::RunKillRounds(kills, [&](int kill_round) {
    for (int i = 0; i < kCertificates; ++i) {
      for (const auto& type : CrashTest::Types()) {
        std::string key = CrashTest::Name(i) + "/" + type + ".pem";
        fs::path file = root / key;
        if (!fs::exists(file)) continue;
        // A count of 1 means the content is a whole version; any torn or mixed content gives 0 and
        // fails the round.
        ASSERT_EQ(complete[key].count(CrashTest::ReadAll(file)), 1u)
            << "round " << kill_round << ": " << key << " is not a complete version";
        ++deployed_checks;
      }
    }
  });
  // Each round can check up to 9 files, so more checks than rounds shows deployments were reached,
  // not just started.
  EXPECT_GT(deployed_checks, kKills);  // most rounds got far enough to deploy

  // The kill between the renames of one certificate, made certain: a newer
  // certificate and full chain beside an older key.
  {
    // Certificate 0 gets a key (version 0's if none was deployed). Its cert.pem and full chain are
    // then overwritten with the first version whose certificate does not pair with that key. The
    // assertion below confirms the mismatch.
    fs::path crashed = root / CrashTest::Name(0);
    if (!fs::exists(crashed / "privkey.pem")) {
      Testing::WriteFile(crashed / "privkey.pem",
                         CrashTest::ReadAll(versions / "0" / CrashTest::Name(0) / "privkey.pem"));
    }
    const std::string key = CrashTest::ReadAll(crashed / "privkey.pem");
    for (int v = 0; v < kVersions; ++v) {
      fs::path version = versions / std::to_string(v) / CrashTest::Name(0);
      if (KeyMatchesCertificate(key, CrashTest::ReadAll(version / "cert.pem"))) continue;
      for (const char* file : {"cert.pem", "fullchain.pem"}) {
        Testing::WriteFile(crashed / file, CrashTest::ReadAll(version / file));
      }
      // Only the first mismatching version is copied.
      break;
    }
    ASSERT_FALSE(KeyMatchesCertificate(key, CrashTest::ReadAll(crashed / "cert.pem")));
  }

  // The next cycle is the real agent's against the test server, which serves
  // the newest material with a Last-Modified older than every deployed file:
  // intact certificates earn 304s and stay, a broken one must be fetched
  // without condition and replaced.
  Testing::TestServer server;
  Testing::TestEnrollmentRoutes enrollment(server);
  enrollment.AcceptToken("crash-test-token");
  Testing::TestHeartbeatRoutes heartbeat(server);
  heartbeat.SetDefaultAnswer(Testing::TestResponse::Json(200, R"({"enabled_services":["certificate_sync"]})"));
  Testing::TestCertificateRoutes certificates(server);
  // Each certificate is granted and served its newest version. The old Last-Modified lets intact
  // directories answer 304, while the damaged one has to be fetched without a condition.
  for (int i = 0; i < kCertificates; ++i) {
    Testing::TestGrantedCertificate row;
    row.primary_dns_name = CrashTest::Name(i);
    certificates.Grant(row);
    fs::path newest = versions / std::to_string(kVersions - 1) / CrashTest::Name(i);
    Testing::TestCertificateMaterial material;
    material.cert = CrashTest::ReadAll(newest / "cert.pem");
    material.fullchain = CrashTest::ReadAll(newest / "fullchain.pem");
    material.chain = ca.CertificatePem();
    material.privkey = CrashTest::ReadAll(newest / "privkey.pem");
    material.last_modified = test_start - std::chrono::minutes(1);
    certificates.SetMaterial(CrashTest::Name(i), material);
  }
  auto trust = server.WriteTrustFiles(dir / "server");
  // The agent's identity install secret: 48 bytes written to a file the configuration names.
  Testing::WriteFile(dir / "agent/secret", std::string(48, 'k'));
  // The agent's storage path is the deploy root the helper wrote into, so it syncs over the same
  // directories, with software-sealed custody.
  Testing::WriteFile(dir / "agent/agent.conf", "ServerUrl " + server.BaseUrl() +
                                                   "\nEnrollmentToken crash-test-token\nIdentityPath identity\n"
                                                   "CertificateStoragePath " + root.string() +
                                                   "\nIdentityInstallSecretPath " + (dir / "agent/secret").string() +
                                                   "\nKeyCustody software_sealed\n");
  Testing::AgentProcess agent(Testing::AgentServiceOptions(VARNEL_AGENT_BINARY, dir.Path(), dir / "agent/agent.conf",
                                                            trust.platform_ca_file));
  ASSERT_TRUE(agent.Started()) << agent.StartError();
  // Waits for the agent to finish one whole sync cycle; timeouts are scaled for slow hosts.
  ASSERT_TRUE(agent.WaitForOutput("sync: complete; next run in 5 minutes", Testing::Scaled(std::chrono::seconds(60))))
      << agent.Out() << agent.Err();
  // SIGTERM is sent and the agent must exit within the scaled 30 seconds.
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.WaitForExit(Testing::Scaled(std::chrono::seconds(30))).has_value()) << agent.Out();
  // The agent must have noticed certificate 0's key and certificate disagreeing.
  EXPECT_NE(agent.Out().find("sync: " + CrashTest::Name(0) + " deployed files are damaged"), std::string::npos)
      << agent.Out();
  // After the cycle, every directory must hold a key that pairs with its certificate, and a full
  // chain that begins with that certificate. No ".tmp" file may be left.
  for (int i = 0; i < kCertificates; ++i) {
    fs::path cert_dir = root / CrashTest::Name(i);
    std::string key = CrashTest::ReadAll(cert_dir / "privkey.pem");
    std::string cert = CrashTest::ReadAll(cert_dir / "cert.pem");
    EXPECT_TRUE(KeyMatchesCertificate(key, cert)) << cert_dir;
    // rfind(cert, 0) == 0 checks that the full chain starts with cert.pem's text.
    EXPECT_EQ(CrashTest::ReadAll(cert_dir / "fullchain.pem").rfind(cert, 0), 0u) << cert_dir;
    for (const auto& entry : fs::directory_iterator(cert_dir)) {
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
  }
  // The kill rounds and the agent cycle together must finish within the scaled 200 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, Testing::Scaled(std::chrono::seconds(200)));
}

}  // namespace
}  // namespace Varnel::Agent::Sync
