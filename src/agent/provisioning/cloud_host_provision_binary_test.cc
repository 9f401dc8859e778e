// The real varnel-agent binary against the loopback test server: it enrolls,
// finds its cloud host waiting for provisioning, runs the playbook (whose
// steps do not see the install secret the agent was given) and reports it
// completed; SIGTERM then stops it cleanly.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

#include "gtest/gtest.h"
#include "testing/server/cloud_routes.h"
#include "testing/server/enrollment_routes.h"
#include "testing/server/heartbeat_routes.h"
#include "testing/server/test_server.h"
#include "testing/support/agent_process.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Provisioning {
namespace {

using namespace std::chrono_literals;

// Enrolls with the accepted token, then waits for the agent to claim the two-step playbook from
// the cloud routes and report its result, which the test server checks.
TEST(CloudHostProvisionBinaryTest, EnrolledAgentRunsThePlaybookWithoutTheInstallSecretAndReportsIt) {
  Testing::TempDir dir;
  Testing::TestServer server;
  Testing::TestEnrollmentRoutes enrollment(server);
  enrollment.AcceptToken("provision-test-token");
  Testing::TestHeartbeatRoutes heartbeat(server);
  Testing::TestCloudRoutes cloud(server);
  const std::string ran = (dir / "ran").string();
  // ${VAR+x} expands to x whenever the variable is set, even to an empty value, so the check step
  // passes only if the secret is absent from its environment; both steps append their name to
  // `ran`, which gives the order checked below.
  cloud.SetProvisioning("3f2504e0-4f89-11d3-9a0c-0305e82c3301", "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d", "base",
                        {{"check", "echo check >> '" + ran + "'; if [ -n \"${VARNEL_AGENT_IDENTITY_SECRET+x}\" ]; "
                                   "then echo 'install secret visible' >&2; exit 1; fi"},
                         {"finish", "echo finish >> '" + ran + "'"}});
  // The CA file written for the test server is handed to the agent through SSL_CERT_FILE, so the
  // agent can make TLS connections to it.
  const auto trust = server.WriteTrustFiles(dir / "server");
  // The configuration names the test server and the token the enrollment routes accept, so the
  // agent can enroll before it polls the cloud status.
  Testing::WriteFile(dir / "agent/agent.conf", "ServerUrl " + server.BaseUrl() +
                                                   "\nEnrollmentToken provision-test-token\nIdentityPath identity\n"
                                                   "CertificateStoragePath certs\nKeyCustody software_sealed\n");

  Testing::AgentProcess agent(Testing::AgentProcessOptions{
      .program = VARNEL_AGENT_BINARY,
      .args = {"--ConfigPath", (dir / "agent/agent.conf").string()},
      // The install secret comes from the environment (48 bytes, Base64).
      .environment = Testing::AgentTestEnvironment(
          dir / "home", {"SSL_CERT_FILE=" + trust.platform_ca_file.string(),
                         "VARNEL_AGENT_IDENTITY_SECRET=a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tr"}),
      .working_directory = dir.Path(),
      .stdout_path = dir / "agent.out",
      .stderr_path = dir / "agent.err",
  });
  ASSERT_TRUE(agent.Started()) << agent.StartError();
  // On timeout both output streams are printed to show how far the agent got.
  ASSERT_TRUE(agent.WaitForOutput("Cloud Host provisioning completed", Testing::Scaled(60s)))
      << agent.Out() << agent.Err();
  EXPECT_NE(agent.Out().find("Cloud Host provision worker started (poll every 30s)"), std::string::npos);
  EXPECT_NE(agent.Out().find("Cloud Host provisioning with playbook base (2 steps)"), std::string::npos);
  // Exactly check, then finish, one line each: the playbook ran once and in order.
  EXPECT_EQ(Testing::ReadFile(dir / "ran"), "check\nfinish\n");
  EXPECT_EQ(cloud.ProvisionStatus(), "ready");
  // A single report, and the test server verified its signature.
  ASSERT_EQ(cloud.Reports().size(), 1u);
  EXPECT_TRUE(cloud.Reports()[0].signature_verified);

  // After SIGTERM the agent must exit on its own with status 0 within the scaled limit, and no
  // output line may contain WARN or ERROR.
  agent.Signal(SIGTERM);
  const auto status = agent.WaitForExit(Testing::Scaled(30s));
  ASSERT_TRUE(status.has_value()) << agent.Out();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent.Out() << agent.Err();
  EXPECT_EQ(agent.Out().find("WARN"), std::string::npos) << agent.Out();
  EXPECT_EQ(agent.Out().find("ERROR"), std::string::npos) << agent.Out();
}

}  // namespace
}  // namespace Varnel::Agent::Provisioning
