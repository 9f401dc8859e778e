// Starts the real varnel-agent binary and checks what only a whole process
// shows: orderly stop on signals with exit code 0, SIGHUP not ending it,
// SIGPIPE ignored.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/server/enrollment_routes.h"
#include "testing/server/test_server.h"
#include "testing/support/temp_dir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Varnel::Testing::ReadFile;
using Varnel::Testing::TempDir;
using Varnel::Testing::WriteFile;

class AgentProcess {
 public:
  // `environment`: "NAME=value" entries; absent means this process's own.
  AgentProcess(const TempDir& dir, std::vector<std::string> args, int stdout_fd = -1,
               std::optional<std::vector<std::string>> environment = std::nullopt)
      : out_path_(dir / "stdout.txt"), err_path_(dir / "stderr.txt") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv_strings = {VARNEL_AGENT_BINARY};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_strings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Start from default dispositions and an empty mask, whatever the test
    // runner inherited, so the agent's own signal handling is what is tested.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal_number : {SIGPIPE, SIGTERM, SIGINT, SIGQUIT, SIGHUP}) sigaddset(&defaults, signal_number);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> envp;
    if (environment) {
      for (auto& entry : *environment) envp.push_back(entry.data());
      envp.push_back(nullptr);
    }
    int rc = posix_spawn(&pid_, VARNEL_AGENT_BINARY, &actions, &attributes, argv.data(),
                         environment ? envp.data() : environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }
  ~AgentProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool Started() const { return pid_ > 0; }
  void Signal(int signal_number) const { ::kill(pid_, signal_number); }
  std::string Out() const { return std::filesystem::exists(out_path_) ? ReadFile(out_path_) : ""; }
  std::string Err() const { return std::filesystem::exists(err_path_) ? ReadFile(err_path_) : ""; }

  // The raw wait status once the process has ended within `timeout`.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(5ms);
    }
    return status_;
  }

  bool WaitForOutput(std::string_view fragment, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Out().find(fragment) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || WaitForExit(0ms)) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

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
    std::vector<std::string> environment = {"SSL_CERT_FILE=" + trust_.platform_ca_file.string(), "PATH=/usr/bin:/bin",
                                            "HOME=" + (dir_ / "home").string()};
    return std::make_unique<AgentProcess>(dir_, std::vector<std::string>{"--ConfigPath", ConfigPath().string()}, -1,
                                          environment);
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
    ASSERT_TRUE(agent->Started());
    ASSERT_TRUE(agent->WaitForOutput("agent always-on workers started", 30s)) << agent->Out() << agent->Err();

    // SIGHUP while certificate sync is not running: one line, and it lives on.
    agent->Signal(SIGHUP);
    ASSERT_TRUE(agent->WaitForOutput("config reload (SIGHUP) ignored; certificate sync is not running"))
        << agent->Out() << agent->Err();
    EXPECT_FALSE(agent->WaitForExit(100ms).has_value());

    auto before = std::chrono::steady_clock::now();
    agent->Signal(stop_signal);
    agent->Signal(stop_signal);  // a second request changes nothing
    auto status = agent->WaitForExit(5s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(agent->Err(), "");
  }
}

TEST(VarnelAgentBinaryTest, HelpIntoAClosedPipeDoesNotDieOfSigpipe) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);  // nobody reads
  AgentProcess agent(dir, {"--help"}, fds[1]);
  ::close(fds[1]);
  ASSERT_TRUE(agent.Started());
  auto status = agent.WaitForExit(10s);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(VarnelAgentBinaryTest, HelpPrintsTheMainTextWithExitCodeZero) {
  TempDir dir;
  AgentProcess agent(dir, {"help"});
  ASSERT_TRUE(agent.Started());
  auto status = agent.WaitForExit(10s);
  ASSERT_TRUE(status.has_value() && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  std::string out = agent.Out();
  EXPECT_TRUE(out.starts_with("varnel-agent - Varnel certificate sync agent\r\n\r\nUSAGE:\r\n")) << out;
  EXPECT_TRUE(out.ends_with("for enrollment options.\n")) << out;
}

}  // namespace
