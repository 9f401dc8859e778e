/*
 * Drives the heartbeat worker against an in-process test server with a generated agent identity,
 * calling Beat directly instead of running the loop. The cases cover missing identity files,
 * answers that switch sync on and off, malformed answers, identity replacement and renewal,
 * authentication and TLS failures, stopping, and agent id resolution. A final test pins the JSON
 * wire form. The fixture shares one registry between the controller and the worker, so the rows
 * the worker reports reflect what the controller did.
 */
#include "agent/heartbeat/agent_heartbeat_worker.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/configuration/agent_config_bootstrap.h"
#include "agent/heartbeat/agent_heartbeat_json.h"
#include "agent/heartbeat/testing/fake_instructed_worker.h"
#include "agent/identity/agent_identity_renewal_cycle_service.h"
#include "agent/identity/testing/agent_identity_test_identity.h"
#include "shared/diagnostics/errors.h"
#include "testing/server/heartbeat_routes.h"
#include "testing/server/test_server.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_pki.h"

namespace Varnel::Agent::Heartbeat {
namespace {

using Shared::Hosting::AgentHeartbeatServiceKind;
using Shared::Hosting::AgentHeartbeatServiceState;
using Shared::Hosting::ReportAgentServiceStatusRequest;
using Shared::Hosting::ReportAgentStatusRequest;

// A validator that accepts agent.conf as it is (the identity files are not
// checked), for the preparation step after validation.
class LoadOnlyValidator final : public Configuration::IAgentConfigValidator {
 public:
  // Holds a reference, so the host must outlive the validator.
  explicit LoadOnlyValidator(const Configuration::AgentConfigurationHost& host) : host_(host) {}
  // Only loads agent.conf, which lets a test get past validation to the worker's own identity file
  // check.
  Shared::Configuration::ClientConfig ValidateAndLoad(std::string_view config_path) const override {
    return host_.LoadConfig(config_path);
  }

 private:
  const Configuration::AgentConfigurationHost& host_;
};

// Members are built in declaration order, and routes_ needs server_. SetUp builds the identity
// against the server, and builds the controller around the fake sync worker and the shared
// registry.
class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_ = Identity::MakeTestAgentIdentity(temp_.Path(), server_);
    controller_ = std::make_shared<AgentInstructedServiceController>(sync_, nullptr, registry_, log_.Logger());
    // Attached before any beat, so the controller has a host stopping token whenever an answer is
    // applied.
    controller_->AttachHostStoppingToken(host_stop_.get_token());
  }

  std::unique_ptr<AgentHeartbeatWorker> MakeWorker(
      std::shared_ptr<const Configuration::IAgentConfigValidator> validator = nullptr) {
    const auto& host = identity_->Host();
    AgentHeartbeatWorkerDependencies deps;
    deps.config_path = identity_->config_path.string();
    // The default validator is the full bootstrap, which also rejects a missing identity
    // certificate.
    deps.validator = validator ? validator : std::make_shared<Configuration::AgentConfigBootstrap>(host);
    deps.controller = controller_;
    deps.registry = &registry_;
    // Built from the test host's TPM parts; the expected bodies show both TPM flags false for this
    // host.
    deps.capability_probe = std::make_shared<AgentHostCapabilityProbe>(host.tpm_device, host.tpm_readiness, host.key_host);
    deps.key_host = host.key_host;
    deps.logger = log_.Logger();
    return std::make_unique<AgentHeartbeatWorker>(std::move(deps));
  }

  Testing::TempDir temp_;
  Testing::TestServer server_;
  Testing::TestHeartbeatRoutes routes_{server_};
  std::unique_ptr<Identity::TestAgentIdentity> identity_;
  // Stands in for the certificate sync service that the controller starts and stops.
  std::shared_ptr<FakeInstructedWorker> sync_ = std::make_shared<FakeInstructedWorker>("CertificateSyncService");
  Shared::Hosting::AgentServiceStatusRegistry registry_;
  Testing::LogCapture log_;
  std::stop_source host_stop_;
  // Kept apart from host_stop_, so a test can stop a beat without stopping the controller's host.
  std::stop_source beat_stop_;
  std::shared_ptr<AgentInstructedServiceController> controller_;
};

TEST_F(HeartbeatTest, WithoutIdentityCertificateNoRequestIsSent) {
  std::filesystem::remove(identity_->identity_dir / "agent.crt");
  auto worker = MakeWorker();
  // With the full validator, the missing certificate stops the beat at validation.
  ASSERT_TRUE(worker->Beat(beat_stop_.get_token()));
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"WARN: heartbeat: configuration is not ready"});

  // Past validation, the identity files are checked on their own.
  log_.Clear();
  auto loading = MakeWorker(std::make_shared<LoadOnlyValidator>(identity_->Host()));
  ASSERT_TRUE(loading->Beat(beat_stop_.get_token()));
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"WARN: heartbeat: agent identity files are not ready"});
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_FALSE(sync_->IsRunning());
}

TEST_F(HeartbeatTest, AnswersSwitchSyncOnAndOffAndRowsTravelBack) {
  auto worker = MakeWorker();
  // Answers are consumed one per beat in queue order. The padded word in the first is still
  // accepted and starts sync, the second changes nothing and logs nothing, and the empty third
  // stops sync.
  routes_.QueueServices({" certificate_sync "});
  routes_.QueueServices({"certificate_sync"});
  routes_.QueueServices({});

  ASSERT_TRUE(worker->Beat(beat_stop_.get_token()));
  EXPECT_TRUE(sync_->IsRunning());
  ASSERT_TRUE(worker->Beat(beat_stop_.get_token()));
  ASSERT_TRUE(worker->Beat(beat_stop_.get_token()));
  EXPECT_FALSE(sync_->IsRunning());
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "certificate sync service started from heartbeat instruction",
                              "certificate sync service stopped (not in enabled_services)",
                          }));

  const auto beats = routes_.Heartbeats();
  ASSERT_EQ(beats.size(), 3u);
  // The first beat carries no rows; its signature verifies against agent.crt.
  EXPECT_EQ(beats[0].body, R"({"tpm_pkcs11_available":false,"tpm_seal_available":false,"services":[]})");
  EXPECT_TRUE(beats[0].signature_verified);
  EXPECT_EQ(beats[0].client_certificate_pem, identity_->Read("agent.crt"));
  // By the second beat the registry holds rows for both services: sync running and mesh stopped,
  // each with a null summary.
  EXPECT_EQ(beats[1].body,
            R"({"tpm_pkcs11_available":false,"tpm_seal_available":false,"services":[)"
            R"({"service":"certificate_sync","state":"running","summary":null},)"
            R"({"service":"tovrin_mesh","state":"stopped","summary":null}]})");
  const auto requests = server_.RequestsTo("POST", "/v1/api/clients/me/status");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  // One client, one connection, for every beat.
  EXPECT_EQ(requests[2].connection_id, requests[0].connection_id);
}

TEST_F(HeartbeatTest, BadAnswersGiveOneWarningAndChangeNothing) {
  auto worker = MakeWorker();
  // Sync is started first, so each bad answer can be checked for leaving it running.
  routes_.QueueServices({"certificate_sync"});
  ASSERT_TRUE(worker->Beat(beat_stop_.get_token()));
  ASSERT_TRUE(sync_->IsRunning());
  log_.Clear();

  struct Case {
    Testing::TestResponse answer;
    std::string line;
  };
  // "{}", "null" and a null list all read as no list and give the missing-list message. An unknown
  // word, a wrong-case word and an empty body log "network request failed". The 503 is an HTTP
  // error that is neither 401 nor 403.
  const std::vector<Case> cases{
      {Testing::TestResponse::Json(200, "{}"), "WARN: heartbeat failed: Heartbeat response did not include enabled_services."},
      {Testing::TestResponse::Json(200, "null"), "WARN: heartbeat failed: Heartbeat response did not include enabled_services."},
      {Testing::TestResponse::Json(200, R"({"enabled_services":null})"),
       "WARN: heartbeat failed: Heartbeat response did not include enabled_services."},
      {Testing::TestResponse::Json(200, R"({"enabled_services":["certificate_sync","webhooks"]})"),
       "WARN: heartbeat failed: network request failed"},
      {Testing::TestResponse::Json(200, R"({"enabled_services":["Certificate_Sync"]})"),
       "WARN: heartbeat failed: network request failed"},
      {Testing::TestResponse::Empty(200), "WARN: heartbeat failed: network request failed"},
      {Testing::TestResponse::Error(503, "maintenance"),
       "WARN: heartbeat failed: Response status code does not indicate success: 503 (Service Unavailable)."},
  };
  for (const Case& c : cases) {
    routes_.QueueAnswer(c.answer);
    ASSERT_TRUE(worker->Beat(beat_stop_.get_token()));
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{c.line}) << c.answer.body;
    EXPECT_TRUE(sync_->IsRunning()) << c.answer.body;
    // The registry row is unchanged too, so a failed beat does not rewrite the reported status.
    EXPECT_EQ(registry_.TryGetRow(AgentHeartbeatServiceKind::CertificateSync)->State,
              AgentHeartbeatServiceState::Running);
    log_.Clear();
  }
  // None of these failures concerns the identity: the client is kept.
  EXPECT_TRUE(worker->IsReady());
}

TEST_F(HeartbeatTest, ReplacedIdentityIsPickedUpWithoutRestart) {
  auto worker = MakeWorker();
  ASSERT_TRUE(worker->Beat(beat_stop_.get_token()));
  const std::string first = identity_->Read("agent.crt");

  // Re-enrollment: a new key and a new certificate replace the identity.
  Keys::SoftwareSealedKeyStore store(identity_->config, identity_->Host().key_host.Identity);
  const auto generated = store.GenerateAndSeal("CN=varnel-agent", "agent-identity", true);
  store.PromoteStagedKey(generated.Reference());
  // The new certificate is issued from the new key's CSR for the same client id.
  Testing::WriteFile(identity_->identity_dir / "agent.crt",
                     server_.IssueClientCertificatePem(generated.CsrPem(), identity_->client_id));
  const std::string second = identity_->Read("agent.crt");
  ASSERT_NE(first, second);

  // The changed stamp makes this beat rebuild the client; the rebuild is logged as information,
  // with no warning.
  ASSERT_TRUE(worker->Beat(beat_stop_.get_token()));
  const auto beats = routes_.Heartbeats();
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[0].client_certificate_pem, first);
  EXPECT_EQ(beats[1].client_certificate_pem, second);
  EXPECT_TRUE(beats[1].signature_verified);
  EXPECT_TRUE(log_.Contains("heartbeat: agent identity files changed; rebuilding mutual TLS client"));
  EXPECT_EQ(log_.Count("WARN:"), 0u);
}

TEST_F(HeartbeatTest, AfterARenewalTheNextBeatPresentsTheNewCertificate) {
  // Rebuilt with a five-day certificate lifetime; the test then requires the renewal cycle to
  // report success.
  identity_ = Identity::MakeTestAgentIdentity(temp_.Path(), server_,
                                              Identity::TestAgentIdentityOptions().Lifetime(std::chrono::hours(24 * 5)));
  auto worker = MakeWorker();
  ASSERT_TRUE(worker->Beat(beat_stop_.get_token()));

  Identity::AgentIdentityRenewalDependencies deps;
  deps.config_path = identity_->config_path.string();
  deps.validator = std::make_shared<Configuration::AgentConfigBootstrap>(identity_->Host());
  deps.key_host = identity_->Host().key_host;
  deps.logger = log_.Logger();
  Identity::AgentIdentityRenewalCycleService(std::move(deps)).RunRenewalCycle(beat_stop_.get_token());
  ASSERT_TRUE(log_.Contains("identity renewal succeeded"));

  ASSERT_TRUE(worker->Beat(beat_stop_.get_token()));
  const auto beats = routes_.Heartbeats();
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_NE(beats[1].client_certificate_pem, beats[0].client_certificate_pem);
  EXPECT_EQ(beats[1].client_certificate_pem, identity_->Read("agent.crt"));
  // The renewal's credential exchange was made with the certificate that the first beat presented.
  EXPECT_EQ(routes_.CredentialExchanges().at(0).client_certificate_pem, beats[0].client_certificate_pem);
}

TEST_F(HeartbeatTest, AuthenticationFailureRebuildsTheClientForTheNextBeat) {
  auto worker = MakeWorker();
  // A 401 is an identity failure. The client is dropped after one warning, and the next beat
  // rebuilds it and posts again, so both attempts reach the route.
  routes_.QueueAnswer(Testing::TestResponse::Error(401, "Client certificate is not accepted."));
  ASSERT_TRUE(worker->Beat(beat_stop_.get_token()));
  EXPECT_FALSE(worker->IsReady());
  EXPECT_EQ(log_.Count("WARN: heartbeat failed: "), 1u);
  ASSERT_TRUE(worker->Beat(beat_stop_.get_token()));
  EXPECT_TRUE(worker->IsReady());
  EXPECT_EQ(routes_.Heartbeats().size(), 2u);
}

TEST_F(HeartbeatTest, UntrustedServerGivesTheTlsHintAndTheClientIsRebuilt) {
  auto worker = MakeWorker();
  ASSERT_TRUE(worker->Beat(beat_stop_.get_token()));
  const std::string trust = identity_->Read("varnel-ca.crt");
  // An unrelated root changes the stamp, so the next beat rebuilds the client with that root and
  // the TLS handshake to the test server fails.
  Testing::WriteFile(identity_->identity_dir / "varnel-ca.crt",
                     Testing::TestCertificateAuthority::CreateRoot("Other Platform CA").CertificatePem());
  ASSERT_TRUE(worker->Beat(beat_stop_.get_token()));
  const auto lines = log_.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "WARN: heartbeat failed: server certificate chain incomplete (platform CA may be missing or outdated) "
            "Confirm ServerUrl host "
            "matches the Varnel agent TLS listener certificate (after changing AgentPublicServerUrl, restart Varnel "
            "so auto-managed agent-tls files regenerate). If you recently rotated the platform CA, re-enroll the "
            "agent (varnel-agent enroll --server <AgentPublicServerUrl> ...).");
  // The TLS failure counts as an identity failure, so the client is dropped.
  EXPECT_FALSE(worker->IsReady());

  Testing::WriteFile(identity_->identity_dir / "varnel-ca.crt", trust);
  ASSERT_TRUE(worker->Beat(beat_stop_.get_token()));
  EXPECT_TRUE(worker->IsReady());
  // Only the first and third beats reached the route; the failed handshake never did.
  EXPECT_EQ(routes_.Heartbeats().size(), 2u);
}

TEST_F(HeartbeatTest, StopDuringABeatEndsItQuietly) {
  auto worker = MakeWorker();
  // Stopped before the beat: Beat returns false and logs no failure.
  beat_stop_.request_stop();
  EXPECT_FALSE(worker->Beat(beat_stop_.get_token()));
  EXPECT_EQ(log_.Count("heartbeat failed"), 0u);
}

TEST_F(HeartbeatTest, AgentIdFromFileInAnyGuidFormElseFromTheCertificate) {
  const auto& config = identity_->Host().LoadConfig(identity_->config_path.string());
  const std::string cert = (identity_->identity_dir / "agent.crt").string();
  // A braced upper-case GUID comes back lower-case; a file that is not a GUID falls back to the
  // certificate's client id.
  Testing::WriteFile(identity_->identity_dir / "agent-id", "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}\n");
  EXPECT_EQ(AgentHeartbeatWorker::ResolveAgentId(config, cert, identity_->Host().key_host),
            "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  Testing::WriteFile(identity_->identity_dir / "agent-id", "not a guid\n");
  EXPECT_EQ(AgentHeartbeatWorker::ResolveAgentId(config, cert, identity_->Host().key_host), identity_->client_id);
}

// Covers an escaped quote in a summary, a null summary and an ignored unknown key. It also checks
// that JsonError is thrown for an array root, a non-string element and a list that is not an
// array.
TEST(AgentHeartbeatJsonContextTest, RequestBodyHasTheWireForm) {
  const ReportAgentStatusRequest request{
      true, true,
      {ReportAgentServiceStatusRequest{AgentHeartbeatServiceKind::CertificateSync, AgentHeartbeatServiceState::Error,
                                       std::string("manifest \"x\" failed")},
       ReportAgentServiceStatusRequest{AgentHeartbeatServiceKind::TovrinMesh, AgentHeartbeatServiceState::Stopped,
                                       std::nullopt}}};
  EXPECT_EQ(AgentHeartbeatJsonContext::SerializeRequest(request),
            R"({"tpm_pkcs11_available":true,"tpm_seal_available":true,"services":[)"
            R"({"service":"certificate_sync","state":"error","summary":"manifest \"x\" failed"},)"
            R"({"service":"tovrin_mesh","state":"stopped","summary":null}]})");
  EXPECT_EQ(AgentHeartbeatJsonContext::ReadEnabledServices(R"({"x":1,"enabled_services":["tovrin_mesh"]})"),
            (std::vector<AgentHeartbeatServiceKind>{AgentHeartbeatServiceKind::TovrinMesh}));
  EXPECT_THROW(AgentHeartbeatJsonContext::ReadEnabledServices("[]"), Shared::Diagnostics::JsonError);
  EXPECT_THROW(AgentHeartbeatJsonContext::ReadEnabledServices(R"({"enabled_services":[1]})"),
               Shared::Diagnostics::JsonError);
  EXPECT_THROW(AgentHeartbeatJsonContext::ReadEnabledServices(R"({"enabled_services":"certificate_sync"})"),
               Shared::Diagnostics::JsonError);
}

}  // namespace
}  // namespace Varnel::Agent::Heartbeat
