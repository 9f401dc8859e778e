// Issuance against the loopback test server: which rows are issued, the
// key-source plans, polling to a final state or the time limit, rejections
// and denials.
#include "agent/sync/certificate_issuer.h"
#include "agent/sync/certificate_manifest_client.h"

#include <nlohmann/json.hpp>

#include "agent/sync/sync_test_environment.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/support/log_capture.h"

namespace Varnel::Agent::Sync {
namespace {

using namespace std::chrono_literals;
using Shared::Configuration::ClientCertificateRule;
using Shared::Configuration::ClientConfig;
using Testing::TestResponse;

// Rows start as allowed to issue and download, so only the flags a test sets decide whether the
// issuer picks them.
ManifestEntry Entry(std::string name) {
  ManifestEntry entry;
  entry.PrimaryDNSName = std::move(name);
  entry.AllowedIssue = true;
  entry.AllowedDownload = true;
  return entry;
}

// Member order matters: the host comes from the environment, the configuration is validated from
// the environment's file through the host's validator, and the client is built from that
// configuration.
class CertificateIssuerTest : public ::testing::Test {
 protected:
  CertificateIssuerTest() {
    host_ = env_.MakeHost();
    config_ = host_.validator->ValidateAndLoad(env_.ConfPath().string());
    client_ = host_.create_client(config_, SyncTestEnvironment::kAgentId);
  }

  // A 3s interval with a 15min limit gives the 300 polls and 15 minutes the timeout test expects.
  // The lambda hands out the fixture's client by reference, so the fixture must outlive the
  // issuer.
  CertificateIssuer MakeIssuer(IClientSuppliedIssuance* client_supplied = nullptr) {
    IssuancePolling polling{host_.utc_now, host_.delay, 3s, 15min};
    return CertificateIssuer([this]() -> Shared::Http::IHttpClient& { return *client_; }, config_, *log_.Logger(), polling,
                             client_supplied);
  }

  // Rows point into the caller's entries, which stay alive for the call. Each call builds a fresh
  // issuer and passes an empty stop token.
  void Issue(const std::vector<ManifestEntry>& entries, const std::vector<ClientCertificateRule>& rules = {}) {
    std::vector<const ManifestEntry*> rows;
    for (const auto& entry : entries) rows.push_back(&entry);
    RulesByDns by_dns;
    for (const auto& rule : rules) by_dns.TryAdd(rule.PrimaryDNSName, &rule);
    MakeIssuer().IssueExpiringCertificatesAsync(rows, by_dns, {});
  }

  // Collects names from every issue request recorded so far in the test, in submission order,
  // across all earlier Issue calls.
  std::vector<std::string> IssuedNames() {
    std::vector<std::string> names;
    for (const auto& request : env_.Routes().IssueRequests()) names.push_back(request.primary_dns_name);
    return names;
  }

  SyncTestEnvironment env_;
  Testing::LogCapture log_;
  CertificateSyncHost host_;
  ClientConfig config_;
  std::unique_ptr<Shared::Http::IHttpClient> client_;
};

TEST_F(CertificateIssuerTest, ExpiringReplacedAndRekeyedRowsAreIssuedOthersAreNot) {
  std::vector<ManifestEntry> entries;
  auto add = [&](std::string name, auto&& change) {
    ManifestEntry entry = Entry(std::move(name));
    change(entry);
    entries.push_back(entry);
  };
  add("expiring.test", [](auto& e) { e.IsExpiringSoon = true; });
  add("replace.test", [](auto& e) { e.ReplacementRequired = true; });
  add("rekey.test", [](auto& e) { e.RekeyRequired = true; });
  // The comma operator sets both fields in one statement.
  add("in-progress.test", [](auto& e) { e.IsExpiringSoon = true, e.IssuanceInProgress = true; });
  add("not-allowed.test", [](auto& e) { e.IsExpiringSoon = true, e.AllowedIssue = false; });
  add("fine.test", [](auto&) {});
  // It is left out of the expected list below, so only the first of the two rows differing only in
  // case is submitted.
  add("EXPIRING.test", [](auto& e) { e.IsExpiringSoon = true; });  // a second row of the same name
  // Its subject defaults differ from the issued subject, yet without a Requested rule the first
  // pass does not issue it.
  add("drifted.test", [](auto& e) {
    e.CsrSubjectDefaults = Shared::Certificate::CsrSubjectDefaults{.Organization = "Wanted Org"};
    e.IssuedSubject = Shared::Certificate::CsrSubjectFields{.Organization = "Old Org"};
  });
  Issue(entries);
  EXPECT_THAT(IssuedNames(), ::testing::ElementsAre("expiring.test", "replace.test", "rekey.test"));
  EXPECT_TRUE(log_.Contains("issue: rekey.test re-key required by varnel; submitting replacement certificate request"));
  // With no rule, each request asks the server to generate the key: no CSR, a verified signature,
  // and null subject overrides.
  for (const auto& request : env_.Routes().IssueRequests()) {
    EXPECT_TRUE(request.generate_key_on_server);
    EXPECT_TRUE(request.csr_pem_is_null);
    EXPECT_TRUE(request.signature_verified) << request.body;
    EXPECT_THAT(request.body, ::testing::HasSubstr("\"csr_subject_overrides\":null"));
  }
  EXPECT_EQ(log_.Count("finished with status issued"), 3u);
  EXPECT_EQ(log_.Count("(server-generated key)"), 3u);

  // Drift counts only for a Requested certificate.
  env_.Routes().SetPollStatuses({"issued"});
  ClientCertificateRule requested;
  requested.PrimaryDNSName = "drifted.test";
  requested.Requested = true;
  requested.KeySource = "server_generated";
  requested.Organization = "Rule Org";
  // entries.back() is drifted.test; with a Requested rule, the drift triggers issuance.
  Issue({entries.back()}, {requested});
  EXPECT_EQ(IssuedNames().back(), "drifted.test");
  // The rule's organization, not the manifest default "Wanted Org", goes into the request.
  EXPECT_THAT(env_.Routes().IssueRequests().back().body, ::testing::HasSubstr("\"organization\":\"Rule Org\""));
}

TEST_F(CertificateIssuerTest, PollingEndsAtEachFinalStatusOrTheTimeLimit) {
  // Each round polls through two non-final statuses before reaching the final one.
  for (std::string final_status : {"issued", "failed", "denied"}) {
    env_.Routes().SetPollStatuses({"pending", "processing", final_status});
    // Clearing the log makes each Contains check see only this round's lines.
    log_.Clear();
    ManifestEntry entry = Entry(final_status + ".test");
    entry.IsExpiringSoon = true;
    Issue({entry});
    auto id = env_.Routes().IssueRequests().back().request_id;
    EXPECT_TRUE(log_.Contains("issue: " + final_status + ".test request " + id + " finished with status " + final_status))
        << log_.Joined();
  }

  // A request that stays pending can only end at the time limit.
  env_.Routes().SetPollStatuses({"pending"});
  int polls = env_.Routes().PollCount();
  auto start = env_.Sleeper().Now();
  log_.Clear();
  ManifestEntry stuck = Entry("stuck.test");
  stuck.IsExpiringSoon = true;
  Issue({stuck});
  auto id = env_.Routes().IssueRequests().back().request_id;
  EXPECT_TRUE(log_.Contains("WARN: issue: timed out waiting for request " + id + " (stuck.test) to complete"));
  // 300 polls is the 15-minute limit divided by the 3-second interval set in MakeIssuer.
  EXPECT_EQ(env_.Routes().PollCount() - polls, 300);
  // Time is read from the environment's sleeper clock, which advanced by exactly the limit.
  EXPECT_EQ(env_.Sleeper().Now() - start, 15min);
  EXPECT_TRUE(log_.Contains("issue: submitted request for stuck.test (server-generated key)"));
}

TEST_F(CertificateIssuerTest, RejectionsAnswersWithoutIdAndPollErrors) {
  ManifestEntry entry = Entry("a.test");
  entry.IsExpiringSoon = true;
  // An error body is appended after the status code in the log; an empty body leaves only the
  // code, as checked next.
  env_.Routes().SetIssueResponse(TestResponse::Error(409, "already pending"));
  Issue({entry});
  EXPECT_TRUE(log_.Contains("issue: request rejected for a.test (HTTP 409: already pending)"));
  env_.Routes().SetIssueResponse(TestResponse::Empty(500));
  Issue({entry});
  EXPECT_TRUE(log_.Contains("issue: request rejected for a.test (HTTP 500)"));

  // nullopt restores the default response, and the accepted answer then lacks a request id.
  env_.Routes().SetIssueResponse(std::nullopt);
  env_.Routes().SetOmitRequestId(true);
  int polls = env_.Routes().PollCount();
  log_.Clear();
  Issue({entry});
  // Without an id, nothing is polled and only the submission line is logged: no final status and
  // no timeout.
  EXPECT_EQ(env_.Routes().PollCount(), polls);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"issue: submitted request for a.test (server-generated key)"});
}

// A client-supplied issuance that always fails with the given reason.
class FailingClientSupplied final : public IClientSuppliedIssuance {
 public:
  explicit FailingClientSupplied(std::optional<std::string> reason) : reason_(std::move(reason)) {}
  // Records each name it is asked for and fails with the stored reason, which the issuer logs and
  // uses as the denial reason.
  ClientSuppliedIssueResult TrySubmitIssueRequestClientSuppliedAsync(const IssueSubmission& submission,
                                                                     Shared::Keys::CertificateKeyAlgorithmKind,
                                                                     std::stop_token) override {
    names.push_back(submission.PrimaryDNSName);
    return {false, reason_, std::nullopt};
  }
  // Names in the order the issuer called this object.
  std::vector<std::string> names;

 private:
  std::optional<std::string> reason_;
};

TEST_F(CertificateIssuerTest, KeySourcePlansDecideBetweenLocalKeysServerKeysAndDenials) {
  using Plan = CertificateIssueKeySourcePlan;
  // The rule's key source wins over the manifest's. Case, underscores and surrounding spaces do
  // not change the result, an unrecognised rule value such as "hsm" defers to the manifest, and
  // with both absent the client-supplied-then-server plan applies.
  struct PlanCase {
    std::optional<std::string_view> rule, manifest;
    Plan plan;
  } plans[] = {
      {"client_supplied", "server_generated", Plan::TryClientSuppliedOnly},
      {" ClientSupplied ", std::nullopt, Plan::TryClientSuppliedOnly},
      {"server_generated", "client_supplied", Plan::SubmitServerGeneratedDirect},
      {std::nullopt, "ServerGenerated", Plan::SubmitServerGeneratedDirect},
      {"either", "either", Plan::TryClientSuppliedThenMaybeServer},
      {std::nullopt, std::nullopt, Plan::TryClientSuppliedThenMaybeServer},
      {"hsm", "server_generated", Plan::SubmitServerGeneratedDirect},
      {"hsm", "either", Plan::TryClientSuppliedThenMaybeServer},
  };
  for (const auto& c : plans) {
    // A failing case prints its pair, with "(none)" for a missing value.
    EXPECT_EQ(CertificateIssuer::ResolveIssueKeySourcePlan(c.rule, c.manifest), c.plan)
        << c.rule.value_or("(none)") << " / " << c.manifest.value_or("(none)");
  }

  ClientCertificateRule only_local;
  only_local.PrimaryDNSName = "local.test";
  only_local.KeySource = "client_supplied";
  ClientCertificateRule odd;
  odd.PrimaryDNSName = "odd.test";
  odd.KeySource = "hsm";
  ClientCertificateRule either;
  either.PrimaryDNSName = "either.test";
  FailingClientSupplied failing("TPM storage is full");
  CertificateIssuer issuer = MakeIssuer(&failing);
  // Each submission names the certificate and its rule and gives "either" as the manifest's key
  // source.
  issuer.TrySubmitIssueRequestAsync({"local.test", &only_local, "either", {}, {}, {}}, {});
  issuer.TrySubmitIssueRequestAsync({"odd.test", &odd, "either", {}, {}, {}}, {});
  issuer.TrySubmitIssueRequestAsync({"either.test", &either, "either", {}, {}, {}}, {});
  // All three plans try the client-supplied path first.
  EXPECT_THAT(failing.names, ::testing::ElementsAre("local.test", "odd.test", "either.test"));
  // Only "either" falls back to a server-generated key.
  EXPECT_THAT(IssuedNames(), ::testing::ElementsAre("either.test"));
  EXPECT_TRUE(log_.Contains(
      "WARN: issue: local.test client-supplied issuance failed (TPM storage is full); not submitting a "
      "server-generated request"));
  // Only local.test, whose rule demands a client-supplied key, records a denial, carrying the
  // failure reason unchanged.
  ASSERT_EQ(env_.Routes().Denials().size(), 1u);
  EXPECT_EQ(env_.Routes().Denials()[0].primary_dns_name, "local.test");
  EXPECT_EQ(env_.Routes().Denials()[0].deny_reason, "TPM storage is full");
  EXPECT_TRUE(log_.Contains("issue: local.test recorded issuance denial on varnel (request "));

  // Without a reason: "unknown error" and no denial.
  FailingClientSupplied silent(std::nullopt);
  MakeIssuer(&silent).TrySubmitIssueRequestAsync({"local.test", &only_local, {}, {}, {}, {}}, {});
  EXPECT_TRUE(log_.Contains("client-supplied issuance failed (unknown error)"));
  // The count stays at the one denial recorded above.
  EXPECT_EQ(env_.Routes().Denials().size(), 1u);

  // This build has no local key generation: the default plan falls back to
  // the server, a client-supplied rule records the denial with that reason.
  log_.Clear();
  MakeIssuer().TrySubmitIssueRequestAsync({"local.test", &only_local, {}, {}, {}, {}}, {});
  // The newest denial carries the issuer's unavailable reason.
  EXPECT_EQ(env_.Routes().Denials().back().deny_reason, CertificateIssuer::kClientSuppliedUnavailable);
}

TEST_F(CertificateIssuerTest, RequestedNamesMissingFromTheManifestAreSubmittedAnyway) {
  ClientCertificateRule requested;
  requested.PrimaryDNSName = "new.test";
  requested.Requested = true;
  // The rule's key algorithm is carried into the request, as checked below.
  requested.KeyAlgorithm = "ecdsa_p384";
  Issue({}, {requested});
  EXPECT_TRUE(log_.Contains("issue: new.test requested in agent config but not present in manifest; submitting "
                            "request anyway (download requires a Download grant)"));
  ASSERT_EQ(IssuedNames(), std::vector<std::string>{"new.test"});
  EXPECT_EQ(env_.Routes().IssueRequests()[0].key_algorithm, "ecdsa_p384");

  // A failing submission is logged and the next candidate still goes.
  env_.Server().Stop();
  ManifestEntry entry = Entry("b.test");
  entry.IsExpiringSoon = true;
  Issue({entry}, {requested});
  EXPECT_TRUE(log_.Contains("ERROR: issue: failed for new.test: connection refused")) << log_.Joined();
  EXPECT_TRUE(log_.Contains("ERROR: issue: failed for b.test: connection refused")) << log_.Joined();
}

TEST_F(CertificateIssuerTest, CatalogueDetailOfOneCertificate) {
  Testing::TestGrantedCertificate row;
  row.primary_dns_name = "*.wild.test";
  row.key_source = "client_supplied";
  row.key_custody = "tpm_required";
  row.dns_names = {"*.wild.test", "wild.test"};
  env_.Routes().Grant(row);
  // The wildcard name is looked up as given, and both granted DNS names come back.
  auto found = CertificateManifestClient::FetchCertificateDetailAsync(*client_, config_.ServerUrl, "*.wild.test", {});
  ASSERT_TRUE(found.Ok);
  EXPECT_EQ(found.StatusCode, 200);
  EXPECT_EQ(found.Detail->DNSNames, (std::vector<std::string>{"*.wild.test", "wild.test"}));
  EXPECT_EQ(found.Detail->KeySource, "client_supplied");
  // The custody string "tpm_required" is parsed into the matching enum value.
  EXPECT_EQ(found.Detail->KeyCustody, Shared::Keys::CertificateKeyCustodyKind::TpmRequired);
  // A name with no grant gives Ok false with the server's 404.
  auto missing = CertificateManifestClient::FetchCertificateDetailAsync(*client_, config_.ServerUrl, "none.test", {});
  EXPECT_FALSE(missing.Ok);
  EXPECT_EQ(missing.StatusCode, 404);
}

}  // namespace
}  // namespace Varnel::Agent::Sync
