/*
 * Drives the renewal cycle against an in-process test server. Each case enrolls a fresh test
 * identity, runs one cycle, then checks three things: the credential exchanges the routes
 * recorded, the captured log lines, and the identity files on disk. The fixture builds the cycle
 * from the enrolled identity's config path, validator, key host and logger. It loads the identity
 * back through the client certificate loader, which throws unless key and certificate still pair.
 * Cases cover renewal timing, rotation under software-sealed, tpm_wrapped_disk and tpm custody,
 * refused or broken rotation answers, failures after the switch is recorded, agent-id resolution,
 * and the worker loop's delays.
 */
#include "agent/identity/agent_identity_renewal_cycle_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/http/agent_varnel_http_client.h"
#include "agent/identity/agent_identity_renewal_service.h"
#include "agent/identity/identity_rotation_journal.h"
#include "agent/identity/testing/agent_identity_test_identity.h"
#include "agent/keys/agent_client_certificate_loader.h"
#include "shared/configuration/agent_identity_meta.h"
#include "shared/crypto/x509_certificate.h"
#include "shared/diagnostics/errors.h"
#include "shared/hosting/testing/manual_worker_sleeper.h"
#include "testing/server/heartbeat_routes.h"
#include "testing/support/log_capture.h"

namespace Varnel::Agent::Identity {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Shared::Configuration::AgentIdentityMeta;
using Shared::Crypto::X509Certificate;
// Lifetimes and enrollment offsets are written as multiples of one day, e.g. 8 * kDay or now - 400
// * kDay.
constexpr auto kDay = std::chrono::hours(24);

// The server and its routes belong to the fixture, not to an enrollment, so exchanges accumulate
// when a test enrolls twice; tests that do so count from a saved size.
class RenewalCycleTest : public ::testing::Test {
 protected:
  // Replaces any earlier identity; the previous one's files are no longer read by the helpers
  // below.
  void Enroll(TestAgentIdentityOptions options) { identity_ = MakeTestAgentIdentity(temp_.Path(), server_, options); }

  // client_factory and clock stay empty, so the cycle uses its default mutual-TLS client over this
  // key host and the system clock.
  std::unique_ptr<AgentIdentityRenewalCycleService> MakeCycle() {
    AgentIdentityRenewalDependencies deps;
    deps.config_path = identity_->config_path.string();
    deps.validator = std::make_shared<Configuration::AgentConfigBootstrap>(identity_->Host());
    deps.key_host = identity_->Host().key_host;
    deps.logger = log_.Logger();
    return std::make_unique<AgentIdentityRenewalCycleService>(std::move(deps));
  }

  // The identity as the mutual-TLS client would load it; throws when the key
  // and certificate no longer belong together.
  X509Certificate LoadIdentity() const {
    const auto config = identity_->Host().LoadConfig(identity_->config_path.string());
    // The key path is agent.key.enc, so this check fits the software-sealed identity; tpm custody
    // uses LoadTpmIdentity with client.keyref instead.
    return Keys::AgentClientCertificateLoader::LoadClientLeafCertificate(
        config, (identity_->identity_dir / "agent.crt").string(), (identity_->identity_dir / "agent.key.enc").string(),
        Keys::AgentIdentityCertificateLoadPurpose::StartupValidation, identity_->Host().key_host);
  }

  // The five files are compared whole and in this fixed order, so any byte a cycle changes shows
  // up; identity.pub is not among them.
  std::vector<std::string> IdentityFiles() const {
    std::vector<std::string> files;
    for (const char* name : {"agent.crt", "varnel-ca.crt", "agent-id", "agent.key.enc", "identity.meta.json"}) {
      files.push_back(identity_->Read(name));
    }
    return files;
  }

  // A leftover temporary rotation key is any keys-dir entry starting with the rotation label
  // prefix. The error_code form of exists makes an unreadable or missing dir count as no blob.
  bool KeysDirHasRotationBlob() const {
    std::error_code ignored;
    if (!fs::exists(identity_->keys_dir, ignored)) return false;
    for (const auto& entry : fs::directory_iterator(identity_->keys_dir)) {
      if (entry.path().filename().string().starts_with("agent-rotate-")) return true;
    }
    return false;
  }

  // The labels of the private keys in the identity's in-memory token.
  std::vector<std::string> TokenLabels() const {
    // Reads labels straight from the shared mock token, so objects the cycle created or removed
    // are visible without going through the cycle's own code.
    const auto token = identity_->Host().key_host.Pkcs11->SharedMock();
    return token->ListPrivateKeyLabels(token->OpenSession());
  }

  // The identity as the mutual-TLS client would load it under custody tpm.
  X509Certificate LoadTpmIdentity() const {
    const auto config = identity_->Host().LoadConfig(identity_->config_path.string());
    return Keys::AgentClientCertificateLoader::LoadClientLeafCertificate(
        config, (identity_->identity_dir / "agent.crt").string(), (identity_->identity_dir / "client.keyref").string(),
        Keys::AgentIdentityCertificateLoadPurpose::StartupValidation, identity_->Host().key_host);
  }

  // A failed read is a non-fatal failure here; the default meta returned lets the caller's
  // has_value assertions report what is missing.
  AgentIdentityMeta ReadMeta() const {
    std::optional<AgentIdentityMeta> meta;
    EXPECT_TRUE(AgentIdentityMeta::TryRead((identity_->identity_dir / "identity.meta.json").string(), meta));
    return meta.value_or(AgentIdentityMeta{});
  }

  Testing::TempDir temp_;
  Testing::TestServer server_;
  Testing::TestHeartbeatRoutes routes_{server_};
  std::unique_ptr<TestAgentIdentity> identity_;
  Testing::LogCapture log_;
  // Never stopped, so every cycle in these tests runs to completion.
  std::stop_source stop_;
};

// An eight-day certificate is outside the renewal window, so the cycle sends nothing and logs
// nothing. A seven-day one is inside, so exactly one renew exchange follows.
TEST_F(RenewalCycleTest, RenewsAtSevenDaysBeforeExpiryButNotAtEight) {
  Enroll(TestAgentIdentityOptions().Lifetime(8 * kDay));
  MakeCycle()->RunRenewalCycle(stop_.get_token());
  EXPECT_TRUE(routes_.CredentialExchanges().empty());
  EXPECT_TRUE(log_.Lines().empty());

  // Enrolled ten days ago, so the metadata check below shows that renewal keeps EnrolledAtUtc and
  // adds no rotation time.
  const auto enrolled_at = std::chrono::system_clock::now() - 10 * kDay;
  Enroll(TestAgentIdentityOptions().Lifetime(7 * kDay).EnrolledAt(enrolled_at));
  const std::string old_certificate = identity_->Read("agent.crt");
  const std::string old_key = identity_->Read("agent.key.enc");
  MakeCycle()->RunRenewalCycle(stop_.get_token());

  const auto exchanges = routes_.CredentialExchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].route, "renew");
  EXPECT_EQ(exchanges[0].status, 200);
  EXPECT_EQ(exchanges[0].client_certificate_pem, old_certificate);
  EXPECT_EQ(nlohmann::json::parse(exchanges[0].body).size(), 1u);  // {"csr_pem": ...}
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"identity renewal succeeded"});

  // Same key, new certificate with one final newline; metadata keeps its times.
  EXPECT_EQ(identity_->Read("agent.key.enc"), old_key);
  // The cycle stores the issued PEM with trailing CR/LF trimmed and one "\n" added. For example,
  // "...-----\r\n\r\n" is stored as "...-----\n".
  std::string issued = exchanges[0].issued_certificate_pem;
  while (!issued.empty() && (issued.back() == '\n' || issued.back() == '\r')) issued.pop_back();
  EXPECT_EQ(identity_->Read("agent.crt"), issued + "\n");
  EXPECT_GT(X509Certificate::FromPem(identity_->Read("agent.crt")).NotAfter(),
            X509Certificate::FromPem(old_certificate).NotAfter());
  EXPECT_NO_THROW(LoadIdentity());
  const auto meta = ReadMeta();
  EXPECT_FALSE(meta.LastRotationAtUtc.has_value());
  ASSERT_TRUE(meta.EnrolledAtUtc.has_value());
  // Matching to within a millisecond shows the stored enrollment time was carried over, not
  // rewritten with the renewal time.
  EXPECT_LT(std::chrono::abs(*meta.EnrolledAtUtc - enrolled_at), 1ms);
}

// With IdentityKeyRotationDays 30 the rotation time decides, not the enrollment 400 days ago. A
// rotation 29 days ago is not due, since now minus 30 days lies before it. A rotation 31 days ago
// is due, since now minus 30 days lies after it.
TEST_F(RenewalCycleTest, RotatesAtTheConfiguredAgeWithANewKeyThatMatchesTheNewCertificate) {
  const auto now = std::chrono::system_clock::now();
  Enroll(TestAgentIdentityOptions().EnrolledAt(now - 400 * kDay).LastRotationAt(now - 29 * kDay).Config("IdentityKeyRotationDays 30\n"));
  MakeCycle()->RunRenewalCycle(stop_.get_token());
  EXPECT_TRUE(routes_.CredentialExchanges().empty());

  Enroll(TestAgentIdentityOptions().EnrolledAt(now - 400 * kDay).LastRotationAt(now - 31 * kDay).Config("IdentityKeyRotationDays 30\n"));
  const std::string old_key = identity_->Read("agent.key.enc");
  MakeCycle()->RunRenewalCycle(stop_.get_token());

  const auto exchanges = routes_.CredentialExchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].route, "rotate");
  EXPECT_EQ(exchanges[0].status, 200);
  // The default test identity is software-sealed, and the rotate request reports that profile.
  EXPECT_EQ(exchanges[0].custody_profile, "software_sealed");
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"identity key rotation succeeded"});

  EXPECT_NE(identity_->Read("agent.key.enc"), old_key);
  // Loading would throw if the promoted key did not belong to the issued certificate.
  const X509Certificate loaded = LoadIdentity();  // the new key belongs to the new certificate
  EXPECT_EQ(loaded.ToPem(), X509Certificate::FromPem(exchanges[0].issued_certificate_pem).ToPem());
  // The temporary rotation blob was copied over agent.key.enc and then removed.
  EXPECT_FALSE(KeysDirHasRotationBlob());
  const auto meta = ReadMeta();
  ASSERT_TRUE(meta.LastRotationAtUtc.has_value());
  // Rotation stamps LastRotationAtUtc with the current time, keeps the enrollment time, and
  // records the new key's fingerprint as the server saw it.
  EXPECT_LT(std::chrono::abs(*meta.LastRotationAtUtc - std::chrono::system_clock::now()), 1min);
  EXPECT_LT(std::chrono::abs(*meta.EnrolledAtUtc - (now - 400 * kDay)), 1ms);
  EXPECT_EQ(meta.PublicKeyFingerprint, exchanges[0].public_key_fingerprint_sha256);
  // 26 is the length of the PEM header, so identity.pub now holds the new public key in PEM form.
  EXPECT_EQ(identity_->Read("identity.pub").substr(0, 26), "-----BEGIN PUBLIC KEY-----");
}

// Under custody tpm_wrapped_disk the rotation's new key (blob and sidecar)
// takes the identity's place as a pair, and the client signs with it.
TEST_F(RenewalCycleTest, RotationUnderTpmWrappedCustodyReplacesThePair) {
  const auto now = std::chrono::system_clock::now();
  Enroll(TestAgentIdentityOptions().TpmWrapped().EnrolledAt(now - 400 * kDay).LastRotationAt(now - 31 * kDay).Config(
      "IdentityKeyRotationDays 30\n"));
  const std::string old_blob = identity_->Read("agent.tpmwrap.enc");
  const std::string old_sidecar = identity_->Read("agent.tpmwrap.json");
  MakeCycle()->RunRenewalCycle(stop_.get_token());

  const auto exchanges = routes_.CredentialExchanges();
  ASSERT_EQ(exchanges.size(), 1u) << log_.Joined();
  EXPECT_EQ(exchanges[0].status, 200);
  EXPECT_NE(identity_->Read("agent.tpmwrap.enc"), old_blob);
  EXPECT_NE(identity_->Read("agent.tpmwrap.json"), old_sidecar);
  // The rotation never falls back to a sealed agent.key.enc under this custody.
  EXPECT_FALSE(fs::exists(identity_->identity_dir / "agent.key.enc"));
  EXPECT_FALSE(KeysDirHasRotationBlob());
  const auto config = identity_->Host().LoadConfig(identity_->config_path.string());
  // The blob path is passed as the key path; the loader reads the pair from it.
  const X509Certificate loaded = Keys::AgentClientCertificateLoader::LoadClientLeafCertificate(
      config, (identity_->identity_dir / "agent.crt").string(),
      (identity_->identity_dir / "agent.tpmwrap.enc").string(), Keys::AgentIdentityCertificateLoadPurpose::StartupValidation,
      identity_->Host().key_host);
  EXPECT_EQ(loaded.ToPem(), X509Certificate::FromPem(exchanges[0].issued_certificate_pem).ToPem());
}

// Under custody tpm the new key of a rotation is made in the TPM, the
// identity's own custody, even when the check whether the TPM can take new
// keys says no at that moment: a sealed key there would leave client.keyref
// naming the old key beside a certificate issued for the new one.
TEST_F(RenewalCycleTest, RotationUnderTpmCustodyKeepsTheNewKeyInTheTpm) {
  const auto now = std::chrono::system_clock::now();
  Enroll(TestAgentIdentityOptions().TpmOnMemoryToken().EnrolledAt(now - 400 * kDay).LastRotationAt(now - 31 * kDay).Config(
      "IdentityKeyRotationDays 30\n"));
  const Keys::AgentKeyStoreHost& identity_host = identity_->Host().key_host;
  AgentIdentityRenewalDependencies deps;
  deps.config_path = identity_->config_path.string();
  deps.validator = std::make_shared<Configuration::AgentConfigBootstrap>(identity_->Host());
  deps.key_host = identity_host;
  // Forces the "TPM cannot take new keys" answer only for the cycle's key host.
  deps.key_host.TpmPkcs11Available = [](const Shared::Configuration::ClientConfig&) { return false; };
  // Captures the untouched identity_host. Left empty, the factory would default to deps.key_host,
  // whose availability check is overridden above.
  deps.client_factory = [identity_host](const Shared::Configuration::ClientConfig& config, const std::string& agent_id,
                                        const std::string& server_url) {
    return Http::AgentVarnelHttpClient::CreateForMutualTls(config, agent_id, server_url, std::nullopt, identity_host);
  };
  deps.logger = log_.Logger();
  AgentIdentityRenewalCycleService(std::move(deps)).RunRenewalCycle(stop_.get_token());

  const auto exchanges = routes_.CredentialExchanges();
  ASSERT_EQ(exchanges.size(), 1u) << log_.Joined();
  EXPECT_EQ(exchanges[0].route, "rotate");
  // tpm_backed shows the new key was generated in the token despite the forced check.
  EXPECT_EQ(exchanges[0].custody_profile, "tpm_backed");
  EXPECT_FALSE(fs::exists(identity_->identity_dir / "agent.key.enc"));
  const auto config = identity_->Host().LoadConfig(identity_->config_path.string());
  const X509Certificate loaded = Keys::AgentClientCertificateLoader::LoadClientLeafCertificate(
      config, (identity_->identity_dir / "agent.crt").string(), (identity_->identity_dir / "client.keyref").string(),
      Keys::AgentIdentityCertificateLoadPurpose::StartupValidation, identity_host);
  EXPECT_EQ(loaded.ToPem(), X509Certificate::FromPem(exchanges[0].issued_certificate_pem).ToPem());
}

// A rotation that the server keeps refusing (or answers with something that
// cannot be used) must not leave its new key in the TPM each time: the token
// would fill up one object per cycle. The identity stays as it was, and a
// later rotation that succeeds still works.
TEST_F(RenewalCycleTest, RefusedRotationsUnderTpmCustodyLeaveNoKeyInTheToken) {
  const auto now = std::chrono::system_clock::now();
  Enroll(TestAgentIdentityOptions().TpmOnMemoryToken().EnrolledAt(now - 400 * kDay).LastRotationAt(now - 31 * kDay).Config(
      "IdentityKeyRotationDays 30\n"));
  // After enrollment the token holds exactly one private key object, the identity key.
  const std::vector<std::string> enrolled_labels = TokenLabels();
  ASSERT_EQ(enrolled_labels.size(), 1u);
  const std::string keyref = identity_->Read("client.keyref");
  const std::string certificate = identity_->Read("agent.crt");
  // A genuine certificate from the same server for another client. Its public key is not the
  // rotation key, so a well-formed 200 answer still fails verification.
  const std::string other_certificate =
      server_.IssueClientCredential("3f2504e0-4f89-11d3-9a0c-0305e82c3301").certificate_pem;
  // Five answers in turn, one cycle each: two refusals, an empty 503, a non-JSON 200, and a JSON
  // 200 carrying the wrong certificate.
  const Testing::TestResponse answers[] = {
      Testing::TestResponse::Error(403, "Rotation is not allowed."),
      Testing::TestResponse::Error(403, "Rotation is not allowed."),
      Testing::TestResponse::Empty(503),
      Testing::TestResponse::Text(200, "<html>ok</html>"),
      Testing::TestResponse::Json(200, nlohmann::json{{"clientCertificatePem", other_certificate},
                                                      {"caChainPem", server_.TrustFilePem()}}
                                           .dump()),
  };
  for (const auto& answer : answers) {
    routes_.OverrideRotateAnswer(answer);
    try {
      MakeCycle()->RunRenewalCycle(stop_.get_token());
    } catch (const std::exception&) {
      // A broken answer fails the cycle; the loop logs it.
    }
    // Checked after every answer, so one leaked object from any single kind of answer fails here.
    EXPECT_EQ(TokenLabels(), enrolled_labels) << log_.Joined();
    EXPECT_EQ(identity_->Read("client.keyref"), keyref);
    EXPECT_EQ(identity_->Read("agent.crt"), certificate);
  }
  const auto exchanges = routes_.CredentialExchanges();
  // Every exchange is a rotate; no renewal follows, since this certificate is outside its renewal
  // window.
  ASSERT_EQ(exchanges.size(), std::size(answers));
  for (const auto& exchange : exchanges) EXPECT_EQ(exchange.route, "rotate");
  EXPECT_NO_THROW(LoadTpmIdentity());

  // Clearing the override restores the server's normal rotate answer.
  routes_.OverrideRotateAnswer(std::nullopt);
  MakeCycle()->RunRenewalCycle(stop_.get_token());
  ASSERT_EQ(routes_.CredentialExchanges().size(), std::size(answers) + 1);
  EXPECT_EQ(LoadTpmIdentity().ToPem(),
            X509Certificate::FromPem(routes_.CredentialExchanges().back().issued_certificate_pem).ToPem());
  // Two objects remain: the new identity key and the previous one, which a successful rotation
  // does not delete.
  EXPECT_EQ(TokenLabels().size(), 2u);  // the previous identity object is kept
}

// Once the switch is recorded, a failure part-way leaves the new TPM key in
// place: the record (and client.keyref) name it, and the replay finishes the
// switch with it.
TEST_F(RenewalCycleTest, RotationUnderTpmCustodyThatFailsAfterItsRecordKeepsTheNewKey) {
  const auto now = std::chrono::system_clock::now();
  Enroll(TestAgentIdentityOptions().TpmOnMemoryToken().EnrolledAt(now - 400 * kDay).LastRotationAt(now - 31 * kDay).Config(
      "IdentityKeyRotationDays 30\n"));
  const std::string old_certificate = identity_->Read("agent.crt");
  // identity.pub cannot be replaced, so writing the answer fails after agent.crt.
  fs::remove(identity_->identity_dir / "identity.pub");
  fs::create_directories(identity_->identity_dir / "identity.pub" / "blocked");
  EXPECT_THROW(MakeCycle()->RunRenewalCycle(stop_.get_token()), std::exception);
  // agent.crt already holds the new certificate, so the failure came after the switch was
  // recorded.
  EXPECT_NE(identity_->Read("agent.crt"), old_certificate);
  // The journal stays on disk so a later replay can finish the switch.
  EXPECT_TRUE(fs::exists(identity_->identity_dir / std::string(IdentityRotationJournal::kFileName)));
  // The new key stays in the token beside the old one rather than being removed as after a
  // refusal.
  EXPECT_EQ(TokenLabels().size(), 2u);
  // client.keyref already names the new key, which pairs with the new agent.crt.
  EXPECT_NO_THROW(LoadTpmIdentity());

  // Unblocks identity.pub; the test then expects the replay to report that it finished a recorded
  // switch.
  fs::remove_all(identity_->identity_dir / "identity.pub");
  const auto config = identity_->Host().LoadConfig(identity_->config_path.string());
  EXPECT_TRUE(IdentityRotationJournal::Replay(config, std::chrono::system_clock::now()));
  EXPECT_EQ(LoadTpmIdentity().ToPem(),
            X509Certificate::FromPem(routes_.CredentialExchanges().back().issued_certificate_pem).ToPem());
}

// Unreadable metadata makes rotation due, and a two-day lifetime makes renewal due too. Only the
// rotate exchange is sent.
TEST_F(RenewalCycleTest, MissingMetadataRotatesAndBothDueSendsOnlyTheRotation) {
  Enroll(TestAgentIdentityOptions().Lifetime(2 * kDay).EnrolledAt(std::nullopt));
  MakeCycle()->RunRenewalCycle(stop_.get_token());
  const auto exchanges = routes_.CredentialExchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].route, "rotate");
  EXPECT_NO_THROW(LoadIdentity());
}

TEST_F(RenewalCycleTest, MetadataDatedFarAheadCountsAsUnreadableAndRotates) {
  const auto now = std::chrono::system_clock::now();
  // Within a day ahead (clock skew) the time still counts: nothing is due.
  Enroll(TestAgentIdentityOptions().EnrolledAt(now + 12h));
  MakeCycle()->RunRenewalCycle(stop_.get_token());
  EXPECT_TRUE(routes_.CredentialExchanges().empty());

  const std::chrono::system_clock::time_point year_2200 = std::chrono::sys_days{std::chrono::year{2200} / 1 / 1};
  // Both cases rotate. First, the enrollment time itself is far ahead. Second, the rotation time
  // is the one that counts, so its being far ahead triggers rotation even though a ten-day-old
  // enrollment alone would not.
  for (const auto& options : {TestAgentIdentityOptions().EnrolledAt(year_2200),
                              TestAgentIdentityOptions().EnrolledAt(now - 10 * kDay).LastRotationAt(year_2200)}) {
    // Exchanges accumulate over the enrollments, so each pass counts from its own start.
    const std::size_t before = routes_.CredentialExchanges().size();
    Enroll(options);
    MakeCycle()->RunRenewalCycle(stop_.get_token());
    const auto exchanges = routes_.CredentialExchanges();
    ASSERT_EQ(exchanges.size(), before + 1);
    EXPECT_EQ(exchanges.back().route, "rotate");
    EXPECT_NO_THROW(LoadIdentity());
    const auto meta = ReadMeta();
    ASSERT_TRUE(meta.LastRotationAtUtc.has_value());
    // The future rotation time is replaced by the current one.
    EXPECT_LT(std::chrono::abs(*meta.LastRotationAtUtc - std::chrono::system_clock::now()), 1min);
  }
}

// Software-sealed counterpart of the tpm case. Enrolled 200 days ago, the identity is due for
// rotation, and the blocked identity.pub fails the cycle after the new agent.crt. The load check
// shows that the key beside that certificate is already the new one.
TEST_F(RenewalCycleTest, RotationThatFailsAfterTheNewCertificateKeepsItsKey) {
  Enroll(TestAgentIdentityOptions().EnrolledAt(std::chrono::system_clock::now() - 200 * kDay));
  const std::string old_certificate = identity_->Read("agent.crt");
  // identity.pub cannot be replaced, so writing the answer fails after agent.crt.
  fs::remove(identity_->identity_dir / "identity.pub");
  fs::create_directories(identity_->identity_dir / "identity.pub" / "blocked");
  EXPECT_THROW(MakeCycle()->RunRenewalCycle(stop_.get_token()), std::exception);
  EXPECT_NE(identity_->Read("agent.crt"), old_certificate);
  EXPECT_NO_THROW(LoadIdentity());
}

// One test per broken answer (each enrolls a fresh identity, whose key
// generation dominates), so they run in parallel under ctest.
class RefusedRotationTest : public RenewalCycleTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // Each name maps to one broken answer: a 403, a non-JSON body, JSON without caChainPem, an
  // unparsable certificate, and (any other name) a valid certificate for a different client.
  Testing::TestResponse Answer(const std::string& name) {
    if (name == "refused") return Testing::TestResponse::Error(403, "Rotation is not allowed.");
    if (name == "not_json") return Testing::TestResponse::Text(200, "<html>ok</html>");
    if (name == "missing_ca") {
      return Testing::TestResponse::Json(200, nlohmann::json{{"clientCertificatePem", "x"}}.dump());
    }
    if (name == "garbage_pem") {
      return Testing::TestResponse::Json(200, R"({"clientCertificatePem":"garbage","caChainPem":"x"})");
    }
    // Reached only for "other_key", the last value in the instantiation.
    const std::string other_certificate =
        server_.IssueClientCredential("3f2504e0-4f89-11d3-9a0c-0305e82c3301").certificate_pem;
    return Testing::TestResponse::Json(
        200, nlohmann::json{{"clientCertificatePem", other_certificate}, {"caChainPem", server_.TrustFilePem()}}.dump());
  }
};

// A refused or unusable rotation leaves every identity file byte for byte, removes its temporary
// key, and keeps a loadable pair. It also logs no fallback to renewal, since this certificate is
// not near expiry.
TEST_P(RefusedRotationTest, LeavesTheIdentityAsItWas) {
  Enroll(TestAgentIdentityOptions().EnrolledAt(std::chrono::system_clock::now() - 200 * kDay));
  const auto before = IdentityFiles();
  routes_.OverrideRotateAnswer(Answer(GetParam()));
  try {
    MakeCycle()->RunRenewalCycle(stop_.get_token());
  } catch (const std::exception&) {
    // A broken answer fails the cycle; the loop logs it.
  }
  EXPECT_EQ(IdentityFiles(), before);
  EXPECT_FALSE(KeysDirHasRotationBlob());
  EXPECT_NO_THROW(LoadIdentity());
  EXPECT_EQ(log_.Count("identity key rotation failed"), 0u);
  routes_.OverrideRotateAnswer(std::nullopt);
}

// Each case is named after its parameter string, e.g.
// BrokenAnswers/RefusedRotationTest.LeavesTheIdentityAsItWas/garbage_pem.
INSTANTIATE_TEST_SUITE_P(BrokenAnswers, RefusedRotationTest,
                         ::testing::Values("refused", "not_json", "missing_ca", "garbage_pem", "other_key"),
                         [](const ::testing::TestParamInfo<std::string>& case_info) { return case_info.param; });

// Rotation is due and a three-day certificate is also inside the renewal window. After the 403,
// the same cycle renews, so two exchanges and three log lines appear in this order.
TEST_F(RenewalCycleTest, RefusedRotationNearExpiryRenewsInstead) {
  Enroll(TestAgentIdentityOptions().Lifetime(3 * kDay).EnrolledAt(std::chrono::system_clock::now() - 200 * kDay));
  routes_.OverrideRotateAnswer(Testing::TestResponse::Error(403, "Rotation is not allowed."));
  const std::string old_certificate = identity_->Read("agent.crt");
  MakeCycle()->RunRenewalCycle(stop_.get_token());
  const auto exchanges = routes_.CredentialExchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[0].route, "rotate");
  EXPECT_EQ(exchanges[1].route, "renew");
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "WARN: identity key rotation request failed (HTTP 403)",
                              "WARN: identity key rotation failed; renewing the current certificate instead",
                              "identity renewal succeeded",
                          }));
  EXPECT_NE(identity_->Read("agent.crt"), old_certificate);
  EXPECT_NO_THROW(LoadIdentity());
}

// A one-day certificate triggers renewal. The 500 is only a warning with its status, so the cycle
// returns normally (no try block here) and no identity file changes.
TEST_F(RenewalCycleTest, RefusedRenewalIsLoggedWithItsStatusAndChangesNothing) {
  Enroll(TestAgentIdentityOptions().Lifetime(1 * kDay));
  routes_.OverrideRenewAnswer(Testing::TestResponse::Empty(500));
  const auto before = IdentityFiles();
  MakeCycle()->RunRenewalCycle(stop_.get_token());
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"WARN: identity renewal request failed (HTTP 500)"});
  EXPECT_EQ(IdentityFiles(), before);
}

// Covers three cases: with agent-id absent, the certificate's client id is used. A file with
// surrounding whitespace and undashed upper-case hex is accepted and returned as a lower-case
// dashed GUID. With neither source, InvalidStateError is thrown.
TEST_F(RenewalCycleTest, AgentIdComesFromTheFileElseTheCertificateElseFails) {
  Enroll(TestAgentIdentityOptions().WithoutAgentId());
  const auto config = identity_->Host().LoadConfig(identity_->config_path.string());
  const auto certificate = X509Certificate::FromPem(identity_->Read("agent.crt"));
  const std::string dir = identity_->identity_dir.string();
  EXPECT_EQ(AgentIdentityRenewalCycleService::ResolveAgentId(config, certificate, dir), identity_->client_id);
  Testing::WriteFile(identity_->identity_dir / "agent-id", " 0A1B2C3D4E5F60718293A4B5C6D7E8F9 \n");
  EXPECT_EQ(AgentIdentityRenewalCycleService::ResolveAgentId(config, certificate, dir),
            "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");

  // Issued with an empty client id, so the certificate carries no usable id.
  const auto without_id = X509Certificate::FromPem(server_.IssueClientCertificatePem(
      Testing::MakeTestCsr("agent").csr_pem, ""));
  fs::remove(identity_->identity_dir / "agent-id");
  try {
    AgentIdentityRenewalCycleService::ResolveAgentId(config, without_id, dir);
    FAIL() << "no client id accepted";
  } catch (const Shared::Diagnostics::InvalidStateError& error) {
    EXPECT_EQ(error.Message(), "Agent identity certificate does not include a client ID.");
  }
  const std::string label = AgentIdentityRenewalCycleService::NewRotationLabel();
  // 13 is the length of "agent-rotate-", followed by 32 lower-case hex digits; two calls give
  // different labels.
  EXPECT_EQ(label.size(), 13u + 32u);
  EXPECT_EQ(label.find_first_not_of("0123456789abcdef", 13), std::string::npos);
  EXPECT_NE(label, AgentIdentityRenewalCycleService::NewRotationLabel());
}

// The worker: 15 s after start, then every 6 hours; a failing cycle is one
// warning and the loop goes on.
class FailingCycle final : public IAgentIdentityRenewalCycleService {
 public:
  // Fails on every run with a message holding a path, so the test can check that the loop's
  // warning leaves the message text out.
  void RunRenewalCycle(std::stop_token) override {
    ++runs;
    throw Shared::Diagnostics::InvalidStateError("Config file not found: /nowhere/agent.conf");
  }
  // Atomic because the worker thread increments it while the test thread reads it.
  std::atomic<int> runs{0};
};

// The first sleep request is the start-up jitter, released by advancing 3 s. The second is the
// 15-second initial delay, and the third the 6-hour interval. Each failing run adds one warning
// without the exception's text.
TEST(AgentIdentityRenewalServiceTest, WaitsFifteenSecondsThenSixHoursAndLogsFailuresWithoutText) {
  auto sleeper = std::make_shared<Shared::Hosting::ManualWorkerSleeper>();
  auto cycle = std::make_shared<FailingCycle>();
  Testing::LogCapture log;
  AgentIdentityRenewalService service(cycle, log.Logger(), Shared::Hosting::WorkerThreadDelay(sleeper));
  std::stop_source host;
  service.Start(host.get_token());
  ASSERT_TRUE(sleeper->WaitForRequests(1));  // start-up jitter
  sleeper->Advance(3s);
  ASSERT_TRUE(sleeper->WaitForRequests(2));
  EXPECT_EQ(cycle->runs.load(), 0);
  sleeper->Advance(15s);
  ASSERT_TRUE(sleeper->WaitForRequests(3));
  EXPECT_EQ(cycle->runs.load(), 1);
  sleeper->Advance(6h);
  ASSERT_TRUE(sleeper->WaitForRequests(4));
  EXPECT_EQ(cycle->runs.load(), 2);
  const auto requests = sleeper->Requests();
  EXPECT_EQ(requests[1], 15s);
  EXPECT_EQ(requests[2], 6h);
  EXPECT_EQ(log.Count("WARN: identity renewal cycle failed"), 2u);
  EXPECT_EQ(log.Count("Config file not found"), 0u);
  // Stopping ends the loop; IsRunning then reports false.
  service.Stop();
  EXPECT_FALSE(service.IsRunning());
}

}  // namespace
}  // namespace Varnel::Agent::Identity
