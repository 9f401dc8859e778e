// The missing-key pass of the sync cycle against the loopback test server:
// a server-generated key is fetched again when the download loop could not
// bring it, a key the server no longer has (or one that is not the deployed
// certificate's) leads to a new issuance, and a server that cannot be
// reached during the pass ends the cycle like the downloads do.
#include "agent/sync/certificate_key_lifecycle.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/sync/certificate_sync_cycle.h"
#include "agent/sync/testing/sync_test_environment.h"
#include "gtest/gtest.h"
#include "shared/diagnostics/errors.h"
#include "testing/support/log_capture.h"
#include "testing/support/test_pki.h"

namespace Varnel::Agent::Sync {
namespace {

namespace fs = std::filesystem;
using Testing::TestGrantedCertificate;

// A script entry is used up by one private-key download; kNone lets that download reach the real
// server, so it skips a download without failing it.
enum class Fault { kNone, kHttpFailure, kUnreachable };

// Wraps the cycle's real client: successive private-key downloads meet the
// faults in `script` (then none); with `foreign_issue_failure` set, an
// issuance request fails with an exception that is not one of the agent's.
class ScriptedClient final : public Shared::Http::IHttpClient {
 public:
  // Holds pointers to the fixture's members, not copies, so a test that sets `script_` or
  // `foreign_issue_failure_` after the cycle was built still steers every client the wrapped
  // factory makes.
  ScriptedClient(std::unique_ptr<Shared::Http::IHttpClient> inner, std::vector<Fault>* script,
                 const bool* foreign_issue_failure)
      : inner_(std::move(inner)), script_(script), foreign_issue_failure_(foreign_issue_failure) {}
  Shared::Http::HttpResponse Send(const Shared::Http::HttpRequest& request, std::stop_token stop) override {
    // Checked before the script and regardless of it, so an issuance request fails even when no
    // download faults are scripted; the text "internal-detail" is what the foreign-exception test
    // makes sure never reaches the log.
    if (*foreign_issue_failure_ && request.method == "POST" && request.url.ends_with("/certificates/requests")) {
      throw std::runtime_error("internal-detail");
    }
    // Only URLs carrying "type=privkey" take a script entry; other artifact downloads, and any
    // download once the script is empty, pass straight through.
    if (request.url.find("type=privkey") != std::string::npos && !script_->empty()) {
      Fault fault = script_->front();
      script_->erase(script_->begin());
      // With no inner error this is an ordinary failed request; kUnreachable adds a SocketError
      // inner error, the shape the manifest fetch in this document also treats as an unreachable
      // server.
      if (fault == Fault::kHttpFailure) throw Shared::Diagnostics::HttpRequestError("The answer was cut short.");
      if (fault == Fault::kUnreachable) {
        throw Shared::Diagnostics::HttpRequestError(
            "Connection refused", std::nullopt,
            std::make_shared<Shared::Diagnostics::SocketError>(Shared::Diagnostics::SocketErrorKind::kConnectionRefused,
                                                               "Connection refused"));
      }
    }
    return inner_->Send(request, stop);
  }

 private:
  std::unique_ptr<Shared::Http::IHttpClient> inner_;
  std::vector<Fault>* script_;
  const bool* foreign_issue_failure_;
};

class MissingKeyPassTest : public ::testing::Test {
 protected:
  // Grants one row, adds a global post-hook, and runs a first full sync with an empty script, so
  // the certificate and its key are deployed. The key is then deleted and the log cleared, so each
  // test starts from a certificate without its private key and asserts only on its own Run.
  MissingKeyPassTest() {
    env_.Routes().Grant(Row());
    env_.WriteConf("PostHookScript \"echo global\"\n");
    host_ = env_.MakeHost();
    auto real = host_.create_client;
    // Captures `this`: `cycle_` is declared last, so it is destroyed first and never outlives the
    // script and flag it points at.
    host_.create_client = [real, this](const Shared::Configuration::ClientConfig& config, std::string_view id) {
      return std::make_unique<ScriptedClient>(real(config, id), &script_, &foreign_issue_failure_);
    };
    cycle_ = std::make_unique<CertificateSyncCycle>(env_.ConfPath().string(), log_.Logger(), host_);
    EXPECT_TRUE(cycle_->SyncAllCertificatesAsync({}).Success) << log_.Joined();
    fs::remove(Key());
    log_.Clear();
  }

  static TestGrantedCertificate Row() {
    TestGrantedCertificate row;
    row.primary_dns_name = "a.example.test";
    return row;
  }
  fs::path Key() const { return env_.DeployDir("a.example.test") / "privkey.pem"; }
  SyncResult Run() { return cycle_->SyncAllCertificatesAsync({}); }

  SyncTestEnvironment env_;
  Testing::LogCapture log_;
  CertificateSyncHost host_;
  std::vector<Fault> script_;
  bool foreign_issue_failure_ = false;
  std::unique_ptr<CertificateSyncCycle> cycle_;
};

// The single fault hits the download loop's private-key request; the missing-key pass's request
// finds the script empty and succeeds. The key on disk must match the server's material, and no
// issuance is made.
TEST_F(MissingKeyPassTest, AKeyTheDownloadsMissedIsFetchedAgain) {
  script_ = {Fault::kHttpFailure};  // the download loop's request
  SyncResult result = Run();
  EXPECT_FALSE(result.Success);  // the loop's failure still counts
  EXPECT_TRUE(log_.Contains("sync: a.example.test re-downloading server-managed private key from varnel"))
      << log_.Joined();
  EXPECT_TRUE(log_.Contains("sync: a.example.test recovered server-managed private key from varnel"));
  EXPECT_TRUE(log_.Contains("sync: a.example.test private key: server-generated PEM at "));
  EXPECT_EQ(Testing::ReadFile(Key()), env_.Routes().Material("a.example.test").privkey);
  EXPECT_TRUE(env_.Routes().IssueRequests().empty());
}

// Set after the fixture's first sync, so only this Run sees the 404. The pass sends one issuance
// request asking for a server-generated key, and the key file stays absent in this cycle.
TEST_F(MissingKeyPassTest, AKeyTheServerNoLongerHasIsIssuedAnew) {
  env_.Routes().SetArtifactStatus("a.example.test", "privkey", 404);
  Run();
  EXPECT_TRUE(log_.Contains(
      "issue: a.example.test synced certificate has no usable local private key; submitting issuance request"))
      << log_.Joined();
  ASSERT_EQ(env_.Routes().IssueRequests().size(), 1u);
  EXPECT_TRUE(env_.Routes().IssueRequests()[0].generate_key_on_server);
  EXPECT_FALSE(fs::exists(Key()));
}

// The issuance POST throws a plain std::runtime_error; the log must carry only the generic
// "network request failed" text, never the exception's own message.
TEST_F(MissingKeyPassTest, AFailedIssuanceNeverShowsAForeignExceptionsText) {
  env_.Routes().SetArtifactStatus("a.example.test", "privkey", 404);
  foreign_issue_failure_ = true;
  Run();
  EXPECT_TRUE(log_.Contains("ERROR: issue: failed for a.example.test: network request failed")) << log_.Joined();
  EXPECT_FALSE(log_.Contains("internal-detail")) << log_.Joined();
}

// The server answers with a valid PEM key from another CSR; it is rejected as not matching the
// deployed certificate, not written, and a new issuance is requested instead.
TEST_F(MissingKeyPassTest, AKeyThatIsNotTheCertificatesIsNeverWritten) {
  Testing::TestCsr other = Testing::MakeTestCsr("other");
  env_.Routes().SetArtifactResponse("a.example.test", "privkey",
                                    Testing::TestResponse::Text(200, other.private_key_pem, "application/x-pem-file"));
  Run();
  EXPECT_TRUE(log_.Contains("sync: a.example.test private key from varnel does not match the deployed certificate"))
      << log_.Joined();
  EXPECT_FALSE(fs::exists(Key()));
  EXPECT_EQ(env_.Routes().IssueRequests().size(), 1u);
}

// The first fault fails the download loop's request and the second makes the pass's retry
// unreachable. The cycle then ends with a quick retry and the unreachable message, before the
// global post-hook runs and before any issuance.
TEST_F(MissingKeyPassTest, AnUnreachableServerEndsTheCycleForAQuickRetry) {
  script_ = {Fault::kHttpFailure, Fault::kUnreachable};
  SyncResult result = Run();
  EXPECT_FALSE(result.Success);
  EXPECT_TRUE(result.ShouldRetryQuickly);
  EXPECT_EQ(result.RetryMessage, CertificateSyncCycle::kUnreachable);
  EXPECT_TRUE(log_.Contains("ERROR: sync: varnel unreachable while downloading a.example.test")) << log_.Joined();
  EXPECT_FALSE(log_.Contains("post-hook"));
  EXPECT_TRUE(env_.Routes().IssueRequests().empty());
}

// The row is granted again with `allow_issue` false and its key answers 404; the pass leaves it
// entirely alone, with no re-download line and no issuance.
TEST_F(MissingKeyPassTest, ARowThatMayNotBeIssuedIsLeftAlone) {
  TestGrantedCertificate row = Row();
  row.allow_issue = false;
  env_.Routes().Grant(row);
  env_.Routes().SetArtifactStatus("a.example.test", "privkey", 404);
  Run();
  EXPECT_FALSE(log_.Contains("re-downloading")) << log_.Joined();
  EXPECT_TRUE(env_.Routes().IssueRequests().empty());
}

}  // namespace
}  // namespace Varnel::Agent::Sync
