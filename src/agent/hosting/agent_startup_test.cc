/*
 * Tests agent start-up two ways. In-process runs build AgentStartup over a test configuration host
 * whose console is recorded and whose enrollment client trusts a local test server's platform CA.
 * End-to-end runs launch the real agent binary and signal it. The fixture owns a temporary
 * directory, the test host, the server with its enrollment routes and the trust files, plus
 * helpers that write agent.conf and seal a software identity. Cases check the exit code, exact
 * console text, files left on disk and the requests the server recorded.
 */
#include "agent/hosting/agent_startup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "agent/configuration/testing/test_configuration_host.h"
#include "agent/http/agent_varnel_http_client.h"
#include "testing/server/enrollment_routes.h"
#include "testing/server/test_server.h"
#include "testing/support/agent_process.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_pki.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Hosting {
namespace {

namespace fs = std::filesystem;
using Configuration::MakeTestConfigurationHost;
using Configuration::RecordingConsole;
using Configuration::TestConfigurationHost;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

class AgentStartupTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: dir_ exists before test_ is made from its path, and
  // server_ exists before routes_ attaches to it.
  AgentStartupTest() : test_(MakeTestConfigurationHost(dir_.Path())), routes_(server_) {
    // The platform CA file written here is what Start tells the enrollment client to trust.
    trust_ = server_.WriteTrustFiles(dir_ / "trust");
    // The server accepts tok-1, the token most cases put into agent.conf.
    routes_.AcceptToken("tok-1");
  }

  fs::path ConfPath() const { return dir_ / "etc/agent.conf"; }
  fs::path IdentityDir() const { return dir_ / "id"; }

  // agent.conf with absolute identity and storage paths and the test secret.
  void WriteConf(const std::string& lines) {
    WriteFile(ConfPath(), lines + "IdentityPath " + IdentityDir().string() + "\nCertificateStoragePath " +
                              (dir_ / "keys").string() + "\nIdentityInstallSecretPath " +
                              test_->InstallSecretPath().string() + "\n");
  }

  // Runs start-up with `args` and the environment; output lands in console_.
  int Start(std::vector<std::string> args, std::vector<std::string> environment = {}) {
    // A fresh recorder per run, so each assertion sees only this run's output.
    console_ = RecordingConsole();
    auto host = test_->host;
    // Only the console is swapped, on a copy taken per call, so edits a test makes to test_->host
    // (key host, load options) apply to the next Start.
    host.console = console_.Console();
    const std::string platform_ca = trust_.platform_ca_file.string();
    // The factory builds the enrollment client against the test platform CA and whatever base URL
    // start-up hands it.
    AgentStartup startup(host, environment, [platform_ca](std::string_view base) {
      return Http::AgentVarnelHttpClient::CreateForEnrollment(platform_ca, base);
    });
    // Uses the args overload, so the ConfigPath switch goes through the same command-line parsing
    // as the service and only the exit code comes back.
    return startup.PrepareAndValidateOrExitAsync(args);
  }
  int StartWithConf() { return Start({"--ConfigPath", ConfPath().string()}); }

  void WriteIdentity() {
    Shared::Configuration::ClientConfig config;
    config.IdentityPath = IdentityDir().string();
    config.IdentityInstallSecretPath = test_->InstallSecretPath().string();
    // Seals a software identity into IdentityDir with the test host's key store and a freshly
    // created root CA, giving the usable identity the token-removal, cleanup and validation cases
    // rely on.
    Configuration::WriteSoftwareSealedIdentity(config, test_->host.key_host,
                                               Testing::TestCertificateAuthority::CreateRoot("Platform CA"));
  }

  TempDir dir_;
  std::unique_ptr<TestConfigurationHost> test_;
  Testing::TestServer server_;
  Testing::TestEnrollmentRoutes routes_;
  Testing::TestServerTrustFiles trust_;
  RecordingConsole console_;
};

TEST_F(AgentStartupTest, TokenWithBlankServerUrlFailsWithoutEnrolling) {
  // ServerUrl is present but blank, so the failure is about the missing URL for enrollment, not
  // about a missing identity.
  WriteConf("ServerUrl \"\"\nEnrollmentToken tok-1\n");
  EXPECT_EQ(StartWithConf(), 1);
  EXPECT_EQ(console_.Error(), "Startup failed: EnrollmentToken is set but ServerUrl is required for enrollment.\n");
  EXPECT_EQ(console_.Out(), "");
  // No request reaches the server, which shows the URL check runs before enrollment contacts
  // anyone.
  EXPECT_TRUE(server_.Requests().empty());
}

// A process killed mid-write leaves its hidden temporary file; the next
// start-up removes the agent's own (agent.conf's in its directory, any in
// the identity directory) and nothing else.
TEST_F(AgentStartupTest, StaleTemporaryFilesOfTheAgentAreRemoved) {
  WriteConf("ServerUrl https://varnel.test\nKeyCustody software_sealed\n");
  WriteIdentity();
  // Three of these temporaries belong to the agent: one for agent.conf beside it and two in the
  // identity directory. The fourth belongs to another file in etc.
  const fs::path conf_temp = dir_ / "etc/.agent.conf.enroll-0123456789abcdef0123456789abcdef";
  const fs::path crt_temp = IdentityDir() / ".agent.crt.tmp-0123456789abcdef";
  const fs::path meta_temp = IdentityDir() / ".identity.meta.json.tmp-fedcba9876543210";
  const fs::path operator_temp = dir_ / "etc/.notes.conf.tmp-0123456789abcdef";
  for (const fs::path& path : {conf_temp, crt_temp, meta_temp, operator_temp}) {
    WriteFile(path, "partial");
    // Back-dating by a minute places every file before the time start-up captures, so all four
    // qualify as stale and only the name filter decides.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(1));
  }
  EXPECT_EQ(StartWithConf(), 0) << console_.Error();
  EXPECT_FALSE(fs::exists(conf_temp));
  EXPECT_FALSE(fs::exists(crt_temp));
  EXPECT_FALSE(fs::exists(meta_temp));
  // Kept because cleanup in etc is limited to agent.conf's own temporaries.
  EXPECT_TRUE(fs::exists(operator_temp));
  // Cleaning the identity directory leaves the finished identity files in place.
  EXPECT_TRUE(fs::exists(IdentityDir() / "agent.crt"));
}

TEST_F(AgentStartupTest, TokenWithUsableIdentityIsRemoved) {
  // The ServerUrl host never has to answer: with a usable identity, start-up only removes the
  // token and makes no request.
  WriteConf("ServerUrl https://varnel.test\nKeyCustody software_sealed\nEnrollmentToken tok-1\n");
  WriteIdentity();
  EXPECT_EQ(StartWithConf(), 0) << console_.Error();
  EXPECT_EQ(console_.Out(), "Removed EnrollmentToken from " + ConfPath().string() + " (identity already present).\n");
  // The token line is gone from the file itself, not just ignored.
  EXPECT_EQ(ReadFile(ConfPath()).find("EnrollmentToken"), std::string::npos);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(AgentStartupTest, TokenWithoutIdentityEnrollsSealedWhenNoTpmAndCustodyUnset) {
  // No KeyCustody line and, in the default test host, no TPM, so enrollment picks software_sealed
  // and writes that choice back into agent.conf.
  WriteConf("ServerUrl " + server_.BaseUrl() + "\nEnrollmentToken tok-1\n");
  EXPECT_EQ(StartWithConf(), 0) << console_.Error();
  EXPECT_TRUE(console_.Out().starts_with(
      "EnrollmentToken found in agent config; running one-time enrollment...\nWrote identity files under "))
      << console_.Out();  // no warning: the custody was chosen before
  EXPECT_TRUE(console_.Out().ends_with("Enrollment completed successfully.\n"));
  EXPECT_EQ(console_.Error(), "");
  const auto requests = server_.RequestsTo("POST", "/v1/api/clients/enroll");
  ASSERT_EQ(requests.size(), 1u);
  // The custody choice travels to the server in the enroll request body.
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["custody_profile"], "software_sealed");
  const std::string conf = ReadFile(ConfPath());
  EXPECT_NE(conf.find("KeyCustody software_sealed\n"), std::string::npos);
  EXPECT_EQ(conf.find("EnrollmentToken"), std::string::npos);
}

TEST_F(AgentStartupTest, UnsetCustodyWithUnusableTpmStillEnrolls) {
  test_->SetTpmPresent(true);  // the device opens, the token store does not
  WriteConf("ServerUrl " + server_.BaseUrl() + "\nEnrollmentToken tok-1\n");
  // Enrollment still succeeds with the custody unset; the unusable TPM only adds a warning line on
  // stdout.
  EXPECT_EQ(StartWithConf(), 0) << console_.Error();
  EXPECT_NE(console_.Out().find(std::string("WARNING: ") + Tpm::kTpmToolsMissingSentence), std::string::npos)
      << console_.Out();
}

TEST_F(AgentStartupTest, ExplicitTpmCustodyWithoutTpmIsFatal) {
  WriteConf("ServerUrl " + server_.BaseUrl() + "\nKeyCustody tpm\nEnrollmentToken tok-1\n");
  // An explicit tpm custody is never downgraded. The device sentence alone goes to stderr, with no
  // "Startup failed: " prefix, and no request is made.
  EXPECT_EQ(StartWithConf(), 1);
  EXPECT_EQ(console_.Error(), std::string(Tpm::kTpmDeviceAccessDeniedSentence) + "\n");
  EXPECT_TRUE(server_.Requests().empty());
}

// An operator's tpm_wrapped_disk reaches the first enrollment: the identity
// key is TPM-wrapped and agent.conf keeps naming that custody; without a TPM
// to seal it, start-up ends like the enroll command does.
TEST_F(AgentStartupTest, TpmWrappedDiskCustodyIsKeptByTheFirstEnrollment) {
  WriteConf("ServerUrl " + server_.BaseUrl() + "\nKeyCustody tpm_wrapped_disk\nEnrollmentToken tok-1\n");
  const std::string conf_before = ReadFile(ConfPath());
  EXPECT_EQ(StartWithConf(), 1);
  EXPECT_EQ(console_.Error(), std::string(Tpm::kTpmDeviceAccessDeniedSentence) + "\n");
  EXPECT_TRUE(server_.Requests().empty());
  // agent.conf is byte for byte unchanged after the failure, token included, so a later start can
  // retry.
  EXPECT_EQ(ReadFile(ConfPath()), conf_before);

  // The in-memory token stands in for the TPM.
  test_->host.key_host.Identity = Shared::Keys::MachineIdentity(
      (dir_ / "machine-id").string(), [](std::string_view name) -> std::optional<std::string> {
        if (name == "VARNEL_PKCS11_MOCK") return "1";
        return std::nullopt;
      });
  // Start copies test_->host per call, so this second run sees the replaced machine identity.
  EXPECT_EQ(StartWithConf(), 0) << console_.Error();
  EXPECT_EQ(console_.Out().find("WARNING"), std::string::npos) << console_.Out();
  // The wrapped key file replaces the sealed key file, which shows the custody's own key format
  // was used.
  EXPECT_TRUE(fs::exists(IdentityDir() / "agent.tpmwrap.enc"));
  EXPECT_FALSE(fs::exists(IdentityDir() / "agent.key.enc"));
  const std::string conf = ReadFile(ConfPath());
  // The leading newline makes the match a whole line rather than the tail of another setting.
  EXPECT_NE(conf.find("\nKeyCustody tpm_wrapped_disk\n"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("EnrollmentToken"), std::string::npos);
}

// Start-up reads agent.conf for the first enrollment check and for the
// validation; each read reports a deprecated setting once, and nothing else
// before the host is built adds to that.
TEST_F(AgentStartupTest, DeprecationLinesOncePerStartUpRead) {
  WriteConf("ServerUrl https://varnel.test\nKeyCustody software_sealed\nReachabilityMeshEnabled true\n");
  WriteIdentity();
  // The environment also reports the deprecated variable, so each read of agent.conf emits two
  // lines.
  test_->host.load_options.environment = [](std::string_view name) -> std::optional<std::string> {
    if (name == "REACHABILITY_MESH_ENABLED") return "1";
    return std::nullopt;
  };
  // Clears what fixture setup already wrote, so only start-up's output is compared.
  test_->early_errors->str("");
  EXPECT_EQ(StartWithConf(), 0) << console_.Error();
  const std::string file_line =
      "[agent] " + ConfPath().string() + ":3: ReachabilityMeshEnabled is deprecated; use TovrinMeshEnabled.\n";
  const std::string environment_line = "[agent] REACHABILITY_MESH_ENABLED is deprecated; use TOVRIN_MESH_ENABLED.\n";
  // Two reads (the enrollment check, then validation), each giving the file line and then the
  // environment line, make four lines in that order.
  EXPECT_EQ(test_->early_errors->str(), file_line + environment_line + file_line + environment_line);
}

TEST_F(AgentStartupTest, ValidationFailureTable) {
  const std::string cert = (IdentityDir() / "agent.crt").string();
  const std::string key = (IdentityDir() / "agent.key.enc").string();
  const std::string trust = (IdentityDir() / "varnel-ca.crt").string();

  // Plain http fails the scheme check before any identity file is looked at.
  WriteConf("ServerUrl http://varnel.test\n");
  EXPECT_EQ(StartWithConf(), 1);
  EXPECT_EQ(console_.Error(), "Startup failed: ServerUrl must use https:// (Varnel agent HTTPS listener). Set "
                              "ServerUrl to AgentPublicServerUrl from varnel.conf, not the management HTTP URL.\n");

  // Uppercase HTTPS passes the scheme check, so the next failure is the missing certificate.
  WriteConf("ServerUrl HTTPS://h\nKeyCustody software_sealed\n");
  EXPECT_EQ(StartWithConf(), 1);
  EXPECT_EQ(console_.Error(), "Startup failed: Agent identity certificate not found at " + cert +
                                  ". Run 'varnel-agent help enroll' to enroll this agent.\n");

  WriteIdentity();
  EXPECT_EQ(StartWithConf(), 0) << console_.Error();

  const std::string cert_pem = ReadFile(cert);
  fs::remove(trust);
  // Removing varnel-ca.crt and appending the platform CA to agent.crt builds the legacy layout:
  // start-up succeeds but warns on stderr.
  WriteFile(cert, cert_pem + ReadFile(trust_.platform_ca_file));
  EXPECT_EQ(StartWithConf(), 0) << console_.Error();
  EXPECT_EQ(console_.Error(), "Warning: trust CA not found at " + trust + ". Using legacy CA block from " + cert +
                                  ". Re-run enroll to write varnel-ca.crt.\n");
  WriteFile(cert, cert_pem);
  // With the plain certificate restored there is no legacy CA block, so the missing trust file is
  // now fatal.
  EXPECT_EQ(StartWithConf(), 1);
  EXPECT_EQ(console_.Error(), "Startup failed: Platform CA file not found at " + trust +
                                  ". Run 'varnel-agent help enroll' to obtain varnel-ca.crt.\n");

  fs::remove(key);
  // The trust file is still missing here, yet the key message is reported, so the sealed key is
  // checked before the platform CA file.
  EXPECT_EQ(StartWithConf(), 1);
  EXPECT_EQ(console_.Error(), "Startup failed: Identity sealed key not found at " + key +
                                  ". Run 'varnel-agent help enroll' to enroll this agent.\n");

  WriteFile(ConfPath(), "ServerUrl https://h\nNoSuchDirective x\n");
  EXPECT_EQ(StartWithConf(), 1);
  EXPECT_TRUE(console_.Error().starts_with("Startup failed: " + ConfPath().string() + ":2")) << console_.Error();
}

TEST_F(AgentStartupTest, ConfigPathResolution) {
  // Missing file at the resolved path: enrollment is skipped, validation fails.
  EXPECT_EQ(Start({"--ConfigPath=conf/agent.conf"}), 1);
  // The message names the path resolved against the executable directory, not the working
  // directory.
  EXPECT_EQ(console_.Error(),
            "Startup failed: Config file not found: " + (test_->ExecutableDirectory() / "conf/agent.conf").string() + "\n");

  // The command line wins over the environment; the environment works alone.
  EXPECT_EQ(Start({"--configpath", "b.conf"}, {"CONFIGPATH=a.conf"}), 1);
  EXPECT_NE(console_.Error().find((test_->ExecutableDirectory() / "b.conf").string()), std::string::npos);
  // ConfigPath set only in the environment is used.
  EXPECT_EQ(Start({}, {"ConfigPath=a.conf"}), 1);
  EXPECT_NE(console_.Error().find((test_->ExecutableDirectory() / "a.conf").string()), std::string::npos);

  // No ConfigPath: the agent.conf beside the executable, when the system one is absent.
  WriteFile(test_->ExecutableDirectory() / "agent.conf", "ServerUrl http://x\n");
  // With no ConfigPath, the file beside the executable is found and parsed, as the https scheme
  // error shows.
  EXPECT_EQ(Start({}), 1);
  EXPECT_NE(console_.Error().find("must use https://"), std::string::npos);
  // A switch the command line cannot read ends start-up without a crash.
  EXPECT_EQ(Start({"-ConfigPath=x"}), 1);
  // The error quotes the unreadable switch as it was given.
  EXPECT_NE(console_.Error().find("'-ConfigPath=x'"), std::string::npos) << console_.Error();
}

// --- The real binary ---------------------------------------------------------

TEST_F(AgentStartupTest, BinaryEnrollsAtStartAndRunsUntilSigterm) {
  // ServerUrl is the live test server, so the real binary enrolls over HTTPS before building its
  // host.
  WriteConf("ServerUrl " + server_.BaseUrl() + "\nEnrollmentToken tok-1\n");
  fs::create_directories(dir_ / "home");
  Testing::AgentProcessOptions options;
  options.program = VARNEL_AGENT_BINARY;
  options.args = {"--ConfigPath", ConfPath().string()};
  // The enrollment client trusts the system roots: here, the test platform CA.
  options.environment =
      Testing::AgentTestEnvironment(dir_ / "home", {"SSL_CERT_FILE=" + trust_.platform_ca_file.string()});
  options.working_directory = dir_.Path();
  options.stdout_path = dir_ / "stdout.txt";
  options.stderr_path = dir_ / "stderr.txt";
  Testing::AgentProcess agent(std::move(options));
  ASSERT_TRUE(agent.Started()) << agent.StartError();

  // The workers line appears only after start-up returned 0 and the service host was built.
  ASSERT_TRUE(agent.WaitForOutput("agent always-on workers started", Testing::Scaled(std::chrono::seconds(30))))
      << agent.Out() << agent.Err();
  EXPECT_NE(agent.Out().find("EnrollmentToken found in agent config; running one-time enrollment...\n"),
            std::string::npos);
  EXPECT_NE(agent.Out().find("Enrollment completed successfully.\n"), std::string::npos)
      << agent.Out() << agent.Err();
  // The server answered exactly one enrollment, so the binary did not enroll twice.
  EXPECT_EQ(routes_.Enrollments().size(), 1u);
  EXPECT_TRUE(fs::exists(IdentityDir() / "agent.crt"));
  EXPECT_EQ(ReadFile(ConfPath()).find("EnrollmentToken"), std::string::npos);

  agent.Signal(SIGTERM);
  // A clean shutdown on SIGTERM: the process must exit on its own with status 0 rather than die by
  // the signal.
  const auto status = agent.WaitForExit(Testing::Scaled(std::chrono::seconds(10)));
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  ASSERT_TRUE(WIFEXITED(*status)) << Testing::DescribeWaitStatus(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST_F(AgentStartupTest, SigtermDuringTheFirstEnrollmentStopsAtOnce) {
  // A server that accepts connections and never answers: the kernel
  // completes the TCP handshake, nobody speaks TLS.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The zeroed address leaves port 0, so bind picks a free loopback port, which getsockname then
  // reads back for agent.conf.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  WriteConf("ServerUrl https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "\nEnrollmentToken tok-1\n");
  // Saved to show later that the cancelled enrollment wrote nothing to agent.conf.
  const std::string conf_before = ReadFile(ConfPath());
  fs::create_directories(dir_ / "home");
  Testing::AgentProcessOptions options;
  options.program = VARNEL_AGENT_BINARY;
  options.args = {"--ConfigPath", ConfPath().string()};
  // No SSL_CERT_FILE here: the listener never speaks TLS, so no handshake ever reaches certificate
  // checks.
  options.environment = Testing::AgentTestEnvironment(dir_ / "home");
  options.working_directory = dir_.Path();
  options.stdout_path = dir_ / "stdout.txt";
  options.stderr_path = dir_ / "stderr.txt";
  Testing::AgentProcess agent(std::move(options));
  ASSERT_TRUE(agent.Started()) << agent.StartError();
  ASSERT_TRUE(agent.WaitForOutput("running one-time enrollment...", Testing::Scaled(std::chrono::seconds(30))))
      << agent.Err();
  // The enrollment request is on its way once the connection is queued.
  pollfd queued{listener, POLLIN, 0};
  // poll returns 1 once the agent's connection waits in the accept queue; the test never calls
  // accept, so the request hangs until it is cancelled.
  ASSERT_EQ(::poll(&queued, 1, static_cast<int>(Testing::Scaled(std::chrono::seconds(30)).count())), 1)
      << agent.Out() << agent.Err();

  // Timed from just before the signal, so `took` measures only the shutdown.
  const auto signalled = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  const auto status = agent.WaitForExit(Testing::Scaled(std::chrono::seconds(20)));
  const auto took = std::chrono::steady_clock::now() - signalled;
  ::close(listener);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  // Three seconds is well under the 20-second wait, so a shutdown that waited on the hanging
  // request would fail here.
  EXPECT_LT(took, std::chrono::seconds(3)) << "the enrollment request was not cancelled";
  ASSERT_TRUE(WIFEXITED(*status)) << Testing::DescribeWaitStatus(*status);
  // A stop during enrollment still ends with exit status 0.
  EXPECT_EQ(WEXITSTATUS(*status), 0) << agent.Err();
  // The service host was never built.
  EXPECT_EQ(agent.Out().find("agent always-on workers started"), std::string::npos);
  // Nothing half-written: no identity file, the token still in agent.conf.
  if (fs::exists(IdentityDir())) {
    // Directories may exist, but no regular file may remain under the identity directory.
    for (const auto& entry : fs::recursive_directory_iterator(IdentityDir())) {
      EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    }
  }
  EXPECT_EQ(ReadFile(ConfPath()), conf_before);
}

}  // namespace
}  // namespace Varnel::Agent::Hosting
