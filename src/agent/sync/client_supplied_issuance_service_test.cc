// Issuance with a key generated on this host, end to end against the
// loopback test server with the in-memory PKCS#11 token standing in for the
// TPM: the key is made in the certificate's custody tier, its CSR is issued,
// the certificate is deployed and the staged key takes over; a renewal that
// stays pending leaves the deployed pair untouched.
#include "agent/sync/client_supplied_issuance_service.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "agent/keys/material/certificate_key_labels.h"
#include "agent/keys/tpm/tpm_device_probe.h"
#include "agent/sync/certificate_sync_cycle.h"
#include "agent/sync/deploy_key_names.h"
#include "agent/sync/deployable_private_key_availability.h"
#include "agent/sync/staged_certificate_key.h"
#include "agent/sync/testing/sync_test_environment.h"
#include "agent/sync/testing/tpm_custody_test_host.h"
#include "gtest/gtest.h"
#include "shared/crypto/x509_certificate.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Sync {
namespace {

namespace fs = std::filesystem;
using Shared::Keys::CertificateKeyAlgorithmKind;
using Shared::Keys::CertificateKeyCustodyKind;
using Shared::Keys::AgentKeyCustodyKind;

// Each test in this fixture gets its own sync environment, log capture and custody host.
class ClientSuppliedIssuanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VARNEL_PKCS11_MOCK", "1", 1);  // this test process only
    host_ = MakeTpmCustodyHost(env_, /*mock_switch=*/true);
  }

  // Tests grant Row(true) to get an issuance, and Row(false) to check that a usable key is not
  // issued again.
  Testing::TestGrantedCertificate Row(bool expiring) {
    Testing::TestGrantedCertificate row;
    row.primary_dns_name = "a.example.test";
    row.key_source = "client_supplied";
    row.is_expiring_soon = expiring;
    row.dns_names = {"a.example.test", "www.a.example.test"};
    return row;
  }

  fs::path Deploy() { return env_.DeployDir("a.example.test"); }

  SyncTestEnvironment env_;
  Testing::LogCapture log_;
  CertificateSyncHost host_;
};

TEST_F(ClientSuppliedIssuanceTest, IssuedEndToEndInEveryCustodyTier) {
  struct Case {
    const char* custody;
    // key_file is the reference file expected in the deploy directory. It is null where the tier
    // used may vary.
    const char* key_file;
  } cases[] = {
      {"software_sealed", "privkey.sealed.enc"},
      // Under tpm_wrapped_disk the TPM object tier still comes first while the
      // token works (only the software-sealed tier is dropped).
      {"tpm_wrapped_disk", "privkey.keyref"},
      {"tpm", nullptr},  // the TPM object tier, or the tier it falls back to
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.custody);
    // The keys directory and log are reset so each case starts with no key.
    fs::remove_all(env_.KeysDir());
    log_.Clear();
    env_.WriteConf(std::string("<Certificate \"a.example.test\">\nKeyCustody ") + c.custody + "\n</Certificate>\n");
    env_.Routes().Grant(Row(true));
    CertificateSyncCycle cycle(env_.ConfPath().string(), log_.Logger(), host_);
    SyncResult result = cycle.SyncAllCertificatesAsync({});
    EXPECT_TRUE(result.Success) << log_.Joined();

    auto requests = env_.Routes().IssueRequests();
    ASSERT_FALSE(requests.empty()) << log_.Joined();
    // The last request must carry a verified CSR and no server-side key generation.
    EXPECT_FALSE(requests.back().generate_key_on_server);
    ASSERT_FALSE(requests.back().csr_pem.empty());
    EXPECT_TRUE(requests.back().signature_verified);
    EXPECT_TRUE(log_.Contains("issue: submitted request for a.example.test (client-supplied key)"));
    EXPECT_TRUE(log_.Contains("sync: a.example.test new private key in use with the new certificate")) << log_.Joined();
    // The deployed certificate is the one issued for the agent's request,
    // with the catalogue's names, and no private key came from the server.
    auto leaf = Shared::Crypto::X509Certificate::FromPem(Testing::ReadFile(Deploy() / "cert.pem"));
    EXPECT_EQ(Testing::ReadFile(Deploy() / "cert.pem"), env_.Routes().Material("a.example.test").cert);
    // No plain key file is deployed, and the staged reference is gone once the new key is in use.
    EXPECT_FALSE(fs::exists(Deploy() / "privkey.pem"));
    EXPECT_FALSE(fs::exists(Deploy() / StagedCertificateKey::kFileName));
    if (c.key_file != nullptr) {
      EXPECT_TRUE(fs::exists(Deploy() / c.key_file)) << c.key_file;
    }
    EXPECT_TRUE(log_.Contains("private key: ")) << log_.Joined();
    EXPECT_FALSE(log_.Contains("private key: not found for")) << log_.Joined();

    // The next cycle finds the key usable: nothing is issued again.
    env_.Routes().Grant(Row(false));
    // The request count is taken before the second cycle, which must not add to it.
    std::size_t issued = env_.Routes().IssueRequests().size();
    log_.Clear();
    EXPECT_TRUE(cycle.SyncAllCertificatesAsync({}).Success) << log_.Joined();
    EXPECT_EQ(env_.Routes().IssueRequests().size(), issued) << log_.Joined();
  }
}

// The TPM object tier is checked through the TPM store whatever the
// agent-wide custody: under "tpm_wrapped_disk" it is the first tier, and a
// certificate of its own custody "tpm" may use it on a host whose agent-wide
// custody keeps the identity elsewhere.
TEST_F(ClientSuppliedIssuanceTest, ATpmObjectKeyIsIssuedWhateverTheAgentWideCustody) {
  struct Case {
    // Each case pairs an agent-wide custody with the certificate block. Under software_sealed the
    // block itself asks for tpm custody and a client-supplied key.
    const char* agent_custody;
    const char* block;
  } cases[] = {
      {"tpm_wrapped_disk", ""},
      {"software_sealed", "KeyCustody tpm\nKeySource client_supplied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent_custody);
    SyncTestEnvironment env;
    Testing::LogCapture log;
    CertificateSyncHost host = MakeTpmCustodyHost(env, /*mock_switch=*/true, c.agent_custody);
    env.WriteConf(std::string("<Certificate \"a.example.test\">\n") + c.block + "</Certificate>\n");
    env.Routes().Grant(Row(true));
    CertificateSyncCycle cycle(env.ConfPath().string(), log.Logger(), host);
    EXPECT_TRUE(cycle.SyncAllCertificatesAsync({}).Success) << log.Joined();

    EXPECT_TRUE(log.Contains("issue: submitted request for a.example.test (client-supplied key)")) << log.Joined();
    EXPECT_FALSE(log.Contains("TPM PKCS#11 object was not found after key generation")) << log.Joined();
    auto requests = env.Routes().IssueRequests();
    // Exactly one request, so the key was generated and verified on the first try.
    ASSERT_EQ(requests.size(), 1u) << log.Joined();
    EXPECT_FALSE(requests[0].generate_key_on_server);
    EXPECT_TRUE(env.Routes().Denials().empty());
    // The reference file records Tpm storage and the default object label.
    auto reference = DeployKeyNames::TryReadReference(env.DeployDir("a.example.test") / "privkey.keyref");
    ASSERT_TRUE(reference) << log.Joined();
    EXPECT_EQ(reference->Storage, AgentKeyCustodyKind::Tpm);
    EXPECT_EQ(reference->ObjectLabel, "a-example-test");
  }
}

// Fails every issuance POST with an exception that is not one of the
// agent's own errors.
class ForeignFailureClient final : public Shared::Http::IHttpClient {
 public:
  explicit ForeignFailureClient(std::unique_ptr<Shared::Http::IHttpClient> inner) : inner_(std::move(inner)) {}
  Shared::Http::HttpResponse Send(const Shared::Http::HttpRequest& request, std::stop_token stop) override {
    // Only the issuance POST fails; every other request goes to the wrapped client.
    if (request.method == "POST" && request.url.ends_with("/certificates/requests")) {
      // A marker text that must never reach the log or a denial reason.
      throw std::runtime_error("internal-detail");
    }
    return inner_->Send(request, stop);
  }

 private:
  std::unique_ptr<Shared::Http::IHttpClient> inner_;
};

TEST_F(ClientSuppliedIssuanceTest, AForeignExceptionsTextReachesNeitherTheLogNorTheServer) {
  auto real = host_.create_client;
  // Wraps the host's client factory, so every client the cycle builds, rebuilt ones included,
  // fails issuance POSTs.
  host_.create_client = [real](const Shared::Configuration::ClientConfig& config, std::string_view id) {
    return std::make_unique<ForeignFailureClient>(real(config, id));
  };
  env_.WriteConf("<Certificate \"a.example.test\">\nKeyCustody software_sealed\nKeySource client_supplied\n</Certificate>\n");
  env_.Routes().Grant(Row(true));
  CertificateSyncCycle cycle(env_.ConfPath().string(), log_.Logger(), host_);
  cycle.SyncAllCertificatesAsync({});
  EXPECT_TRUE(log_.Contains("issue: a.example.test client-supplied issuance request failed (network request failed)"))
      << log_.Joined();
  EXPECT_FALSE(log_.Contains("internal-detail")) << log_.Joined();
  auto denials = env_.Routes().Denials();
  ASSERT_FALSE(denials.empty()) << log_.Joined();
  // Each denial reported to the server carries the generic text, not the exception's message.
  for (const auto& denial : denials) EXPECT_EQ(denial.deny_reason, "network request failed");
}

TEST_F(ClientSuppliedIssuanceTest, APendingRenewalLeavesTheDeployedPairWorking) {
  env_.WriteConf("<Certificate \"a.example.test\">\nKeyCustody software_sealed\n</Certificate>\n");
  env_.Routes().Grant(Row(true));
  CertificateSyncCycle cycle(env_.ConfPath().string(), log_.Logger(), host_);
  ASSERT_TRUE(cycle.SyncAllCertificatesAsync({}).Success) << log_.Joined();
  // The sealed key blob of the first, deployed pair.
  fs::path blob = env_.KeysDir() / "a-example-test.key.enc";
  ASSERT_TRUE(fs::exists(blob)) << log_.Joined();
  std::string deployed_key = Testing::ReadFile(blob);
  std::string deployed_cert = Testing::ReadFile(Deploy() / "cert.pem");

  // A renewal the server keeps pending: a new key is made, but the deployed
  // certificate keeps its own.
  env_.Routes().SetPollStatuses({"pending"});
  host_.timings.poll_limit = std::chrono::milliseconds(1);
  CertificateSyncCycle renewing(env_.ConfPath().string(), log_.Logger(), host_);
  log_.Clear();
  renewing.SyncAllCertificatesAsync({});
  // The first issuance plus the renewal.
  EXPECT_EQ(env_.Routes().IssueRequests().size(), 2u) << log_.Joined();
  // The deployed key and certificate are unchanged, while the staged reference waits for the new
  // certificate.
  EXPECT_EQ(Testing::ReadFile(blob), deployed_key);
  EXPECT_EQ(Testing::ReadFile(Deploy() / "cert.pem"), deployed_cert);
  EXPECT_TRUE(fs::exists(Deploy() / StagedCertificateKey::kFileName));
  auto config = renewing.Config();
  // The deployed pair still counts as having a usable private key.
  EXPECT_TRUE(DeployablePrivateKeyAvailability::HasUsablePrivateKey(*config, "a.example.test", &config->CertificateRules[0],
                                                                     Deploy(), "client_supplied"));
  // The new key's blob sits beside the deployed one with a ".staged" suffix.
  fs::path staged = blob;
  staged += ".staged";
  EXPECT_TRUE(fs::exists(staged));

  // Withdrawn before the renewal came through: the waiting key goes too.
  env_.Routes().Revoke("a.example.test");
  log_.Clear();
  renewing.SyncAllCertificatesAsync({});
  EXPECT_TRUE(log_.Contains("sync: a.example.test certificate withdrawn; removed local material")) << log_.Joined();
  // Revocation removes the staged blob, the deployed blob and the deploy directory together.
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(blob));
  EXPECT_FALSE(fs::exists(Deploy()));
}

TEST_F(ClientSuppliedIssuanceTest, NamesSharingADefaultKeyLabelGetKeysOfTheirOwn) {
  // Both names give the label "web-example-com".
  env_.WriteConf(
      "<Certificate \"web.example.com\">\nKeyCustody software_sealed\n</Certificate>\n"
      "<Certificate \"web-example.com\">\nKeyCustody software_sealed\n</Certificate>\n");
  for (const char* name : {"web.example.com", "web-example.com"}) {
    Testing::TestGrantedCertificate row = Row(true);
    row.primary_dns_name = name;
    row.dns_names = {name};
    env_.Routes().Grant(row);
  }
  CertificateSyncCycle cycle(env_.ConfPath().string(), log_.Logger(), host_);
  ASSERT_TRUE(cycle.SyncAllCertificatesAsync({}).Success) << log_.Joined();
  // The collision is logged, naming the other holder of the label.
  EXPECT_TRUE(log_.Contains("key label web-example-com collides with that of web-example.com")) << log_.Joined();

  // Each key is stored under its own label, in a file of its own.
  const std::string distinct = Keys::CertificateKeyLabels::DistinctLabel("web-example-com", "web.example.com");
  const std::pair<const char*, std::string> expected[] = {{"web.example.com", distinct},
                                                          {"web-example.com", "web-example-com"}};
  for (const auto& [name, label] : expected) {
    SCOPED_TRACE(name);
    auto reference = DeployKeyNames::TryReadReference(env_.DeployDir(name) / "privkey.sealed.enc");
    ASSERT_TRUE(reference) << log_.Joined();
    EXPECT_EQ(reference->ObjectLabel, label);
    EXPECT_TRUE(fs::exists(env_.KeysDir() / (label + ".key.enc"))) << log_.Joined();
  }
  // The two blobs differ, so the keys are separate and not one shared key.
  EXPECT_NE(Testing::ReadFile(env_.KeysDir() / (distinct + ".key.enc")),
            Testing::ReadFile(env_.KeysDir() / "web-example-com.key.enc"));

  // Both keys are found again: nothing is issued in the next cycle.
  for (const char* name : {"web.example.com", "web-example.com"}) {
    Testing::TestGrantedCertificate row = Row(false);
    row.primary_dns_name = name;
    row.dns_names = {name};
    env_.Routes().Grant(row);
  }
  std::size_t issued = env_.Routes().IssueRequests().size();
  log_.Clear();
  EXPECT_TRUE(cycle.SyncAllCertificatesAsync({}).Success) << log_.Joined();
  EXPECT_EQ(env_.Routes().IssueRequests().size(), issued) << log_.Joined();

  // Withdrawing the holder of the shared label destroys its key only; the
  // other keeps its own label and key.
  env_.Routes().Revoke("web-example.com");
  log_.Clear();
  EXPECT_TRUE(cycle.SyncAllCertificatesAsync({}).Success) << log_.Joined();
  // Only the revoked name's key file is removed, and revocation issues nothing.
  EXPECT_FALSE(fs::exists(env_.KeysDir() / "web-example-com.key.enc")) << log_.Joined();
  EXPECT_TRUE(fs::exists(env_.KeysDir() / (distinct + ".key.enc"))) << log_.Joined();
  EXPECT_EQ(env_.Routes().IssueRequests().size(), issued) << log_.Joined();
}

// Backoff for a requested name the server never grants.
TEST_F(ClientSuppliedIssuanceTest, ARequestedNameNeverGrantedIsAskedForLessAndLessOften) {
  env_.WriteConf("<Certificate \"ungranted.example.test\">\nRequested true\nKeySource client_supplied\nKeyCustody "
                 "software_sealed\n</Certificate>\n");
  env_.Routes().SetPollStatuses({"pending"});
  host_.timings.poll_limit = std::chrono::milliseconds(1);
  CertificateSyncCycle cycle(env_.ConfPath().string(), log_.Logger(), host_);
  // Cycles every five minutes for an hour: requests at 0, 5, 15 and 35
  // minutes (waits of 5, 10, 20 and then 40 minutes).
  for (int minute = 0; minute <= 60; minute += 5) {
    cycle.SyncAllCertificatesAsync({});
    env_.Sleeper().Advance(std::chrono::minutes(5));
  }
  EXPECT_EQ(env_.Routes().IssueRequests().size(), 4u) << log_.Joined();
  // Each wait message appears exactly once, for the first and last wait.
  EXPECT_EQ(log_.Count("issue: ungranted.example.test is not granted to this agent; next request in 5 minutes"), 1u);
  EXPECT_EQ(log_.Count("issue: ungranted.example.test is not granted to this agent; next request in 40 minutes"), 1u);
  // Once granted, the name starts over.
  Testing::TestGrantedCertificate row;
  row.primary_dns_name = "ungranted.example.test";
  row.key_source = "client_supplied";
  env_.Routes().Grant(row);
  // A cycle while granted resets the backoff, so after revocation the next cycle asks again at
  // once.
  cycle.SyncAllCertificatesAsync({});
  env_.Routes().Revoke("ungranted.example.test");
  std::size_t before = env_.Routes().IssueRequests().size();
  cycle.SyncAllCertificatesAsync({});
  EXPECT_EQ(env_.Routes().IssueRequests().size(), before + 1);
}

// A TPM device check that fails with an exception outside the agent's own
// error kinds.
class ThrowingDeviceProbe final : public Tpm::ITpmDeviceProbe {
 public:
  // Throws a runtime_error, outside the agent's own errors, so it passes through generation's
  // handlers to the catch-all.
  Tpm::TpmDeviceAccessKind ProbeTpmDeviceAccess() const override { throw std::runtime_error("device probe broke"); }
};

class NotFoundClient final : public Shared::Http::IHttpClient {
 public:
  // Every request gets a 404 with an empty body.
  Shared::Http::HttpResponse Send(const Shared::Http::HttpRequest&, std::stop_token) override {
    Shared::Http::HttpResponse response;
    response.status = 404;
    return response;
  }
};

TEST(ClientSuppliedIssuanceRestoreTest, TheClientIsRebuiltWhenKeyGenerationThrowsAnything) {
  Testing::TempDir dir;
  Shared::Configuration::ClientConfig config;
  config.ServerUrl = "https://varnel.invalid";
  config.IdentityPath = (dir.Path() / "identity").string();
  config.CertificateStoragePath = (dir.Path() / "keys").string();
  // tpm_wrapped_disk makes issuance release and later rebuild the client.
  config.KeyCustody = "tpm_wrapped_disk";  // the client is released around generation
  Keys::AgentKeyStoreHost keys(Shared::Keys::MachineIdentity((dir.Path() / "machine-id").string(),
                                                             [](std::string_view) { return std::optional<std::string>(); }),
                               nullptr, [](const Shared::Configuration::ClientConfig&) { return true; });
  NotFoundClient client;
  int released = 0;
  int ensured = 0;
  ClientSuppliedIssuanceContext context;
  context.client = [&client]() -> Shared::Http::IHttpClient& { return client; };
  context.release_client = [&released] { ++released; };
  context.ensure_client = [&ensured] { ++ensured; };
  context.resolve_destination_dir = [&dir](std::string_view name, const Shared::Configuration::ClientCertificateRule*) {
    return dir.Path() / "keys" / std::string(name);
  };
  context.key_host = keys;
  context.custody_host.Keys = keys;
  // The device probe is where generation throws.
  context.custody_host.Device = std::make_shared<ThrowingDeviceProbe>();
  Testing::LogCapture log;
  ClientSuppliedIssuanceService service(config, *log.Logger(), std::move(context));

  IssueSubmission submission;
  submission.PrimaryDNSName = "a.example.test";
  // The runtime_error propagates out of the service unchanged.
  EXPECT_THROW(service.TrySubmitIssueRequestClientSuppliedAsync(submission, CertificateKeyAlgorithmKind::RSA2048, {}),
               std::runtime_error);
  // One release before generation and one rebuild after the throw.
  EXPECT_EQ(released, 1);
  EXPECT_EQ(ensured, 1) << log.Joined();
}

TEST(ClientSuppliedIssuanceRulesTest, RequirementsAndTexts) {
  using S = ClientSuppliedIssuanceService;
  // A manifest TpmRequired merged with a catalogue Either stays TpmRequired.
  EXPECT_EQ(S::ResolveEffectiveIssueKeyCustody(CertificateKeyCustodyKind::TpmRequired, CertificateKeyCustodyKind::Either),
            CertificateKeyCustodyKind::TpmRequired);
  EXPECT_EQ(S::ResolveEffectiveIssueKeyCustody(std::nullopt, std::nullopt), CertificateKeyCustodyKind::TpmPreferred);
  EXPECT_EQ(S::ResolveEffectiveIssueKeyCustody(std::nullopt, CertificateKeyCustodyKind::SoftwareSealed),
            CertificateKeyCustodyKind::SoftwareSealed);
  EXPECT_EQ(S::FormatKeyCustodyRequirement(CertificateKeyCustodyKind::TpmPreferred), "tpm_preferred");
  EXPECT_EQ(S::FormatKeyCustodyRequirement(CertificateKeyCustodyKind::Either), "either");
  // rfind at position 0 equal to 0 checks that the text begins with this sentence.
  EXPECT_EQ(S::DescribeNoClientSuppliedCustodyTier(CertificateKeyAlgorithmKind::ECDSAP256, CertificateKeyCustodyKind::TpmRequired)
                .rfind("TPM required key custody cannot be met for this key algorithm.", 0),
            0u);
  EXPECT_EQ(S::DescribeNoClientSuppliedCustodyTier(CertificateKeyAlgorithmKind::RSA2048, CertificateKeyCustodyKind::TpmPreferred),
            "No key custody tier on this host can store the requested key algorithm.");
  EXPECT_TRUE(S::TryDescribeStrictKeyCustodyViolation(CertificateKeyCustodyKind::TpmRequired, AgentKeyCustodyKind::TpmWrappedDisk));
  EXPECT_TRUE(S::TryDescribeStrictKeyCustodyViolation(CertificateKeyCustodyKind::TpmWrappedDisk, AgentKeyCustodyKind::SoftwareSealed));
  // A key in the Tpm object tier meets the TpmWrappedDisk requirement.
  EXPECT_FALSE(S::TryDescribeStrictKeyCustodyViolation(CertificateKeyCustodyKind::TpmWrappedDisk, AgentKeyCustodyKind::Tpm));
  // With no catalogue names, the trimmed primary name is the only SAN.
  EXPECT_EQ(S::ResolveDNSNamesForClientCsr(" a.test ", {}), std::vector<std::string>{"a.test"});
}

}  // namespace
}  // namespace Varnel::Agent::Sync
