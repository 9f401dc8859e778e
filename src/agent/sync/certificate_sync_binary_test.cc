// The real varnel-agent binary against the loopback test server: it enrolls
// with a one-time token, the heartbeat switches certificate sync on, the
// certificates are deployed, a SIGHUP deploys re-issued material at once and
// SIGTERM stops it cleanly.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

#include "gtest/gtest.h"
#include "testing/server/certificate_routes.h"
#include "testing/server/enrollment_routes.h"
#include "testing/server/heartbeat_routes.h"
#include "testing/server/test_server.h"
#include "testing/support/agent_process.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Sync {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(CertificateSyncBinaryTest, EnrollsSyncsOnInstructionAndResyncsOnSighup) {
  Testing::TempDir dir;
  Testing::TestServer server;
  Testing::TestEnrollmentRoutes enrollment(server);
  enrollment.AcceptToken("binary-test-token");
  Testing::TestHeartbeatRoutes heartbeat(server);
  // Every heartbeat gets this answer; the test later checks that the sync service was started from
  // it.
  heartbeat.SetDefaultAnswer(Testing::TestResponse::Json(200, R"({"enabled_services":["certificate_sync"]})"));
  Testing::TestCertificateRoutes certificates(server);
  for (const char* name : {"www.binary.test", "api.binary.test"}) {
    Testing::TestGrantedCertificate row;
    row.primary_dns_name = name;
    certificates.Grant(row);
  }
  auto trust = server.WriteTrustFiles(dir / "server");
  // A 48-byte secret file that the configuration points to through IdentityInstallSecretPath.
  Testing::WriteFile(dir / "agent/secret", std::string(48, 'k'));
  // IdentityPath and CertificateStoragePath are relative; the checks below find the certificates
  // under dir/agent/certs, next to the configuration file.
  Testing::WriteFile(dir / "agent/agent.conf", "ServerUrl " + server.BaseUrl() +
                                                   "\nEnrollmentToken binary-test-token\nIdentityPath identity\n"
                                                   "CertificateStoragePath certs\nIdentityInstallSecretPath " +
                                                   (dir / "agent/secret").string() +
                                                   "\nKeyCustody software_sealed\nPostHookScript \"echo hooked\"\n");

  // The platform CA file from WriteTrustFiles is what lets the agent accept the loopback server's
  // TLS certificate.
  Testing::AgentProcess agent(Testing::AgentServiceOptions(VARNEL_AGENT_BINARY, dir.Path(), dir / "agent/agent.conf",
                                                            trust.platform_ca_file));
  ASSERT_TRUE(agent.Started()) << agent.StartError();
  // The completion line of the first cycle means enrollment, the heartbeat and both deployments
  // are done; timeouts are scaled for slow machines.
  ASSERT_TRUE(agent.WaitForOutput("sync: complete; next run in 5 minutes", Testing::Scaled(60s)))
      << agent.Out() << agent.Err();
  EXPECT_NE(agent.Out().find("certificate sync service started from heartbeat instruction"), std::string::npos);
  EXPECT_NE(agent.Out().find("post-hook: completed (hooked)"), std::string::npos);
  for (const char* name : {"www.binary.test", "api.binary.test"}) {
    // The deployed privkey.pem must equal the server's key byte for byte, so the key is
    // downloaded, not generated here.
    EXPECT_EQ(Testing::ReadFile(dir / "agent/certs" / name / "privkey.pem"), certificates.Material(name).privkey);
  }

  // New material on the server; SIGHUP runs a cycle now instead of in five minutes.
  certificates.Reissue("www.binary.test");
  agent.Signal(SIGHUP);
  // Both lines must appear in this order: the reload first schedules a sync, then runs it without
  // the five-minute wait.
  ASSERT_TRUE(agent.WaitForOutput("config reload (SIGHUP); sync scheduled", Testing::Scaled(20s))) << agent.Out();
  ASSERT_TRUE(agent.WaitForOutput("config reload (SIGHUP); running sync now", Testing::Scaled(30s))) << agent.Out();
  // Material is read after the reissue, so these are the new bytes the cycle had to deploy.
  auto fresh = certificates.Material("www.binary.test");
  EXPECT_EQ(Testing::ReadFile(dir / "agent/certs/www.binary.test/privkey.pem"), fresh.privkey);
  EXPECT_EQ(Testing::ReadFile(dir / "agent/certs/www.binary.test/cert.pem"), fresh.cert);

  agent.Signal(SIGTERM);
  auto status = agent.WaitForExit(Testing::Scaled(30s));
  ASSERT_TRUE(status.has_value()) << agent.Out();
  // A clean SIGTERM shutdown must end in a normal exit with status 0.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent.Out() << agent.Err();
  // After shutdown no file with a .tmp extension may remain anywhere under the storage tree.
  for (const auto& entry : fs::recursive_directory_iterator(dir / "agent/certs")) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

}  // namespace
}  // namespace Varnel::Agent::Sync
