// Starts the real varnel-agent binary and checks what only a whole process
// shows: orderly stop on signals with exit code 0, SIGHUP not ending it,
// SIGPIPE ignored.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/server/enrollment_routes.h"
#include "testing/server/test_server.h"
#include "testing/support/agent_process.h"
#include "testing/support/sanitizer_build.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_time_scale.h"

namespace {

using namespace std::chrono_literals;
using Varnel::Testing::AgentProcess;
using Varnel::Testing::AgentProcessOptions;
using Varnel::Testing::AgentTestEnvironment;
using Varnel::Testing::DescribeWaitStatus;
using Varnel::Testing::TempDir;
using Varnel::Testing::WriteFile;

// The agent stops within a second; a sanitizer build (which slows the agent
// and adds its own work at exit) gets more room.
constexpr auto kStopBound = Varnel::Testing::kSanitizerBuild ? 3s : 1s;

// The agent binary with `args`, run inside `dir` with the test environment;
// output lands in dir/stdout.txt (or `stdout_fd`) and dir/stderr.txt.
std::unique_ptr<AgentProcess> StartAgent(const TempDir& dir, std::vector<std::string> args,
                                         std::vector<std::string> extra_environment = {}, int stdout_fd = -1) {
  std::filesystem::create_directories(dir / "home");
  AgentProcessOptions options;
  options.program = VARNEL_AGENT_BINARY;
  options.args = std::move(args);
  options.environment = AgentTestEnvironment(dir / "home", std::move(extra_environment));
  options.working_directory = dir.Path();
  options.stdout_path = dir / "stdout.txt";
  options.stderr_path = dir / "stderr.txt";
  options.stdout_fd = stdout_fd;
  return std::make_unique<AgentProcess>(std::move(options));
}

// A loopback test server and an agent.conf inside the test's own directory
// whose one-time token enrolls the agent (software-sealed identity) at its
// first start, so start-up validation passes and the service runs.
class ServiceFixture {
 public:
  ServiceFixture() : routes_(server_) {
    routes_.AcceptToken("binary-test-token");
    trust_ = server_.WriteTrustFiles(dir_ / "trust");
    std::filesystem::create_directories(dir_ / "home");
    WriteFile(dir_ / "install.secret", std::string(48, 's'));
    std::filesystem::permissions(dir_ / "install.secret", std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write);
    WriteFile(ConfigPath(), "ServerUrl " + server_.BaseUrl() + "\nEnrollmentToken binary-test-token\n" +
                                "KeyCustody software_sealed\nIdentityPath " + (dir_ / "identity").string() +
                                "\nCertificateStoragePath " + (dir_ / "certs").string() +
                                "\nIdentityInstallSecretPath " + (dir_ / "install.secret").string() + "\n");
  }

  std::filesystem::path ConfigPath() const { return dir_ / "agent.conf"; }

  // Starts the agent in service mode with --ConfigPath.
  std::unique_ptr<AgentProcess> Start() const {
    // The enrollment client trusts the system roots: here, the test platform CA.
    return StartAgent(dir_, {"--ConfigPath", ConfigPath().string()},
                      {"SSL_CERT_FILE=" + trust_.platform_ca_file.string()});
  }

 private:
  TempDir dir_;
  Varnel::Testing::TestServer server_;
  Varnel::Testing::TestEnrollmentRoutes routes_;
  Varnel::Testing::TestServerTrustFiles trust_;
};

TEST(VarnelAgentBinaryTest, StopSignalsEndTheServiceWithExitCodeZeroWithinASecond) {
  for (int stop_signal : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(stop_signal));
    ServiceFixture fixture;
    auto agent = fixture.Start();
    ASSERT_TRUE(agent->Started()) << agent->StartError();
    ASSERT_TRUE(agent->WaitForOutput("agent always-on workers started", Varnel::Testing::Scaled(30s)))
        << agent->Out() << agent->Err();

    // SIGHUP while certificate sync is not running: one line, and it lives on.
    agent->Signal(SIGHUP);
    ASSERT_TRUE(agent->WaitForOutput("config reload (SIGHUP) ignored; certificate sync is not running",
                                     Varnel::Testing::Scaled(10s)))
        << agent->Out() << agent->Err();
    EXPECT_FALSE(agent->WaitForExit(100ms).has_value());

    auto before = std::chrono::steady_clock::now();
    agent->Signal(stop_signal);
    agent->Signal(stop_signal);  // a second request changes nothing
    auto status = agent->WaitForExit(Varnel::Testing::Scaled(5s));
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_LT(std::chrono::steady_clock::now() - before, kStopBound);
    ASSERT_TRUE(WIFEXITED(*status)) << DescribeWaitStatus(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(agent->Err(), "");
  }
}

TEST(VarnelAgentBinaryTest, HelpIntoAClosedPipeDoesNotDieOfSigpipe) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);  // nobody reads
  auto agent = StartAgent(dir, {"--help"}, {}, fds[1]);
  ::close(fds[1]);
  ASSERT_TRUE(agent->Started()) << agent->StartError();
  auto status = agent->WaitForExit(Varnel::Testing::Scaled(10s));
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << DescribeWaitStatus(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(VarnelAgentBinaryTest, HelpPrintsTheMainTextWithExitCodeZero) {
  TempDir dir;
  auto agent = StartAgent(dir, {"help"});
  ASSERT_TRUE(agent->Started()) << agent->StartError();
  auto status = agent->WaitForExit(Varnel::Testing::Scaled(10s));
  ASSERT_TRUE(status.has_value() && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  std::string out = agent->Out();
  EXPECT_TRUE(out.starts_with("varnel-agent - Varnel certificate sync agent\r\n\r\nUSAGE:\r\n")) << out;
  EXPECT_TRUE(out.ends_with("for enrollment options.\n")) << out;
}

}  // namespace
