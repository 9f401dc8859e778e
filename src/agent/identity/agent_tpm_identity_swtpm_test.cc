// The TPM identity end to end on swtpm: enrollment with the key in the TPM,
// start-up validation, mutual TLS and signed heartbeats with that key,
// rotation and renewal, and a heartbeat after the module was re-initialised
// under the client. Once through the OpenSSL provider, once through the
// engine (provider hidden).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "agent/configuration/agent_config_bootstrap.h"
#include "agent/configuration/testing/test_configuration_host.h"
#include "agent/heartbeat/agent_heartbeat_client.h"
#include "agent/heartbeat/agent_host_capability_probe.h"
#include "agent/http/agent_varnel_http_client.h"
#include "agent/identity/agent_enrollment_runner.h"
#include "agent/identity/agent_identity_renewal_cycle_service.h"
#include "agent/identity/agent_tpm_identity_probe.h"
#include "agent/identity/testing/swtpm_identity_host.h"
#include "agent/identity/tpm_commands.h"
#include "agent/keys/agent_client_certificate_loader.h"
#include "agent/keys/agent_private_key_store_factory.h"
#include "shared/configuration/agent_identity_meta.h"
#include "shared/crypto/x509_certificate.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "testing/server/enrollment_routes.h"
#include "testing/server/heartbeat_routes.h"
#include "testing/server/test_server.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Identity {
namespace {

namespace fs = std::filesystem;
using Shared::Crypto::X509Certificate;
using Testing::ReadFile;

// Fixture for the swtpm tests. It sets up a temporary directory with a test configuration host, a
// test server with enrollment and heartbeat routes, trust files, a log capture and an swtpm-backed
// identity host. The host binds OpenSSL through the provider when with_provider is true, and
// through the engine otherwise.
class SwtpmIdentityTestBase : public ::testing::Test {
 protected:
  // Members initialise in declaration order, not list order. dir_ comes first so test_ can use its
  // path; server_ exists before enrollment_ and heartbeat_ attach to it; tpm_ comes last because
  // it reads *test_.
  explicit SwtpmIdentityTestBase(bool with_provider)
      : test_(Configuration::MakeTestConfigurationHost(dir_.Path())), enrollment_(server_), tpm_(*test_, with_provider) {
    // The trust files hold the test server's platform CA, which Runner hands to the enrollment
    // client.
    trust_ = server_.WriteTrustFiles(dir_ / "trust");
    enrollment_.AcceptToken("tok-1");
    // agent.conf starts with the token "tok-1", which the routes were just told to accept. It then
    // adds the install-secret path and the swtpm lines that point the agent at dir_/store.
    Testing::WriteFile(ConfPath(), "EnrollmentToken tok-1\nIdentityInstallSecretPath " +
                                       test_->InstallSecretPath().string() + "\n" +
                                       SwtpmIdentityHost::ConfigLines(dir_ / "store"));
  }

  fs::path ConfPath() const { return dir_ / "etc/agent.conf"; }
  fs::path IdentityDir() const { return dir_ / "id"; }
  // The configuration is reloaded on every call, so it picks up what enrollment or migration wrote
  // into agent.conf, such as "KeyCustody tpm".
  Shared::Configuration::ClientConfig Config() const { return test_->host.LoadConfig(ConfPath().string()); }
  const Keys::AgentKeyStoreHost& KeyHost() const { return test_->host.key_host; }

  AgentEnrollmentRunner Runner() const {
    const std::string platform_ca = trust_.platform_ca_file.string();
    // The runner's enrollment client trusts only the test server's platform CA, and its 10-second
    // timeout is scaled for slow test runs.
    return AgentEnrollmentRunner(
        test_->host,
        [platform_ca](std::string_view base) {
          return Http::AgentVarnelHttpClient::CreateForEnrollment(platform_ca, base,
                                                                  Testing::Scaled(std::chrono::seconds(10)));
        },
        nullptr);
  }

  // Runs the enroll command against the test server with token "tok-1". Custody is "tpm" unless
  // given, and the exit code is returned (0 on success).
  int Enroll(const std::string& custody = "tpm") const {
    const std::vector<std::string> args = {"--server", server_.BaseUrl(), "--token", "tok-1", "--identity-path",
                                           IdentityDir().string(), "--certificate-storage-path", (dir_ / "keys").string(),
                                           "--config-path", ConfPath().string(), "--key-custody", custody};
    return Runner().RunAsync(args);
  }

  // Each call builds a new client from the identity files as they are now, so a client made after
  // renewal or rotation presents the new certificate and key.
  std::unique_ptr<Shared::Http::IHttpClient> MutualTlsClient() const {
    const auto config = Config();
    return Http::AgentVarnelHttpClient::CreateForMutualTls(config, ReadFile(IdentityDir() / "agent-id").substr(0, 36),
                                                           config.ServerUrl, Testing::Scaled(std::chrono::seconds(20)),
                                                           KeyHost());
  }

  void Beat(Shared::Http::IHttpClient& client) const {
    // Posts an empty status report. The test server records each heartbeat with its client
    // certificate and whether its signature verified.
    Heartbeat::AgentHeartbeatClient::PostAsync(client, Config(), Shared::Hosting::ReportAgentStatusRequest{}, {});
  }

  // The cycle's clock always returns `now`. A time set days ahead makes the cycle act as it would
  // then: in the test below, 25 days ahead gives a renewal and 225 days ahead gives a rotation.
  std::unique_ptr<AgentIdentityRenewalCycleService> Cycle(std::chrono::system_clock::time_point now) {
    AgentIdentityRenewalDependencies deps;
    deps.config_path = ConfPath().string();
    deps.validator = std::make_shared<Configuration::AgentConfigBootstrap>(test_->host);
    deps.key_host = KeyHost();
    deps.logger = log_.Logger();
    deps.clock = [now] { return now; };
    return std::make_unique<AgentIdentityRenewalCycleService>(std::move(deps));
  }

  // Re-read on every call, so a reference taken before a cycle can be compared with the one after
  // it.
  Shared::Keys::AgentPrivateKeyReference KeyReference() const {
    return Shared::Keys::AgentPrivateKeyReferenceFile::Read((IdentityDir() / "client.keyref").string());
  }

  Testing::TempDir dir_;
  std::unique_ptr<Configuration::TestConfigurationHost> test_;
  Testing::TestServer server_;
  Testing::TestEnrollmentRoutes enrollment_;
  Testing::TestHeartbeatRoutes heartbeat_{server_};
  Testing::TestServerTrustFiles trust_;
  Testing::LogCapture log_;
  SwtpmIdentityHost tpm_;
};

// Runs once per OpenSSL binding: true uses the provider, false uses the engine (see the
// instantiation below).
class TpmIdentitySwtpmTest : public SwtpmIdentityTestBase, public ::testing::WithParamInterface<bool> {
 protected:
  TpmIdentitySwtpmTest() : SwtpmIdentityTestBase(GetParam()) {}
};

class MigrateToTpmSwtpmTest : public SwtpmIdentityTestBase {
 protected:
  MigrateToTpmSwtpmTest() : SwtpmIdentityTestBase(/*with_provider=*/true) {}

  // The first lines that "tpm status" prints for a given custody. The expected paths are built
  // from the same identity directory and store that the fixture configured.
  std::string StatusLines(const std::string& custody) const {
    const std::string id = IdentityDir().string();
    return "IdentityPath: " + id + "\nAgentCertPath: " + id + "/agent.crt\nAgentKeyRefPath: " + id +
           "/client.keyref\nAgentKeyEncPath: " + id + "/agent.key.enc\nKeyCustody: " + custody +
           "\nTpmPkcs11Module: " + Tpm::TestRigs::kTpm2Pkcs11Module + "\nTpmPkcs11Store: " + (dir_ / "store").string() +
           "\nTpmTokenLabel: varnel-agent\n";
  }
  // Runs "tpm status" against this fixture's agent.conf and returns its exit code.
  int Status() const {
    const std::vector<std::string> args = {"--config-path", ConfPath().string()};
    return Tpm::TpmStatusCommand::Run(args, test_->host);
  }
};

TEST_P(TpmIdentitySwtpmTest, EnrollsBeatsRotatesAndRenewsWithTheKeyInTheTpm) {
  // Only the provider run is skipped when the provider could not be bound; the engine run goes on.
  if (GetParam() && !tpm_.ProviderBound()) {
    GTEST_SKIP() << "pkcs11-provider cannot be loaded under a sanitizer runtime (RTLD_DEEPBIND)";
  }
  // An empty error string means the swtpm host came up.
  ASSERT_EQ(tpm_.Error(), "");
  // Probed before enrollment: both capabilities are false, and the following check proves that
  // probing did not create the token store.
  Heartbeat::AgentHostCapabilityProbe probe(test_->host.tpm_device, test_->host.tpm_readiness, KeyHost());
  // Before enrollment no token store exists, and asking does not make one.
  EXPECT_EQ(probe.Probe(Config()), (Heartbeat::AgentHostCapabilities{false, false}));
  EXPECT_FALSE(fs::exists(dir_ / "store"));

  ASSERT_EQ(Enroll(), 0) << test_->console.Error();
  EXPECT_NE(test_->console.Out().find("Enrollment completed successfully."), std::string::npos);
  ASSERT_EQ(enrollment_.Enrollments().size(), 1u);
  EXPECT_EQ(enrollment_.Enrollments()[0].custody_profile, "tpm_backed");
  // Under TPM custody no sealed key file is written; the key lives in the TPM and only
  // "client.keyref" points at it.
  EXPECT_FALSE(fs::exists(IdentityDir() / "agent.key.enc"));
  const auto enrolled_reference = KeyReference();
  EXPECT_EQ(enrolled_reference.ObjectLabel, "agent-identity");
  EXPECT_NE(ReadFile(ConfPath()).find("KeyCustody tpm"), std::string::npos);

  // Start-up validation and the usability probe accept the TPM identity.
  const auto config = Config();
  EXPECT_NO_THROW(Configuration::AgentConfigBootstrap(test_->host).ValidateAndLoad(ConfPath().string()));
  EXPECT_TRUE(AgentTpmIdentityProbe::IsClientIdentityUsable(config, KeyHost()));
  EXPECT_TRUE(Keys::AgentClientCertificateLoader::LoadClientLeafCertificate(
                  config, (IdentityDir() / "agent.crt").string(), (IdentityDir() / "client.keyref").string(),
                  Keys::AgentIdentityCertificateLoadPurpose::MutualTlsRuntime, KeyHost())
                  .HasPrivateKey());

  // Mutual TLS and a signed heartbeat with the TPM key; the heartbeat's
  // capability flags now see the ready store.
  auto client = MutualTlsClient();
  Beat(*client);
  // Each Beat adds exactly one recorded heartbeat, so the counts below track how many beats
  // reached the server.
  ASSERT_EQ(heartbeat_.Heartbeats().size(), 1u);
  EXPECT_TRUE(heartbeat_.Heartbeats()[0].signature_verified);
  EXPECT_EQ(heartbeat_.Heartbeats()[0].client_certificate_pem, ReadFile(IdentityDir() / "agent.crt"));
  Heartbeat::AgentHostCapabilityProbe fresh_probe(test_->host.tpm_device, test_->host.tpm_readiness, KeyHost());
  EXPECT_EQ(fresh_probe.Probe(config), (Heartbeat::AgentHostCapabilities{true, true}));

  // The sync re-initialises the shared module under the long-lived client:
  // the next heartbeat still goes out signed.
  Keys::AgentPrivateKeyStoreFactory::QuiesceSharedPkcs11AfterExclusiveUse(config, KeyHost());
  Beat(*client);
  ASSERT_EQ(heartbeat_.Heartbeats().size(), 2u);
  EXPECT_TRUE(heartbeat_.Heartbeats()[1].signature_verified);

  // Renewal of the enrolled key, its request signed through the engine.
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(24 * 25);
  Cycle(later)->RunRenewalCycle({});
  auto exchanges = heartbeat_.CredentialExchanges();
  // On failure the captured log lines are printed to show why the cycle made no exchange.
  ASSERT_EQ(exchanges.size(), 1u) << ::testing::PrintToString(log_.Lines());
  EXPECT_EQ(exchanges[0].route, "renew");
  EXPECT_EQ(exchanges[0].status, 200);
  EXPECT_EQ(KeyReference(), enrolled_reference);
  // The engine's own sessions do not outlive a re-initialisation of the
  // module (the rotation's new key is added by tpm2_ptool); its road ends here.
  if (!tpm_.ProviderBound()) return;

  // Rotation: a new TPM key under a rotation label, a certificate for it.
  Cycle(later + std::chrono::hours(24 * 200))->RunRenewalCycle({});
  exchanges = heartbeat_.CredentialExchanges();
  // The earlier renewal is dropped, so index 0 is the rotation exchange.
  exchanges.erase(exchanges.begin());
  ASSERT_EQ(exchanges.size(), 1u) << ::testing::PrintToString(log_.Lines());
  EXPECT_EQ(exchanges[0].route, "rotate");
  EXPECT_EQ(exchanges[0].custody_profile, "tpm_backed");
  const auto rotated_reference = KeyReference();
  EXPECT_TRUE(rotated_reference.ObjectLabel.starts_with("agent-rotate-")) << rotated_reference.ObjectLabel;
  // The stored certificate is the issued PEM with trailing newlines cut to exactly one; for
  // example "...END CERTIFICATE-----\n\n" is stored as "...END CERTIFICATE-----\n".
  EXPECT_EQ(ReadFile(IdentityDir() / "agent.crt"), exchanges[0].issued_certificate_pem.substr(
                                                       0, exchanges[0].issued_certificate_pem.find_last_not_of('\n') + 1) +
                                                       "\n");

  // Renewal of the rotated key (the engine lost its sessions to the
  // rotation's re-initialisation; the store's signer signs instead).
  Cycle(later + std::chrono::hours(24 * 201))->RunRenewalCycle({});
  exchanges = heartbeat_.CredentialExchanges();
  ASSERT_EQ(exchanges.size(), 3u) << ::testing::PrintToString(log_.Lines());
  EXPECT_EQ(exchanges[2].route, "renew");
  EXPECT_EQ(exchanges[2].status, 200);
  EXPECT_EQ(KeyReference(), rotated_reference);

  // The next client presents the renewed certificate with the rotated key.
  auto renewed_client = MutualTlsClient();
  Beat(*renewed_client);
  ASSERT_EQ(heartbeat_.Heartbeats().size(), 3u);
  EXPECT_TRUE(heartbeat_.Heartbeats()[2].signature_verified);
  EXPECT_EQ(heartbeat_.Heartbeats()[2].client_certificate_pem, ReadFile(IdentityDir() / "agent.crt"));
}

class TpmHandshakeSwtpmTest : public SwtpmIdentityTestBase {
 protected:
  TpmHandshakeSwtpmTest() : SwtpmIdentityTestBase(/*with_provider=*/true) {}
};

// New mutual-TLS connections sign with the TPM key inside their handshakes
// while the sync keeps re-initialising the shared module: each handshake
// waits for the re-initialisation or the other way round, and every one
// succeeds.
TEST_F(TpmHandshakeSwtpmTest, HandshakesAndModuleReinitialisationsTakeTurns) {
  // The whole test needs the provider, since the engine does not survive module re-initialisation.
  if (!tpm_.ProviderBound()) {
    GTEST_SKIP() << "pkcs11-provider cannot be loaded under a sanitizer runtime (RTLD_DEEPBIND)";
  }
  ASSERT_EQ(tpm_.Error(), "");
  ASSERT_EQ(Enroll(), 0) << test_->console.Error();
  const auto config = Config();
  server_.AddRoute("GET", "/handshake", [](const Testing::TestRequest&) { return Testing::TestResponse::Empty(204); });
  server_.ResetCounters();
  // `handshaking` stops the sync thread once the workers finish, and `reinitialisations` counts
  // its loops so the test can require at least one.
  std::atomic<bool> handshaking = true;
  std::atomic<int> reinitialisations = 0;
  // Written only by the sync thread and read only after it is joined.
  std::string reinitialisation_failure;
  std::thread sync([&] {
    try {
      // Re-initialises the shared module repeatedly, for as long as handshakes are running.
      while (handshaking) {
        Keys::AgentPrivateKeyStoreFactory::QuiesceSharedPkcs11AfterExclusiveUse(config, KeyHost());
        ++reinitialisations;
      }
    } catch (const std::exception& failure) {
      reinitialisation_failure = failure.what();
    }
  });
  // 2 threads × 2 handshakes = 4 connections that the server must count.
  constexpr int kHandshakes = 2;
  constexpr int kThreads = 2;
  std::vector<std::string> failures;
  // Both workers append failures, so the shared vector is guarded.
  std::mutex failures_mutex;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kHandshakes; ++i) {
        try {
          // A new client: a new connection and a new handshake.
          Shared::Http::HttpRequest request;
          request.url = server_.BaseUrl() + "/v1/api/handshake";
          // A new client per request forces a new connection, so every request needs a TLS
          // handshake signed with the TPM key.
          const Shared::Http::HttpResponse answer = MutualTlsClient()->Send(request);
          if (answer.status != 204) throw std::runtime_error("HTTP " + std::to_string(answer.status));
        } catch (const std::exception& failure) {
          std::lock_guard lock(failures_mutex);
          failures.push_back(failure.what());
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  // The sync loop stops only after every worker has joined, so re-initialisations overlap the
  // whole handshake phase.
  handshaking = false;
  sync.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(reinitialisation_failure, "");
  EXPECT_GT(reinitialisations.load(), 0);
  // Four handshakes, one per request, show that no connection was reused.
  EXPECT_EQ(server_.HandshakeCount(), kThreads * kHandshakes);
}

// A software-sealed host moves to a TPM identity with migrate-to-tpm; tpm
// status shows both custodies.
TEST_F(MigrateToTpmSwtpmTest, ReEnrollsWithAKeyInTheTpm) {
  ASSERT_EQ(tpm_.Error(), "");
  // The host starts with a software-sealed identity.
  ASSERT_EQ(Enroll("software_sealed"), 0) << test_->console.Error();
  // `mark` is the console length before the command, so only that command's output is compared.
  std::size_t mark = test_->console.Out().size();
  EXPECT_EQ(Status(), 0);
  // Before migration, the status output shows custody "softwaresealed" and no TPM store details.
  EXPECT_EQ(test_->console.Out().substr(mark), StatusLines("softwaresealed"));

  // Migration re-enrolls, so the server must accept a second token.
  enrollment_.AcceptToken("tok-2");
  mark = test_->console.Out().size();
  const std::vector<std::string> args = {"--server", server_.BaseUrl(), "--token", "tok-2", "--config-path",
                                         ConfPath().string()};
  ASSERT_EQ(Tpm::MigrateToTpmCommand::RunAsync(args, Runner(), test_->host), 0) << test_->console.Error();
  // Migration announces the new key and re-enrollment before anything else.
  EXPECT_TRUE(test_->console.Out().substr(mark).starts_with("Generating a new TPM identity key and re-enrolling...\n"));
  // The second enrollment is recorded with the TPM-backed custody profile.
  ASSERT_EQ(enrollment_.Enrollments().size(), 2u);
  EXPECT_EQ(enrollment_.Enrollments()[1].custody_profile, "tpm_backed");
  EXPECT_NE(ReadFile(ConfPath()).find("KeyCustody tpm"), std::string::npos);

  // The host now talks with the TPM key.
  auto client = MutualTlsClient();
  Beat(*client);
  ASSERT_EQ(heartbeat_.Heartbeats().size(), 1u);
  EXPECT_TRUE(heartbeat_.Heartbeats()[0].signature_verified);
  EXPECT_EQ(heartbeat_.Heartbeats()[0].client_certificate_pem, ReadFile(IdentityDir() / "agent.crt"));

  mark = test_->console.Out().size();
  EXPECT_EQ(Status(), 0);
  const std::string out = test_->console.Out().substr(mark);
  // Under TPM custody, status adds the store, module, key label, PKCS#11 URI and a capacity
  // section. The capacity values depend on the store, so only their labels are checked.
  const std::string expected = StatusLines("tpm") +
                               "TPM store: ready\nPKCS#11 module: present\nIdentity key: agent-identity\n"
                               "Identity URI: " + KeyReference().BuildPkcs11Uri() + "\nCapacity:\n";
  ASSERT_TRUE(out.starts_with(expected)) << out;
  EXPECT_NE(out.find("  Private key objects: "), std::string::npos) << out;
  EXPECT_NE(out.find("  Measurement source: "), std::string::npos) << out;
}

// The two parameter values run as instances named "Provider" and "Engine".
INSTANTIATE_TEST_SUITE_P(OpenSslBinding, TpmIdentitySwtpmTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& binding) {
                           return std::string(binding.param ? "Provider" : "Engine");
                         });

}  // namespace
}  // namespace Varnel::Agent::Identity
