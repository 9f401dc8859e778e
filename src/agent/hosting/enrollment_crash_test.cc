// kill -9 at random moments while the real agent writes the answer of its
// first enrollment (the identity files, then agent.conf): after every kill
// the host is either not enrolled (agent.conf still holds a token) or fully
// enrolled, and the next start-up (with a new token where one is still
// needed) always ends with a working identity and no temporary file left.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "gtest/gtest.h"
#include "testing/server/enrollment_routes.h"
#include "testing/server/test_server.h"
#include "testing/support/agent_process.h"
#include "testing/support/sanitizer_build.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Hosting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Testing::ReadFile;
using Testing::WriteFile;

// Each round runs the agent twice; fewer under the (slower) sanitizers.
constexpr int kRounds = Testing::kSanitizerBuild ? 12 : 24;
constexpr const char* kIdentityFiles[] = {"agent.crt", "varnel-ca.crt", "agent.key.enc", "agent-id",
                                          "identity.pub", "identity.meta.json"};

class EnrollmentCrashTest : public ::testing::Test {
 protected:
  EnrollmentCrashTest() : routes_(server_) {
    trust_ = server_.WriteTrustFiles(dir_ / "trust");
    fs::create_directories(dir_ / "home");
    WriteFile(dir_ / "secret", std::string(48, 's'));
  }

  fs::path Conf() const { return dir_ / "etc/agent.conf"; }
  fs::path Identity() const { return dir_ / "identity"; }

  // A host before its first enrollment, with `token` in agent.conf.
  void Reset(const std::string& token) {
    fs::remove_all(Identity());
    fs::remove_all(dir_ / "keys");
    WriteFile(Conf(), "ServerUrl " + server_.BaseUrl() + "\nEnrollmentToken " + token + "\nIdentityPath " +
                          Identity().string() + "\nCertificateStoragePath " + (dir_ / "keys").string() +
                          "\nIdentityInstallSecretPath " + (dir_ / "secret").string() +
                          "\nKeyCustody software_sealed\n");
    routes_.AcceptToken(token);
  }

  std::unique_ptr<Testing::AgentProcess> Start() {
    auto agent = std::make_unique<Testing::AgentProcess>(
        Testing::AgentServiceOptions(VARNEL_AGENT_BINARY, dir_.Path(), Conf(), trust_.platform_ca_file));
    EXPECT_TRUE(agent->Started()) << agent->StartError();
    return agent;
  }

  // Waits until the server has answered `count` enrollments in all.
  bool WaitForEnrollments(std::size_t count, Testing::AgentProcess& agent) {
    const auto deadline = std::chrono::steady_clock::now() + Testing::Scaled(60s);
    while (routes_.Enrollments().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (agent.WaitForExit(0ms).has_value()) return false;
      std::this_thread::sleep_for(100us);
    }
    return true;
  }

  bool TokenInConf() const { return ReadFile(Conf()).find("EnrollmentToken") != std::string::npos; }

  std::vector<std::string> MissingIdentityFiles() const {
    std::vector<std::string> missing;
    for (const char* name : kIdentityFiles) {
      if (!fs::exists(Identity() / name)) missing.push_back(name);
    }
    return missing;
  }

  Testing::TempDir dir_;
  Testing::TestServer server_;
  Testing::TestEnrollmentRoutes routes_;
  Testing::TestServerTrustFiles trust_;
};

TEST_F(EnrollmentCrashTest, AKilledEnrollmentLeavesTheHostUnenrolledOrFullyEnrolled) {
  // One whole enrollment first: how long the agent takes from the server's
  // answer to the end of its writes sets the range of the kill moments.
  Reset("calibrate");
  std::chrono::microseconds write_phase{};
  {
    auto agent = Start();
    ASSERT_TRUE(WaitForEnrollments(1, *agent)) << agent->Out() << agent->Err();
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent->WaitForOutput("Enrollment completed successfully.", Testing::Scaled(60s)))
        << agent->Out() << agent->Err();
    write_phase = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - answered);
    agent->Signal(SIGKILL);
    agent->WaitForExit(Testing::Scaled(30s));
  }

  std::mt19937 random(20261214);
  int unenrolled = 0;
  int enrolled = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Reset("tok-" + std::to_string(round));
    {
      auto agent = Start();
      ASSERT_TRUE(WaitForEnrollments(routes_.Enrollments().size() + 1, *agent)) << agent->Out() << agent->Err();
      std::this_thread::sleep_for(std::chrono::microseconds(
          std::uniform_int_distribution<std::int64_t>(0, write_phase.count() * 5 / 4)(random)));
      agent->Signal(SIGKILL);
      ASSERT_TRUE(agent->WaitForExit(Testing::Scaled(30s)).has_value());
    }

    // Without its token the host must hold its whole identity.
    if (TokenInConf()) {
      ++unenrolled;
      // The answered token is spent; the operator puts a new one in place.
      const std::string conf = ReadFile(Conf());
      const std::string old_token = "EnrollmentToken tok-" + std::to_string(round);
      const std::size_t at = conf.find(old_token);
      if (at != std::string::npos) {
        WriteFile(Conf(), conf.substr(0, at) + "EnrollmentToken again-" + std::to_string(round) +
                              conf.substr(at + old_token.size()));
      }
      routes_.AcceptToken("again-" + std::to_string(round));
    } else {
      ++enrolled;
      EXPECT_EQ(MissingIdentityFiles(), std::vector<std::string>{}) << "agent.conf lost its token first";
    }

    // The next start-up always ends with a working identity.
    auto agent = Start();
    ASSERT_TRUE(agent->WaitForOutput("agent always-on workers started", Testing::Scaled(60s)))
        << agent->Out() << agent->Err();
    agent->Signal(SIGTERM);
    ASSERT_TRUE(agent->WaitForExit(Testing::Scaled(30s)).has_value());
    EXPECT_FALSE(TokenInConf());
    EXPECT_EQ(MissingIdentityFiles(), std::vector<std::string>{});
    for (const auto& entry : fs::directory_iterator(Identity())) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
  }
  EXPECT_GT(unenrolled + enrolled, 0);
  std::printf("enrollment kills: %d left the host unenrolled, %d enrolled (write phase %lld us)\n", unenrolled,
              enrolled, static_cast<long long>(write_phase.count()));
}

}  // namespace
}  // namespace Varnel::Agent::Hosting
