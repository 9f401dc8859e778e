/*
 * Exercises TovrinMeshRuntime against a temporary identity, a loopback test server, a captured
 * log, a private status registry, a manual sleeper and clock, and a scripted probe runner.
 * RuntimeHost replaces every machine-facing part, so ticks run only when a test advances the
 * sleeper and the clock. The cases cover each disabled path with its single warning, the order of
 * agent-ID sources, a table of state-directory paths, relative identity paths resolved from
 * agent.conf's directory, and a three-tick end-to-end run. That run checks the server exchanges,
 * the log lines and the history file left on disk.
 */
#include "agent/tovrin/tovrin_mesh_runtime.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/identity/agent_identity_test_identity.h"
#include "shared/crypto/x509_certificate.h"
#include "shared/diagnostics/errors.h"
#include "shared/hosting/manual_worker_sleeper.h"
#include "testing/server/test_server.h"
#include "testing/server/tovrin_mesh_routes.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "tovrin/mesh/file_tovrin_mesh_probe_run_history.h"
#include "tovrin/mesh/testing/mesh_test_doubles.h"

namespace Varnel::Agent::Tovrin {
namespace {

namespace fs = std::filesystem;
using Shared::Hosting::AgentHeartbeatServiceKind;
using Shared::Hosting::HostConfiguration;

// Returns the same capture logger for every category, so runtime and engine lines all land in one
// LogCapture.
class LogProvider final : public Shared::Diagnostics::ILoggerProvider {
 public:
  explicit LogProvider(std::shared_ptr<Shared::Diagnostics::ILogger> logger) : logger_(std::move(logger)) {}
  std::shared_ptr<Shared::Diagnostics::ILogger> CreateLogger(std::string_view) override { return logger_; }

 private:
  std::shared_ptr<Shared::Diagnostics::ILogger> logger_;
};

class NoInterfaces final : public Varnel::Tovrin::Mesh::INetworkInterfaceSource {
 public:
  std::vector<Varnel::Tovrin::Mesh::NetworkInterfaceInfo> ListInterfaces() const override {
    return {{"eth0", true, {"10.0.0.5"}, {"10.0.0.1"}}};
  }
};

class TovrinMeshRuntimeTest : public ::testing::Test {
 protected:
  // Must run before Configured, RuntimeHost or AppendConfig, which all dereference identity_.
  void MakeIdentity(Identity::TestAgentIdentityOptions options = {}) {
    identity_ = Identity::MakeTestAgentIdentity(temp_.Path(), server_, options);
  }

  HostConfiguration Configured() const {
    HostConfiguration configuration;
    configuration.Set("ConfigPath", identity_->config_path.string());
    return configuration;
  }

  TovrinMeshRuntimeHost RuntimeHost() {
    TovrinMeshRuntimeHost host;
    host.host = identity_->Host();
    host.registry = &registry_;
    host.delay = Shared::Hosting::WorkerThreadDelay(sleeper_);
    host.clock = clock_;
    host.interfaces = std::make_shared<NoInterfaces>();
    host.probe_runner = runner_;
    // Every gateway measurement reports 1.0 ms whatever the host, count or stop token. This is the
    // baseline taken off ICMP times in the end-to-end case.
    host.gateway_measurement = [](std::string_view, int, std::stop_token) { return std::optional<double>(1.0); };
    return host;
  }

  std::shared_ptr<TovrinMeshRuntime> Create(const HostConfiguration& configuration) {
    return TovrinMeshRuntime::TryCreate(configuration, std::make_shared<LogProvider>(log_.Logger()), RuntimeHost());
  }

  // Appends to the identity's agent.conf. A default MakeIdentity leaves the mesh off, so this is
  // how DisabledCases turns it on.
  void AppendConfig(std::string_view lines) {
    std::ofstream out(identity_->config_path, std::ios::app);
    out << lines;
  }

  Varnel::Testing::TempDir temp_;
  Varnel::Testing::TestServer server_;
  std::unique_ptr<Identity::TestAgentIdentity> identity_;
  Varnel::Testing::LogCapture log_;
  Shared::Hosting::AgentServiceStatusRegistry registry_;
  // Worker waits block until Advance, which lets the test step through ticks deterministically.
  std::shared_ptr<Shared::Hosting::ManualWorkerSleeper> sleeper_ = std::make_shared<Shared::Hosting::ManualWorkerSleeper>();
  std::shared_ptr<Varnel::Tovrin::Mesh::Testing::ManualTovrinMeshClock> clock_ =
      std::make_shared<Varnel::Tovrin::Mesh::Testing::ManualTovrinMeshClock>(
          Varnel::Tovrin::Contracts::TovrinUtcTime(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1)));
  std::shared_ptr<Varnel::Tovrin::Mesh::Testing::ScriptedProbeRunner> runner_ =
      std::make_shared<Varnel::Tovrin::Mesh::Testing::ScriptedProbeRunner>();
};

// The steps share log_, so each Count is cumulative, and each step restores what it broke so that
// the next one reaches a later stage.
TEST_F(TovrinMeshRuntimeTest, DisabledCases) {
  MakeIdentity();
  // Mesh switched off: disabled without a line.
  auto off = Create(Configured());
  EXPECT_FALSE(off->IsConfigured());
  EXPECT_TRUE(log_.Lines().empty());
  off->Dispose();

  // No ConfigPath: "agent.conf" beside the executable, which does not exist.
  auto missing = Create(HostConfiguration());
  EXPECT_FALSE(missing->IsConfigured());
  EXPECT_EQ(log_.Count("Tovrin mesh skipped: could not load agent.conf."), 1u);

  // The mesh is on from here, so the later cases get past the enabled check into the stage each
  // one breaks.
  AppendConfig("TovrinMeshEnabled true\n");
  // Broken agent.conf.
  HostConfiguration broken;
  // An unknown directive makes loading throw, which is the second config warning.
  Varnel::Testing::WriteFile(temp_.Path() / "broken.conf", "NoSuchDirective 1\n");
  broken.Set("ConfigPath", (temp_.Path() / "broken.conf").string());
  EXPECT_FALSE(Create(broken)->IsConfigured());
  EXPECT_EQ(log_.Count("Tovrin mesh skipped: could not load agent.conf."), 2u);

  // Trust anchor missing.
  fs::rename(identity_->identity_dir / "varnel-ca.crt", temp_.Path() / "ca.bak");
  EXPECT_FALSE(Create(Configured())->IsConfigured());
  EXPECT_EQ(log_.Count("Tovrin mesh skipped: agent identity files are missing."), 1u);
  fs::rename(temp_.Path() / "ca.bak", identity_->identity_dir / "varnel-ca.crt");

  // A state directory that cannot be made disables the mesh, never the agent.
  Varnel::Testing::WriteFile(temp_.Path() / "state", "a file in the way");
  EXPECT_FALSE(Create(Configured())->IsConfigured());
  EXPECT_EQ(log_.Count("Tovrin mesh skipped: could not prepare the mesh state directory"), 1u);
  fs::remove(temp_.Path() / "state");

  // An unreadable history file likewise.
  fs::create_directories(temp_.Path() / "state" / Varnel::Tovrin::Mesh::FileTovrinMeshProbeRunHistory::kFileName);
  EXPECT_FALSE(Create(Configured())->IsConfigured());
  EXPECT_EQ(log_.Count("Tovrin mesh skipped: could not prepare the mesh state directory"), 2u);
  fs::remove_all(temp_.Path() / "state");

  // An unusable certificate.
  Varnel::Testing::WriteFile(identity_->identity_dir / "agent.crt", "not a certificate");
  EXPECT_FALSE(Create(Configured())->IsConfigured());
  EXPECT_EQ(log_.Count("Tovrin mesh skipped: could not initialize mutual TLS client."), 1u);
  EXPECT_FALSE(log_.Contains("configured"));
}

TEST_F(TovrinMeshRuntimeTest, AgentIdFromFileElseCertificateElseFailure) {
  MakeIdentity();
  const auto certificate =
      Shared::Crypto::X509Certificate::FromPem(Varnel::Testing::ReadFile(identity_->identity_dir / "agent.crt"));
  // Surrounding whitespace and uppercase are accepted, and the expected result is the trimmed,
  // lowercased GUID.
  Varnel::Testing::WriteFile(identity_->identity_dir / "agent-id", "  AAAAAAAA-0000-4000-8000-00000000000A \n");
  EXPECT_EQ(TovrinMeshRuntime::ResolveAgentId(identity_->config, certificate), "aaaaaaaa-0000-4000-8000-00000000000a");
  // Text that is not a GUID falls back to the certificate's client ID.
  Varnel::Testing::WriteFile(identity_->identity_dir / "agent-id", "not a guid");
  EXPECT_EQ(TovrinMeshRuntime::ResolveAgentId(identity_->config, certificate), identity_->client_id);
  // The server certificate has no client-ID extension and agent-id still holds no GUID, so both
  // sources fail.
  const auto no_id = Shared::Crypto::X509Certificate::FromPem(server_.ServerCertificatePem());
  EXPECT_THROW(TovrinMeshRuntime::ResolveAgentId(identity_->config, no_id), Shared::Diagnostics::InvalidStateError);
}

TEST_F(TovrinMeshRuntimeTest, StateDirectoryTable) {
  struct Case {
    std::string identity;
    std::string state;
  };
  const Case cases[] = {
      {"", "/var/lib/varnel-agent/state"},
      {"/var/lib/varnel-agent/identity", "/var/lib/varnel-agent/state"},
      {"/srv/agent/identity/", "/srv/agent/state"},
      {"/identity", "/state"},
      {"/", "/var/lib/varnel-agent/state"},
      {"rel/identity", (fs::current_path() / "rel" / "state").string()},
  };
  for (const Case& c : cases) {
    Shared::Configuration::ClientConfig config;
    config.IdentityPath = c.identity;
    EXPECT_EQ(TovrinMeshRuntime::ResolveMeshStateDirectory(config), c.state) << c.identity;
  }
}

TEST_F(TovrinMeshRuntimeTest, RelativeIdentityPathCountsFromAgentConfsDirectory) {
  MakeIdentity();
  // agent.conf in <temp>/etc names the identity as "../identity".
  Varnel::Testing::WriteFile(identity_->config_path,
                             "ServerUrl " + server_.BaseUrl() + "\nIdentityPath ../identity\nCertificateStoragePath "
                                 "../keys\nIdentityInstallSecretPath " +
                                 identity_->test_host->InstallSecretPath().string() +
                                 "\nKeyCustody software_sealed\nTovrinMeshEnabled true\n");
  auto runtime = Create(Configured());
  EXPECT_TRUE(runtime->IsConfigured()) << log_.Joined();
  EXPECT_TRUE(fs::is_directory(temp_.Path() / "state"));
  // The state directory is created as owner-only, with mode 0700.
  EXPECT_EQ(fs::status(temp_.Path() / "state").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(TovrinMeshRuntimeTest, TickAgainstTheTestServerEndToEnd) {
  MakeIdentity(Identity::TestAgentIdentityOptions().Config("TovrinMeshEnabled true\n"));
  Varnel::Testing::TestTovrinMeshRoutes routes(server_);
  // The plan has ICMP every 60 s and TCP every 300 s. Its hash "h1" is also served as the ETag for
  // conditional fetches.
  routes.SetPlan(R"({"plan_hash":"h1","entries":[)"
                 R"({"test_key":"icmp:peer","protocol_kind":"icmp","ip_version_kind":"ipv4","target_host":"192.0.2.9",)"
                 R"("interval_seconds":60},)"
                 R"({"test_key":"tcp:peer","protocol_kind":"tcp","ip_version_kind":"ipv4","target_host":"192.0.2.9",)"
                 R"("target_port":443,"interval_seconds":300}]})",
                 "h1");
  // Every scripted probe reports 12 ms.
  runner_->rtt_ms = 12.0;
  auto runtime = Create(Configured());
  ASSERT_TRUE(runtime->IsConfigured()) << log_.Joined();
  EXPECT_TRUE(log_.Contains("Tovrin mesh worker configured."));
  EXPECT_TRUE(fs::exists(temp_.Path() / "state"));

  std::stop_source host_stop;
  runtime->Worker()->Start(host_stop.get_token());
  // Waiting for the sleeper first ensures the Advance releases a wait that already exists.
  ASSERT_TRUE(sleeper_->WaitForSleepers(1));
  sleeper_->Advance(std::chrono::milliseconds(3000));  // the start-up jitter
  ASSERT_TRUE(routes.WaitForExchanges(Varnel::Testing::TestTovrinMeshRoutes::kResultsRoute, 1));
  // A second sleep request means the first tick has finished and the worker is pausing.
  ASSERT_TRUE(sleeper_->WaitForRequests(2));  // the pause after the first tick

  // Second tick 30 s later: conditional plan fetch, nothing due, no upload.
  clock_->Advance(std::chrono::seconds(30));
  sleeper_->Advance(std::chrono::milliseconds(30'000));
  ASSERT_TRUE(routes.WaitForExchanges(Varnel::Testing::TestTovrinMeshRoutes::kPlanRoute, 2));
  ASSERT_TRUE(sleeper_->WaitForRequests(3));

  // Third tick: the results upload fails; the row turns "error", and the
  // next good tick clears it.
  routes.FailResults(Varnel::Testing::TestResponse::Error(503, "busy"));
  // Ninety seconds after the first tick, ICMP (60 s) is due again but TCP (300 s) is not, so only
  // icmp:peer runs.
  clock_->Advance(std::chrono::seconds(60));
  sleeper_->Advance(std::chrono::milliseconds(30'000));
  ASSERT_TRUE(routes.WaitForExchanges(Varnel::Testing::TestTovrinMeshRoutes::kResultsRoute, 2));
  ASSERT_TRUE(sleeper_->WaitForRequests(4));
  // The worker is stopped before Dispose, the order the runtime expects.
  runtime->Worker()->Stop();
  runtime->Dispose();

  const auto exchanges = routes.Exchanges();
  // The exchanges are: inventory PUT, plan 200, results POST 204, plan 304, plan, then results
  // 503.
  ASSERT_GE(exchanges.size(), 6u);
  EXPECT_EQ(exchanges[0].method, "PUT");
  EXPECT_EQ(exchanges[0].route, Varnel::Testing::TestTovrinMeshRoutes::kInventoryRoute);
  // The inventory upload is not signed, while the results POST below is signed and verified.
  EXPECT_FALSE(exchanges[0].signed_and_verified);
  EXPECT_NE(exchanges[0].body.find(R"("primary_interface_ipv4":"10.0.0.5")"), std::string::npos);
  EXPECT_NE(exchanges[0].body.find(R"("gateway_ipv4":"10.0.0.1")"), std::string::npos);
  EXPECT_EQ(exchanges[1].route, Varnel::Testing::TestTovrinMeshRoutes::kPlanRoute);
  EXPECT_EQ(exchanges[1].if_none_match, std::nullopt);
  EXPECT_EQ(exchanges[1].status, 200);
  EXPECT_EQ(exchanges[2].method, "POST");
  EXPECT_TRUE(exchanges[2].signed_and_verified);
  EXPECT_EQ(exchanges[2].status, 204);
  // The gateway baseline (1 ms) was taken off the ICMP time, not the TCP one.
  EXPECT_NE(exchanges[2].body.find(R"("test_key":"icmp:peer")"), std::string::npos);
  // The ICMP result is 12 − 1 = 11 ms, and the TCP result keeps its 12 ms.
  EXPECT_NE(exchanges[2].body.find(R"("rtt_ms":11,)"), std::string::npos) << exchanges[2].body;
  EXPECT_NE(exchanges[2].body.find(R"("rtt_ms":12,)"), std::string::npos) << exchanges[2].body;
  // The second fetch sends back the quoted hash, and the unchanged plan gets a 304.
  EXPECT_EQ(exchanges[3].if_none_match, "\"h1\"");
  EXPECT_EQ(exchanges[3].status, 304);
  EXPECT_EQ(exchanges[4].route, Varnel::Testing::TestTovrinMeshRoutes::kPlanRoute);
  EXPECT_EQ(exchanges[5].status, 503);
  EXPECT_TRUE(log_.Contains("Tovrin mesh tick: plan entries 2, probes run 2, published 2, path round id(s) none."));
  // This is the second tick, where nothing was due.
  EXPECT_TRUE(log_.Contains("Tovrin mesh tick: plan entries 2, probes run 0, published 0"));
  EXPECT_TRUE(log_.Contains("Tovrin mesh iteration failed: varnel is not ready for tovrin requests (retry shortly) "
                            "(stage: probe upload)"));
  // Three probe runs: both entries on the first tick and ICMP alone on the third.
  EXPECT_EQ(runner_->RanKeys(), (std::vector<std::string>{"icmp:peer", "tcp:peer", "icmp:peer"}));

  // The run history survived in the state directory.
  const std::string history = Varnel::Testing::ReadFile(
      temp_.Path() / "state" / Varnel::Tovrin::Mesh::FileTovrinMeshProbeRunHistory::kFileName);
  // Each history record begins with the test key followed by a tab.
  EXPECT_NE(history.find("icmp:peer\t"), std::string::npos);
  EXPECT_NE(history.find("tcp:peer\t"), std::string::npos);
}

}  // namespace
}  // namespace Varnel::Agent::Tovrin
