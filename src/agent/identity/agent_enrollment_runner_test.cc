/*
 * Tests drive the enrollment runner end to end against an in-process test server whose enrollment
 * routes accept "tok-1", inside a temporary directory holding agent.conf, the server's trust files
 * and the identity and key directories. The fixture builds each runner with a client factory that
 * trusts only the server's platform CA file and a scaled timeout, and can swap the console or the
 * machine identity on a copy of the test host. Each test runs the runner with start-up style
 * options, then checks the exit code, the exact console lines, the request the server saw, the
 * identity directory byte for byte and the patched agent.conf. Several tests reload the result
 * through the start-up validation to show a worker would accept it.
 */
#include "agent/identity/agent_enrollment_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/configuration/agent_config_bootstrap.h"
#include "agent/configuration/testing/test_configuration_host.h"
#include "agent/http/agent_varnel_http_client.h"
#include "agent/identity/agent_enrollment_formats.h"
#include "agent/keys/agent_private_key_store_factory.h"
#include "shared/configuration/agent_identity_meta.h"
#include "shared/crypto/x509_certificate.h"
#include "shared/diagnostics/errors.h"
#include "testing/server/enrollment_routes.h"
#include "testing/server/test_server.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Identity {
namespace {

namespace fs = std::filesystem;
using Configuration::MakeTestConfigurationHost;
using Configuration::TestConfigurationHost;
using Shared::Configuration::AgentIdentityMeta;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::TestEnrollmentRoutes;
using Testing::TestServer;
using Testing::WriteFile;

// The patched agent.conf is expected to begin with these bytes, whatever the file began with
// before.
constexpr char kBom[] = "\xEF\xBB\xBF";
// With no --key-custody on a host without a TPM the runner falls back to software_sealed and
// prints this on standard output; the tests compare it exactly, and an explicit custody choice
// prints nothing.
constexpr char kDeviceMissingWarning[] =
    "WARNING: TPM device is not available on this host. Using software_sealed identity key custody instead.\n";

// Every file of a directory with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  // A directory that was never created yields an empty map, so "nothing was written" holds whether
  // or not the runner made the directory; the map sorts by file name and only the top level is
  // read.
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) files[entry.path().filename().string()] = ReadFile(entry.path());
  return files;
}

class AgentEnrollmentRunnerTest : public ::testing::Test {
 protected:
  // dir_ is declared first, so its path is ready before the configuration host is built from it,
  // and routes_ attaches to server_ which is declared just before it.
  AgentEnrollmentRunnerTest() : test_(MakeTestConfigurationHost(dir_.Path())), routes_(server_) {
    trust_ = server_.WriteTrustFiles(dir_ / "trust");
    // The token the routes accept must match the one written into agent.conf and passed by
    // StartupArgs.
    routes_.AcceptToken("tok-1");
    // The install secret path lets the software_sealed key be sealed; the Certificate block shows
    // that the patch keeps unrelated blocks in place.
    WriteFile(ConfPath(), "EnrollmentToken tok-1\nIdentityInstallSecretPath " + test_->InstallSecretPath().string() +
                              "\n<Certificate \"web.test\">\nRequested true\n</Certificate>\n");
  }

  fs::path ConfPath() const { return dir_ / "etc/agent.conf"; }
  fs::path IdentityDir() const { return dir_ / "id"; }
  fs::path StorageDir() const { return dir_ / "keys"; }

  // Ten seconds, scaled for slow machines, unless a test passes a short timeout to provoke the
  // no-response sentence.
  AgentEnrollmentRunner Runner(std::chrono::milliseconds timeout = Testing::Scaled(std::chrono::seconds(10))) const {
    return RunnerOn(test_->host, timeout);
  }
  // A runner on another host (its own console, key host), trusting the server.
  AgentEnrollmentRunner RunnerOn(Configuration::AgentConfigurationHost host,
                                 std::chrono::milliseconds timeout = Testing::Scaled(std::chrono::seconds(10))) const {
    // Copied out of the fixture so the factory captures its own string and timeout by value.
    const std::string platform_ca = trust_.platform_ca_file.string();
    return AgentEnrollmentRunner(
        std::move(host),
        [platform_ca, timeout](std::string_view base) {
          // Each factory call builds a fresh enrollment client that trusts only the test server's
          // platform CA, which is why a server with another PKI fails the TLS handshake.
          return Http::AgentVarnelHttpClient::CreateForEnrollment(platform_ca, base, timeout);
        },
        [](const Configuration::CommandConsole& console) { console.ErrorLine("<enroll usage>"); });
  }
  // The test host writing to `console`.
  Configuration::AgentConfigurationHost HostWith(const Configuration::RecordingConsole& console) const {
    // A copy of the test host: only the console changes, the key host and configuration stay
    // shared with the fixture.
    auto host = test_->host;
    host.console = console.Console();
    return host;
  }
  // The same, with the install secret given only through the environment.
  Configuration::AgentConfigurationHost HostWithEnvironmentSecret(const Configuration::RecordingConsole& console) const {
    auto host = HostWith(console);
    // The environment lookup answers only the secret variable and nothing else, for tests where
    // agent.conf cannot supply IdentityInstallSecretPath.
    host.key_host.Identity = Shared::Keys::MachineIdentity(
        (dir_ / "machine-id").string(), [](std::string_view name) -> std::optional<std::string> {
          if (name == "VARNEL_AGENT_IDENTITY_SECRET") return "c2YbbwD1QSRhU1HtaD4tTYHzNHJak4RwbvI7SMZcF5LsuV2=";
          return std::nullopt;
        });
    return host;
  }

  // Runs on the fixture's own console, which Out and Err read back.
  int Run(std::vector<std::string> args) const { return Runner().RunAsync(args); }

  // The options start-up passes.
  std::vector<std::string> StartupArgs(const std::string& token = "tok-1") const {
    // The server URL carries a trailing "/", yet the success test expects ServerUrl written as
    // BaseUrl() without it, so the runner normalises the URL before patching.
    return {"--server",        server_.BaseUrl() + "/",   "--token",
            token,             "--identity-path",         IdentityDir().string(),
            "--certificate-storage-path", StorageDir().string(), "--config-path",
            ConfPath().string()};
  }

  std::string Out() const { return test_->console.Out(); }
  std::string Err() const { return test_->console.Error(); }

  // Declaration order is construction order, which the constructor relies on.
  TempDir dir_;
  std::unique_ptr<TestConfigurationHost> test_;
  TestServer server_;
  TestEnrollmentRoutes routes_;
  Testing::TestServerTrustFiles trust_;
};

TEST_F(AgentEnrollmentRunnerTest, SoftwareSealedEnrollmentWritesTheIdentity) {
  // A default-custody run on a host without a TPM: software_sealed with the warning.
  ASSERT_EQ(Run(StartupArgs()), 0) << Err();
  const std::string id = IdentityDir().string();
  EXPECT_EQ(Out(), std::string(kDeviceMissingWarning) + "Wrote identity files under " + id +
                       " (agent.crt, varnel-ca.crt, agent.key.enc, agent-id, identity.meta.json, identity.pub).\n" +
                       "Updated " + ConfPath().string() +
                       " (ServerUrl, IdentityPath, CertificateStoragePath, KeyCustody; EnrollmentToken removed).\n" +
                       "Enrollment completed successfully.\n");
  EXPECT_EQ(Err(), "");

  // The request: unsigned, no client certificate, the five fields in order.
  const auto requests = server_.RequestsTo("POST", "/v1/api/clients/enroll");
  // Exactly one enrollment POST; a retry would show up here.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json; charset=utf-8");
  // The enrollment request carries no agent signature, as no identity exists yet to sign it.
  EXPECT_FALSE(requests[0].Header("X-Agent-Signature").has_value());
  // Parsed as ordered JSON so the key order the runner sent is kept for the comparison below.
  const auto body = nlohmann::ordered_json::parse(requests[0].body);
  std::vector<std::string> names;
  for (const auto& item : body.items()) names.push_back(item.key());
  EXPECT_EQ(names, (std::vector<std::string>{"token", "csr_pem", "custody_profile", "public_key_fingerprint_sha256",
                                             "node_fingerprint"}));
  EXPECT_EQ(body["token"], "tok-1");
  EXPECT_EQ(body["custody_profile"], "software_sealed");
  // node_fingerprint is compared with the SHA-256 hex of this machine id's raw bytes.
  const std::string machine_id = "5f1e0c2a9b8d4e7f8a6b3c2d1e0f9a8b";
  EXPECT_EQ(body["node_fingerprint"], AgentEnrollmentFormats::Sha256Hex(std::span(
                                          reinterpret_cast<const std::uint8_t*>(machine_id.data()), machine_id.size())));

  // The identity files, byte for byte.
  const auto enrollment = routes_.Enrollments().at(0);
  // The key fingerprint sent matches what the server recorded for the enrollment it issued.
  EXPECT_EQ(body["public_key_fingerprint_sha256"], enrollment.public_key_fingerprint_sha256);
  const auto files = Snapshot(IdentityDir());
  std::vector<std::string> file_names;
  for (const auto& [name, content] : files) file_names.push_back(name);
  EXPECT_EQ(file_names, (std::vector<std::string>{"agent-id", "agent.crt", "agent.key.enc", "identity.meta.json",
                                                  "identity.pub", "varnel-ca.crt"}));
  // Trailing newlines are stripped and exactly one is added, so the stored file ends with a single
  // newline however many the server sent.
  std::string certificate = enrollment.certificate_pem;
  while (certificate.back() == '\n') certificate.pop_back();
  EXPECT_EQ(files.at("agent.crt"), certificate + "\n");
  std::string trust = server_.TrustFilePem();
  while (trust.back() == '\n') trust.pop_back();
  EXPECT_EQ(files.at("varnel-ca.crt"), trust + "\n");
  EXPECT_EQ(files.at("agent-id"), enrollment.client_id + "\n");
  // identity.pub is the certificate's own public key as PEM, so it proves the stored key and
  // certificate belong together.
  const auto spki = Shared::Crypto::X509Certificate::FromPem(certificate).PublicKeySpkiDer();
  EXPECT_EQ(files.at("identity.pub"), AgentEnrollmentFormats::ToPem(spki, "PUBLIC KEY") + "\n");
  EXPECT_TRUE(files.at("identity.pub").starts_with("-----BEGIN PUBLIC KEY-----\n"));
  const AgentIdentityMeta meta = AgentIdentityMeta::Deserialize(files.at("identity.meta.json"));
  EXPECT_EQ(meta.CustodyProfile, Shared::Keys::AgentIdentityCustodyProfileKind::SoftwareSealed);
  EXPECT_EQ(meta.HardwareProtection, "unavailable");
  EXPECT_EQ(meta.Risk, "medium");
  EXPECT_EQ(meta.PublicKeyFingerprint, AgentEnrollmentFormats::Sha256Hex(spki));
  // Unlike the PEM and id files, identity.meta.json is written without a trailing newline.
  EXPECT_NE(files.at("identity.meta.json").back(), '\n');
  struct stat info {};
  ASSERT_EQ(::stat((IdentityDir() / "agent.key.enc").c_str(), &info), 0);
  // The sealed private key is readable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // agent.conf: patched, token gone, the block kept.
  EXPECT_EQ(ReadFile(ConfPath()), std::string(kBom) + "IdentityInstallSecretPath " +
                                      test_->InstallSecretPath().string() + "\nServerUrl " + server_.BaseUrl() +
                                      "\nIdentityPath " + id + "\nCertificateStoragePath " + StorageDir().string() +
                                      "\nKeyCustody software_sealed\n<Certificate \"web.test\">\nRequested true\n"
                                      "</Certificate>\n");

  // The result passes the validation every worker runs.
  const auto config = Configuration::AgentConfigBootstrap(test_->host).ValidateAndLoad(ConfPath().string());
  EXPECT_EQ(config.IdentityPath, id);
}

TEST_F(AgentEnrollmentRunnerTest, EnrolledHostIsSkippedWithoutContactingTheServer) {
  ASSERT_EQ(Run(StartupArgs()), 0) << Err();
  server_.ClearRequests();
  // A leftover token in agent.conf; no --token on the command line.
  WriteFile(ConfPath(), ReadFile(ConfPath()) + "EnrollmentToken tok-2\n");
  Configuration::RecordingConsole console;
  const std::vector<std::string> args = {"--config-path", ConfPath().string()};
  EXPECT_EQ(RunnerOn(HostWith(console)).RunAsync(args), 0);
  EXPECT_EQ(console.Out(), "Enrollment skipped: identity files already exist at " + (IdentityDir() / "agent.crt").string() +
                               " and " + (IdentityDir() / "agent.key.enc").string() + ".\n");
  // Even on the skip path the leftover EnrollmentToken is removed from agent.conf.
  EXPECT_EQ(ReadFile(ConfPath()).find("EnrollmentToken"), std::string::npos);
  EXPECT_TRUE(server_.Requests().empty());

  // Elsewhere on the command line, the identity agent.conf names is found
  // when the server is the same (case and trailing "/" aside).
  Configuration::RecordingConsole other;
  std::string upper = server_.BaseUrl();
  // An upper-cased server URL with "//" appended still matches the ServerUrl in agent.conf, so the
  // comparison ignores case and trailing slashes and the identity that agent.conf names wins over
  // --identity-path.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> elsewhere = {"--config-path", ConfPath().string(), "--identity-path",
                                              (dir_ / "other").string(), "--server", upper + "//"};
  EXPECT_EQ(RunnerOn(HostWith(other)).RunAsync(elsewhere), 0);
  EXPECT_EQ(other.Out(), "Enrollment skipped: identity files already exist at " +
                             (IdentityDir() / "agent.crt").string() + " and " +
                             (IdentityDir() / "agent.key.enc").string() + " (from agent config).\n");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(AgentEnrollmentRunnerTest, ErrorAnswersGiveTheirLinesAndWriteNothing) {
  struct Case {
    std::function<void()> program;
    std::string expected_error;
  };
  // An HTML error page is reported as its first 200 characters followed by "...".
  const std::string html = Testing::MakeTestHtmlPage(500);
  const Case cases[] = {
      {[&] { routes_.RefuseWithJsonError(403, "Enrollment token has expired."); }, "Enrollment token has expired.\n"},
      {[&] { routes_.RefuseWithEmptyBody(403); },
       "Enrollment failed (HTTP 403). Check the token and server URL, or contact your administrator.\n"},
      {[&] { routes_.RefuseWithHtml(500, 500); }, html.substr(0, 200) + "...\n"},
      {[&] { routes_.RefuseWith(Testing::TestResponse::Json(500, R"({"error":null,"title":" Server fault "})")); },
       "Server fault\n"},
      {[&] { routes_.ClearRefusal(); },  // an unknown token
       "Enrollment token is invalid or has already been used.\n"},
  };
  for (const Case& c : cases) {
    c.program();
    Configuration::RecordingConsole console;
    // A token the routes do not accept, so any case without an installed refusal still fails.
    EXPECT_EQ(RunnerOn(HostWith(console)).RunAsync(StartupArgs("tok-unknown-or-refused")), 1);
    EXPECT_EQ(console.Error(), c.expected_error);
    // No case may leave any identity file, not even a staged key.
    EXPECT_TRUE(Snapshot(IdentityDir()).empty()) << c.expected_error;
  }
}

TEST_F(AgentEnrollmentRunnerTest, NetworkFailuresGiveOperatorSentences) {
  // No answer in time.
  server_.AddRoute(
      "POST", "/clients/enroll",
      [](const Testing::TestRequest&) {
        // The route answers after 600 ms, well past the 150 ms client timeout given below.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        return Testing::TestResponse::Empty(500);
      },
      Testing::TestRouteAuth::kAnonymous);
  EXPECT_EQ(Runner(std::chrono::milliseconds(150)).RunAsync(StartupArgs()), 1);
  EXPECT_EQ(Err(), std::string(AgentEnrollmentRunner::kNoResponse) + "\n");

  // A server that does not listen.
  const std::string base = server_.BaseUrl();
  // After stopping, the port no longer accepts connections, which gives the could-not-connect
  // sentence naming the base URL.
  server_.Stop();
  Configuration::RecordingConsole console;
  EXPECT_EQ(RunnerOn(HostWith(console)).RunAsync(StartupArgs()), 1);
  EXPECT_EQ(console.Error(), "Could not connect to " + base + ". Check that Varnel is running and AgentTlsPort is open.\n");
  EXPECT_TRUE(Snapshot(IdentityDir()).empty());
}

TEST_F(AgentEnrollmentRunnerTest, UntrustedServerGivesTheHttpsSentence) {
  // A second server with its own certificate authority, which the fixture's trust file does not
  // cover.
  TestServer other;  // its own PKI: our trust file does not vouch for it
  TestEnrollmentRoutes other_routes(other);
  std::vector<std::string> args = StartupArgs();
  args[1] = other.BaseUrl();
  EXPECT_EQ(Run(args), 1);
  // Only the start and end of the sentence are pinned.
  EXPECT_TRUE(Err().starts_with("Could not establish HTTPS to " + other.BaseUrl() + ". ")) << Err();
  EXPECT_TRUE(Err().ends_with("If the problem persists, verify the service is listening on that port.\n")) << Err();
}

TEST_F(AgentEnrollmentRunnerTest, ReEnrollmentKeepsTheIdentityUntilTheServerDelivers) {
  // A first successful enrollment gives the identity that each failed re-enrollment below must
  // leave in place.
  ASSERT_EQ(Run(StartupArgs()), 0) << Err();
  const auto enrolled = Snapshot(IdentityDir());
  const std::string conf = ReadFile(ConfPath());

  // Refused, a certificate for another key, and a server that went away:
  // every identity file stays byte for byte, no staged key is left.
  routes_.AcceptToken("tok-2");
  // Refusal after the key was generated under its staging name: nothing is swapped in.
  routes_.RefuseWithJsonError(403, "Enrollment token has expired.");
  EXPECT_EQ(Run(StartupArgs("tok-2")), 1);
  EXPECT_EQ(Snapshot(IdentityDir()), enrolled);

  routes_.ClearRefusal();
  Testing::TestEnrollmentAnswer other_key;
  other_key.certificate_for_other_key = true;
  // The server returns a certificate whose public key is not the newly generated one; the runner
  // compares the two before replacing anything.
  routes_.SetAnswer(other_key);
  EXPECT_EQ(Run(StartupArgs("tok-2")), 1);
  EXPECT_TRUE(Err().ends_with(
      "Enrollment failed: the server's certificate does not belong to the new identity key. The existing identity "
      "files were left unchanged.\n"))
      << Err();
  EXPECT_EQ(Snapshot(IdentityDir()), enrolled);
  // agent.conf is also untouched when the certificate is rejected.
  EXPECT_EQ(ReadFile(ConfPath()), conf);

  // No answer at all: the request times out.
  routes_.SetAnswer({});
  server_.AddRoute(
      "POST", "/clients/enroll",
      [](const Testing::TestRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return Testing::TestResponse::Empty(500);
      },
      Testing::TestRouteAuth::kAnonymous);
  // A 100 ms client timeout against a 500 ms route: the request times out and the identity stays.
  EXPECT_EQ(Runner(std::chrono::milliseconds(100)).RunAsync(StartupArgs("tok-2")), 1);
  EXPECT_EQ(Snapshot(IdentityDir()), enrolled);
  // A fresh set of enrollment routes on the same server, accepting tok-3, serves the final
  // successful run.
  TestEnrollmentRoutes reinstalled(server_);
  reinstalled.AcceptToken("tok-3");

  // Accepted: every file is replaced, and an answer without any agent id
  // removes the old agent-id.
  Testing::TestEnrollmentAnswer anonymous;
  anonymous.include_client_id = false;
  anonymous.client_id_in_certificate = false;
  // Extra trailing newlines on the returned PEMs, which the stored files must still end with
  // exactly one of.
  anonymous.pem_suffix = "\n\n\n";
  reinstalled.SetAnswer(anonymous);
  ASSERT_EQ(Run(StartupArgs("tok-3")), 0) << Err();
  const auto renewed = Snapshot(IdentityDir());
  // With no agent id in the answer or the certificate, the old agent-id file is removed instead of
  // being left stale.
  EXPECT_EQ(renewed.count("agent-id"), 0u);
  // A new key and a new certificate replace the old ones.
  EXPECT_NE(renewed.at("agent.key.enc"), enrolled.at("agent.key.enc"));
  EXPECT_NE(renewed.at("agent.crt"), enrolled.at("agent.crt"));
  EXPECT_TRUE(renewed.at("agent.crt").ends_with("-----\n"));
  EXPECT_TRUE(renewed.at("varnel-ca.crt").ends_with("-----\n"));
  EXPECT_NO_THROW(Configuration::AgentConfigBootstrap(test_->host).ValidateAndLoad(ConfPath().string()));
}

TEST_F(AgentEnrollmentRunnerTest, AgentIdComesFromTheCertificateWhenTheAnswerHasNone) {
  // The id is given in upper case; the agent-id file holds it in lower case, e.g. "6F9619FF-…"
  // becomes "6f9619ff-…".
  routes_.SetNextClientId("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  Testing::TestEnrollmentAnswer without_id;
  without_id.include_client_id = false;
  // The answer carries no client id, so the runner takes it from the certificate.
  routes_.SetAnswer(without_id);
  ASSERT_EQ(Run(StartupArgs()), 0) << Err();
  EXPECT_EQ(ReadFile(IdentityDir() / "agent-id"), "6f9619ff-8b86-d011-b42d-00c04fc964ff\n");
}

TEST_F(AgentEnrollmentRunnerTest, OptionsAndTheirAgentConfFallbacks) {
  // Server and token from agent.conf; --cert-out names the identity
  // directory; --storage-path loses against agent.conf's storage path;
  // the custody word is read in any case.
  WriteFile(ConfPath(), "ServerUrl " + server_.BaseUrl() + "/\nEnrollmentToken tok-1\nCertificateStoragePath conf-keys\n" +
                            "IdentityInstallSecretPath " + test_->InstallSecretPath().string() + "\n");
  // --cert-out names a file, and its directory "out" becomes the identity directory;
  // --storage-path is given but agent.conf's CertificateStoragePath is used instead.
  const std::vector<std::string> args = {"--config-path", ConfPath().string(), "--cert-out",
                                         (dir_ / "out/client.pem").string(), "--storage-path",
                                         (dir_ / "cli-keys").string(), "--key-custody", "Software_Sealed"};
  ASSERT_EQ(Run(args), 0) << Err();
  // An explicit custody choice, even in mixed case, prints no fallback warning.
  EXPECT_EQ(Out().find("WARNING"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "out/agent.crt"));
  EXPECT_TRUE(fs::exists(dir_ / "out/agent.key.enc"));
  const std::string conf = ReadFile(ConfPath());
  // The relative "conf-keys" from agent.conf is resolved against agent.conf's own directory,
  // giving dir_/etc/conf-keys.
  EXPECT_NE(conf.find("CertificateStoragePath " + (dir_ / "etc/conf-keys").string() + "\n"), std::string::npos) << conf;
  // The custody word is written back in lower case.
  EXPECT_NE(conf.find("KeyCustody software_sealed\n"), std::string::npos);
  EXPECT_NE(conf.find("IdentityPath " + (dir_ / "out").string() + "\n"), std::string::npos);
}

TEST_F(AgentEnrollmentRunnerTest, MalformedAgentConfIsReadAsAbsentAndStillPatched) {
  // The install secret comes from the environment, since the file is unreadable.
  Configuration::RecordingConsole console;
  // A directive the parser rejects, so agent.conf is read as if absent and the install secret has
  // to come from the environment.
  WriteFile(ConfPath(), "NotADirective here\n");
  ASSERT_EQ(RunnerOn(HostWithEnvironmentSecret(console)).RunAsync(StartupArgs()), 0) << console.Error();
  // The unreadable line is kept and the four directives are appended after it.
  EXPECT_EQ(ReadFile(ConfPath()), std::string(kBom) + "NotADirective here\nServerUrl " + server_.BaseUrl() +
                                      "\nIdentityPath " + IdentityDir().string() + "\nCertificateStoragePath " +
                                      StorageDir().string() + "\nKeyCustody software_sealed\n");
}

TEST_F(AgentEnrollmentRunnerTest, AgentConfThatCannotBeWrittenIsReportedAfterTheIdentity) {
  // A regular file stands where agent.conf's parent directory should be, so writing agent.conf
  // must fail.
  WriteFile(dir_ / "blocker", "a file where a directory should be\n");
  const std::string conf = (dir_ / "blocker/agent.conf").string();
  std::vector<std::string> args = StartupArgs();
  args.back() = conf;
  // The install secret is not configured anywhere else: give it through the key host.
  Configuration::RecordingConsole console;
  EXPECT_EQ(RunnerOn(HostWithEnvironmentSecret(console)).RunAsync(args), 1);
  // The identity files are written before agent.conf is patched, so the failure is reported after
  // a completed enrollment and the exit code is still 1.
  EXPECT_EQ(console.Error(), "Enrollment succeeded but agent.conf could not be updated at " + conf +
                                 ". Check permissions and try again.\n");
  EXPECT_TRUE(fs::exists(IdentityDir() / "agent.crt"));
}

TEST_F(AgentEnrollmentRunnerTest, MissingServerOrTokenPrintsUsage) {
  // agent.conf does not exist here, so no default server applies and --server is simply missing.
  const std::vector<std::string> args = {"--config-path", (dir_ / "absent.conf").string(), "--token", "t",
                                         "--identity-path", IdentityDir().string()};
  EXPECT_EQ(Run(args), 1);
  // The missing-options line, a blank line, then whatever the usage writer prints.
  EXPECT_EQ(Err(), std::string(AgentEnrollmentRunner::kMissingOptions) + "\n\n<enroll usage>\n");
  // The custody fallback warning is printed even though the run then stops on missing options.
  EXPECT_EQ(Out(), kDeviceMissingWarning);
}

TEST_F(AgentEnrollmentRunnerTest, PlainHttpServerIsRefusedBeforeAnyKeyIsMade) {
  // agent.conf names no server: its default is a plain-HTTP local address.
  WriteFile(ConfPath(), "IdentityInstallSecretPath " + test_->InstallSecretPath().string() + "\n");
  const std::vector<std::string> args = {"--config-path", ConfPath().string(), "--token", "t", "--identity-path",
                                         IdentityDir().string()};
  EXPECT_EQ(Run(args), 1);
  EXPECT_EQ(Err(), std::string(Configuration::AgentConfigBootstrap::kHttpsRequired) + "\n");
  // The refusal comes before any key is generated, so the identity directory is never created.
  EXPECT_FALSE(fs::exists(IdentityDir()));
}

// Custody tpm_wrapped_disk: the identity key is sealed under a data key the
// TPM (here the in-memory token) seals, kept as agent.tpmwrap.enc with its
// sidecar, and found there by start-up validation and the signing stage.
TEST_F(AgentEnrollmentRunnerTest, TpmWrappedDiskIdentity) {
  Configuration::RecordingConsole console;
  // A host whose environment turns on the in-memory token that stands in for the TPM.
  auto host = HostWith(console);
  const std::string machine_id_path = (dir_ / "machine-id").string();
  // The lookup answers only the mock variable and nothing else.
  host.key_host.Identity = Shared::Keys::MachineIdentity(
      machine_id_path, [](std::string_view name) -> std::optional<std::string> {
        if (name == "VARNEL_PKCS11_MOCK") return "1";
        return std::nullopt;
      });
  std::vector<std::string> args = StartupArgs();
  args.insert(args.end(), {"--key-custody", "tpm_wrapped_disk"});
  // Without a TPM to seal the data key: the sentence, and nothing written.
  EXPECT_EQ(Run(args), 1);
  EXPECT_EQ(Err(), std::string(Tpm::kTpmDeviceAccessDeniedSentence) + "\n");
  EXPECT_TRUE(Snapshot(IdentityDir()).empty());

  ASSERT_EQ(RunnerOn(host).RunAsync(args), 0) << console.Error();
  const auto files = Snapshot(IdentityDir());
  // This custody keeps no agent.key.enc; the wrapped key and its JSON sidecar replace it.
  EXPECT_EQ(files.count("agent.key.enc"), 0u);
  ASSERT_EQ(files.count("agent.tpmwrap.enc"), 1u);
  ASSERT_EQ(files.count("agent.tpmwrap.json"), 1u);
  EXPECT_NE(files.at("agent.tpmwrap.json").find("\"wrap_key_label\":\"varnel-dek-wrap\""), std::string::npos);
  EXPECT_NE(ReadFile(ConfPath()).find("\nKeyCustody tpm_wrapped_disk\n"), std::string::npos);

  // Start-up validation, key path resolution and the store factory must all find the wrapped key
  // and yield a signer whose public key matches the stored certificate.
  const auto config = Configuration::AgentConfigBootstrap(host).ValidateAndLoad(ConfPath().string());
  const std::string key_path = Http::AgentVarnelHttpClient::ResolveIdentityKeyPath(config);
  EXPECT_EQ(key_path, (IdentityDir() / "agent.tpmwrap.enc").string());
  const auto reference = Http::AgentVarnelHttpClient::ResolveIdentityReference(config, key_path);
  EXPECT_EQ(reference.Storage, Shared::Keys::AgentKeyCustodyKind::TpmWrappedDisk);
  const auto signer = Keys::AgentPrivateKeyStoreFactory::Create(config, host.key_host)->CreateRsaSigner(reference);
  const auto certificate = Shared::Crypto::X509Certificate::FromPem(ReadFile(IdentityDir() / "agent.crt"));
  EXPECT_EQ(signer->PublicKeySpkiDer(), certificate.PublicKeySpkiDer());
}

TEST_F(AgentEnrollmentRunnerTest, TpmCustody) {
  // Asked for explicitly on a host without a TPM: the failure text, no files.
  std::vector<std::string> args = StartupArgs();
  args.insert(args.end(), {"--key-custody", "tpm"});
  // Explicit tpm custody on a host without a device fails instead of falling back.
  EXPECT_EQ(Run(args), 1);
  EXPECT_EQ(Err(), std::string(Tpm::kTpmDeviceAccessDeniedSentence) + "\n");
  EXPECT_TRUE(Snapshot(IdentityDir()).empty());

  // A TPM device whose token store cannot start: the explicit choice fails,
  // the default falls back with a warning and enrolls.
  test_->SetTpmPresent(true);
  Configuration::RecordingConsole console;
  const AgentEnrollmentRunner runner = RunnerOn(HostWith(console));
  // The explicit choice fails with the tools-missing sentence.
  EXPECT_EQ(runner.RunAsync(args), 1);
  EXPECT_EQ(console.Error(), std::string(Tpm::kTpmToolsMissingSentence) + "\n");
  // The same runner with default custody falls back to software_sealed, warns on standard output,
  // and enrolls.
  EXPECT_EQ(runner.RunAsync(StartupArgs()), 0) << console.Error();
  EXPECT_TRUE(console.Out().starts_with("WARNING: " + std::string(Tpm::kTpmToolsMissingSentence) +
                                        " Using software_sealed identity key custody instead.\n"));
  // An unknown custody word is not a reported failure with exit code 1 but an exception that
  // propagates out of the runner.
  EXPECT_THROW(runner.RunAsync(std::vector<std::string>{"--key-custody", "hsm"}), Shared::Diagnostics::FormatError);
}

}  // namespace
}  // namespace Varnel::Agent::Identity
