/*
 * Each test drives the worker one cycle at a time against a local test server whose cloud routes
 * script the status, claim and report answers and record what arrives. Afterwards the test checks
 * four things: which steps ran (read from a run record file), the exact report bodies the server
 * received, the log lines, and whether an outcome was kept on disk. Every worker is built from a
 * test identity whose configuration points at that server. A manual sleeper stands in for time, so
 * only the loop test ever waits, and only as far as it advances the sleeper.
 */
#include "agent/provisioning/cloud_host_provision_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/configuration/agent_config_bootstrap.h"
#include "agent/http/agent_varnel_http_client.h"
#include "agent/identity/testing/agent_identity_test_identity.h"
#include "shared/diagnostics/errors.h"
#include "shared/hosting/testing/manual_worker_sleeper.h"
#include "testing/server/cloud_routes.h"
#include "testing/server/test_server.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Provisioning {
namespace {

namespace fs = std::filesystem;
using Testing::TestResponse;
using ::testing::ElementsAre;

// Fixed GUIDs for the host and the task the status names; kOtherTask differs from kTask so a
// report shows whether the claim's ids or the status's ids were used.
constexpr const char* kHost = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
constexpr const char* kTask = "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d";
constexpr const char* kOtherTask = "6fa459ea-ee8a-3ca4-894e-db77e160355e";

// The exact report JSON the server is expected to receive, compared as a string, so the field
// order here must match the worker's. `error_json` is raw JSON: "null" or a quoted string. For
// example, ReportBody(kTask, "completed", "null") gives
// {"id_host":"3f25…","id_task":"9b1d…","outcome":"completed","error":null}.
std::string ReportBody(std::string_view id_task, std::string_view outcome, std::string_view error_json) {
  return std::string(R"({"id_host":")") + kHost + R"(","id_task":")" + std::string(id_task) + R"(","outcome":")" +
         std::string(outcome) + R"(","error":)" + std::string(error_json) + "}";
}

// Sends through the real client and asks the agent to stop once the claim
// has been answered, as a SIGTERM during a playbook does.
class StopAfterClaimClient final : public Shared::Http::IHttpClient {
 public:
  // The stop source is a copy that shares its stop state with the fixture's stop_, so request_stop
  // here stops the very token the test passed to RunOnceAsync.
  StopAfterClaimClient(std::unique_ptr<Shared::Http::IHttpClient> inner, std::stop_source stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}
  Shared::Http::HttpResponse Send(const Shared::Http::HttpRequest& request, std::stop_token stop) override {
    // The claim is sent and answered before the stop is requested, so the claim succeeds and the
    // stop lands between the claim and the steps; the test then expects CanceledError with no
    // report reaching the server.
    Shared::Http::HttpResponse response = inner_->Send(request, stop);
    if (request.url.ends_with("/provision-claim")) stop_.request_stop();
    return response;
  }

 private:
  std::unique_ptr<Shared::Http::IHttpClient> inner_;
  std::stop_source stop_;
};

class CloudHostProvisionWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp's os-release carries ID and VERSION_CODENAME, the two values the first test expects in
    // the claim body; the extra NAME and ID_LIKE lines are not sent.
    identity_ = Identity::MakeTestAgentIdentity(temp_.Path(), server_);
    Testing::WriteFile(temp_ / "os-release", "NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\nVERSION_CODENAME=noble\n");
  }

  // With no factory, create_client is left empty; a test passes a factory to wrap or replace the
  // HTTP client. The delay goes through the manual sleeper, so a started loop waits until the test
  // advances it.
  std::unique_ptr<CloudHostProvisionWorker> MakeWorker(CloudHostClientFactory factory = nullptr) {
    CloudHostProvisionHost host;
    host.validator = std::make_shared<Configuration::AgentConfigBootstrap>(identity_->Host());
    host.key_host = identity_->Host().key_host;
    host.create_client = std::move(factory);
    host.os_release_path = temp_ / "os-release";
    host.delay = Shared::Hosting::WorkerThreadDelay(sleeper_);
    return std::make_unique<CloudHostProvisionWorker>(log_.Logger(), identity_->config_path.string(), std::move(host));
  }

  // A step that notes its name in the run record, then exits with `code`.
  std::string Step(std::string_view name, int code = 0, std::string_view extra = "") const {
    // The record is written before `extra` runs, so a failing step is still listed. For example,
    // Step("two", 7, "echo ignored; ") gives "echo two >> '<temp>/ran'; echo ignored; exit 7".
    return "echo " + std::string(name) + " >> '" + (temp_ / "ran").string() + "'; " + std::string(extra) + "exit " +
           std::to_string(code);
  }
  // The record file only appears once a step echoes into it, so "no step ran" reads as an empty
  // string.
  std::string Ran() const { return fs::exists(temp_ / "ran") ? Testing::ReadFile(temp_ / "ran") : std::string(); }
  // Where the outcome store keeps the unreported outcome for this test identity's layout.
  fs::path KeptOutcome() const { return temp_ / "state" / "cloud-host-provision-outcome.json"; }

  // Bodies in the order the server received them; later tests slice or take back() because reports
  // pile up across the cases of one test.
  std::vector<std::string> ReportBodies() const {
    std::vector<std::string> bodies;
    for (const auto& report : routes_.Reports()) bodies.push_back(report.body);
    return bodies;
  }

  // Declaration order is construction order: routes_ is built from server_, and SetUp needs temp_
  // and server_ already built.
  Testing::TempDir temp_;
  Testing::TestServer server_;
  Testing::TestCloudRoutes routes_{server_};
  std::unique_ptr<Identity::TestAgentIdentity> identity_;
  Testing::LogCapture log_;
  std::shared_ptr<Shared::Hosting::ManualWorkerSleeper> sleeper_ = std::make_shared<Shared::Hosting::ManualWorkerSleeper>();
  std::stop_source stop_;
};

// The second step exits 7 after writing "ignored" to stdout and "  disk full  " to stderr. The
// report carries the trimmed stderr text, not stdout, and the third step never runs.
TEST_F(CloudHostProvisionWorkerTest, ThreeStepsWithTheSecondFailingReportItsErrorAndNeverRunTheThird) {
  routes_.SetProvisioning(kHost, kTask, "ubuntu-base",
                          {{"one", Step("one")},
                           {"two", Step("two", 7, "echo ignored; echo '  disk full  ' >&2; ")},
                           {"three", Step("three")}});
  MakeWorker()->RunOnceAsync(stop_.get_token());

  EXPECT_EQ(Ran(), "one\ntwo\n");
  EXPECT_THAT(ReportBodies(), ElementsAre(ReportBody(kTask, "failed", R"("Step 'two' failed (exit 7). disk full")")));
  // A failed playbook logs only its start line; "completed" appears only on success.
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"Cloud Host provisioning with playbook ubuntu-base (3 steps)"});
  // The route marks the host failed once it accepts the failed report, and the kept outcome is
  // then gone.
  EXPECT_EQ(routes_.ProvisionStatus(), "failed");
  EXPECT_FALSE(fs::exists(KeptOutcome()));

  // The claim carries the host's os-release values; both POSTs are signed
  // and sent as plain "application/json".
  const auto claims = routes_.Claims();
  ASSERT_EQ(claims.size(), 1u);
  // The claim body is built from the os-release values written in SetUp.
  EXPECT_EQ(claims[0].body, R"({"os_id":"ubuntu","os_version_codename":"noble"})");
  EXPECT_TRUE(claims[0].signature_verified);
  EXPECT_EQ(claims[0].content_type, "application/json");
  EXPECT_TRUE(routes_.Reports()[0].signature_verified);
  EXPECT_EQ(routes_.Reports()[0].content_type, "application/json");
}

TEST_F(CloudHostProvisionWorkerTest, AllStepsSucceedingReportCompletedWithANullError) {
  // Without an os-release file the cycle still claims, sending both values as empty strings.
  fs::remove(temp_ / "os-release");
  routes_.SetProvisioning(kHost, kTask, "ubuntu-base", {{"one", Step("one")}, {"two", Step("two")}});
  auto worker = MakeWorker();
  worker->RunOnceAsync(stop_.get_token());

  EXPECT_EQ(Ran(), "one\ntwo\n");
  EXPECT_THAT(ReportBodies(), ElementsAre(ReportBody(kTask, "completed", "null")));
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"Cloud Host provisioning with playbook ubuntu-base (2 steps)",
                                                    "Cloud Host provisioning completed"}));
  EXPECT_EQ(routes_.Claims()[0].body, R"({"os_id":"","os_version_codename":""})");
  EXPECT_EQ(routes_.ProvisionStatus(), "ready");

  // The host is ready: later cycles only ask for the status.
  worker->RunOnceAsync(stop_.get_token());
  EXPECT_EQ(routes_.Claims().size(), 1u);
  EXPECT_EQ(routes_.StatusRequestCount(), 2);
  EXPECT_EQ(Ran(), "one\ntwo\n");
}

TEST_F(CloudHostProvisionWorkerTest, AClaimWithoutStepsIsReportedAsFailedWithoutRunningAnything) {
  // The claim answers name kOtherTask, so the report must use the claim's ids, except in the
  // "null" case, where the status's kTask is used.
  const std::string ids = std::string(R"("id_host":")") + kHost + R"(","id_task":")" + kOtherTask + "\"";
  struct Case {
    std::string claim;
    std::vector<std::string> reports;
  };
  const std::string no_steps = R"("Provision claim returned no steps.")";
  // A missing "steps", an empty list and a null list all end in kNoStepsError, and none of them
  // runs a step.
  const std::vector<Case> cases{
      {"{" + ids + "}", {ReportBody(kOtherTask, "failed", no_steps)}},
      {"{" + ids + R"(,"playbook_id":"p","steps":[]})", {ReportBody(kOtherTask, "failed", no_steps)}},
      {"{" + ids + R"(,"steps":null})", {ReportBody(kOtherTask, "failed", no_steps)}},
      // No answer at all: the status's ids are used.
      {"null", {ReportBody(kTask, "failed", no_steps)}},
  };
  for (const auto& c : cases) {
    routes_.SetProvisioning(kHost, kTask, "p", {{"one", Step("one")}});
    routes_.QueueClaimAnswer(TestResponse::Json(200, c.claim));
    routes_.QueueReportAnswer(TestResponse::Empty(200));
    // Reports received before this case, so only the reports this case adds are compared.
    const std::size_t before = routes_.Reports().size();
    MakeWorker()->RunOnceAsync(stop_.get_token());
    const auto bodies = ReportBodies();
    EXPECT_EQ(std::vector<std::string>(bodies.begin() + static_cast<std::ptrdiff_t>(before), bodies.end()), c.reports)
        << c.claim;
  }
  // A null claim while the status names no host: nothing can be reported.
  routes_.OverrideStatusAnswer(TestResponse::Json(200, R"({"enabled":true,"provision_status":"provisioning"})"));
  routes_.QueueClaimAnswer(TestResponse::Json(200, "null"));
  const std::size_t before = routes_.Reports().size();
  MakeWorker()->RunOnceAsync(stop_.get_token());
  EXPECT_EQ(routes_.Reports().size(), before);
  EXPECT_EQ(Ran(), "");
  EXPECT_FALSE(fs::exists(KeptOutcome()));
}

TEST_F(CloudHostProvisionWorkerTest, AClaimWithoutIdsRunsItsStepsAndReportsNothing) {
  // Missing or empty ids: nothing can be reported, and the log still says
  // how the playbook went.
  struct Case {
    std::string ids;
    std::string script;
    std::vector<std::string> lines;
  };
  // The empty GUID counts as a missing id, as a missing field does.
  const std::string empty = "00000000-0000-0000-0000-000000000000";
  const std::vector<Case> cases{
      {std::string(R"("id_task":")") + kTask + "\"", Step("one"),
       {"Cloud Host provisioning with playbook p (1 steps)", "Cloud Host provisioning completed"}},
      {std::string(R"("id_host":")") + kHost + R"(","id_task":")" + empty + "\"", Step("one"),
       {"Cloud Host provisioning with playbook p (1 steps)", "Cloud Host provisioning completed"}},
      {std::string(R"("id_host":")") + kHost + "\"", Step("one", 3),
       {"Cloud Host provisioning with playbook p (1 steps)"}},
  };
  for (const auto& c : cases) {
    fs::remove(temp_ / "ran");
    log_.Clear();
    // The route lists no steps of its own; the queued claim answer supplies the single step.
    routes_.SetProvisioning(kHost, kTask, "p", {});
    routes_.QueueClaimAnswer(TestResponse::Json(
        200, "{" + c.ids + R"(,"playbook_id":"p","steps":[{"label":"one","script":")" + c.script + R"("}]})"));
    // In every case the step runs, but no report goes out; the third case's exit 3 therefore logs
    // only the start line, with no failure report.
    MakeWorker()->RunOnceAsync(stop_.get_token());
    EXPECT_EQ(Ran(), "one\n") << c.ids;
    EXPECT_EQ(log_.Lines(), c.lines) << c.ids;
  }
  EXPECT_TRUE(routes_.Reports().empty());
  EXPECT_FALSE(fs::exists(KeptOutcome()));
}

TEST_F(CloudHostProvisionWorkerTest, ALostReportIsSentAgainWithoutRunningThePlaybookAgain) {
  routes_.SetProvisioning(kHost, kTask, "ubuntu-base", {{"one", Step("one")}, {"two", Step("two")}});
  // Only the first report is refused with 500; the resend in the next cycle gets the route's
  // normal answer and the host becomes ready.
  routes_.QueueReportAnswer(TestResponse::Error(500, "The database is down."));
  auto worker = MakeWorker();
  worker->RunOnceAsync(stop_.get_token());

  // A refused report is a failure, not a completed provisioning.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"Cloud Host provisioning with playbook ubuntu-base (2 steps)",
                                                    "WARN: Cloud Host provision report failed (HTTP 500)"}));
  EXPECT_EQ(routes_.ProvisionStatus(), "provisioning");
  ASSERT_TRUE(fs::exists(KeptOutcome()));
  // The kept file holds exactly the report body that was refused.
  EXPECT_EQ(Testing::ReadFile(KeptOutcome()), ReportBody(kTask, "completed", "null"));
  // The kept outcome is private to its owner: the file is 0600 and its directory 0700.
  struct stat file_stat {};
  ASSERT_EQ(::stat(KeptOutcome().c_str(), &file_stat), 0);
  EXPECT_EQ(file_stat.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(KeptOutcome().parent_path().c_str(), &file_stat), 0);
  EXPECT_EQ(file_stat.st_mode & 0777, 0700u);

  // The server still waits for this task: the kept report goes out again,
  // the steps do not run again.
  log_.Clear();
  // The status still names the same host and task, so the kept report is sent again; the claim
  // count stays 1 and the run record does not grow.
  worker->RunOnceAsync(stop_.get_token());
  EXPECT_EQ(Ran(), "one\ntwo\n");
  EXPECT_EQ(routes_.Claims().size(), 1u);
  EXPECT_THAT(ReportBodies(), ElementsAre(ReportBody(kTask, "completed", "null"), ReportBody(kTask, "completed", "null")));
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              std::string("Cloud Host provision report for task ") + kTask + " is sent again",
                              "Cloud Host provisioning completed"}));
  EXPECT_EQ(routes_.ProvisionStatus(), "ready");
  EXPECT_FALSE(fs::exists(KeptOutcome()));

  // A third cycle finds the host ready, so no claim and no report are sent.
  worker->RunOnceAsync(stop_.get_token());
  EXPECT_EQ(routes_.Reports().size(), 2u);
  EXPECT_EQ(routes_.Claims().size(), 1u);
}

// The factory wraps the real mutual-TLS client, so the stop arrives right after the claim, as it
// would in a running agent.
TEST_F(CloudHostProvisionWorkerTest, AStopDuringThePlaybookLetsEveryStepRunAndKeepsTheOutcomeForTheNextStart) {
  routes_.SetProvisioning(kHost, kTask, "p", {{"one", Step("one")}, {"two", Step("two", 1)}, {"three", Step("three")}});
  const auto key_host = identity_->Host().key_host;
  auto worker = MakeWorker([&](const Shared::Configuration::ClientConfig& config, const std::string& agent_id,
                               const std::string& server_url) -> std::unique_ptr<Shared::Http::IHttpClient> {
    return std::make_unique<StopAfterClaimClient>(
        Http::AgentVarnelHttpClient::CreateForMutualTls(config, agent_id, server_url, std::nullopt, key_host), stop_);
  });
  EXPECT_THROW(worker->RunOnceAsync(stop_.get_token()), Shared::Diagnostics::CanceledError);
  // Step two's exit 1 ends the playbook, not the stop; step three never runs.
  EXPECT_EQ(Ran(), "one\ntwo\n");  // the steps ignore the stop; the failed one still ends the playbook
  EXPECT_TRUE(routes_.Reports().empty());
  // The outcome is written before the canceled report, so it survives for a restart.
  ASSERT_TRUE(fs::exists(KeptOutcome()));

  // After a restart the kept outcome is reported; nothing runs again.
  std::stop_source restarted;
  // A new worker with a fresh stop source and the default client stands in for a restarted agent;
  // it finds the outcome on disk only.
  MakeWorker()->RunOnceAsync(restarted.get_token());
  EXPECT_EQ(Ran(), "one\ntwo\n");
  // The step's output went to the record file, so stdout and stderr are empty, the detail is empty
  // and the trailing space is trimmed after "(exit 1).".
  EXPECT_THAT(ReportBodies(), ElementsAre(ReportBody(kTask, "failed", R"("Step 'two' failed (exit 1).")")));
  EXPECT_EQ(routes_.ProvisionStatus(), "failed");
  EXPECT_FALSE(fs::exists(KeptOutcome()));
}

TEST_F(CloudHostProvisionWorkerTest, AKeptOutcomeThatNoLongerMatchesIsDroppedAndTheCurrentTaskClaimed) {
  struct Case {
    std::string kept;  // written as the kept outcome
    std::string line;  // the warning it gives, if any
  };
  // A kept outcome for another task is dropped silently. Truncated JSON and an unknown outcome
  // value are unreadable, so they are warned about and discarded. In every case the current task
  // is then claimed and run.
  const std::vector<Case> cases{
      {ReportBody(kOtherTask, "completed", "null"), ""},
      {"{\"id_host\":", "WARN: Cloud Host provision: the kept outcome is unreadable and was discarded"},
      {ReportBody(kTask, "unknown", "null"), "WARN: Cloud Host provision: the kept outcome is unreadable and was discarded"},
  };
  for (const auto& c : cases) {
    routes_.SetProvisioning(kHost, kTask, "p", {{"one", Step("one")}});
    Testing::WriteFile(KeptOutcome(), c.kept);
    log_.Clear();
    fs::remove(temp_ / "ran");
    MakeWorker()->RunOnceAsync(stop_.get_token());
    EXPECT_EQ(Ran(), "one\n") << c.kept;
    EXPECT_EQ(ReportBodies().back(), ReportBody(kTask, "completed", "null"));
    EXPECT_EQ(log_.Contains("WARN:"), !c.line.empty()) << log_.Joined();
    if (!c.line.empty()) {
      EXPECT_EQ(log_.Lines().front(), c.line);
    }
    EXPECT_FALSE(fs::exists(KeptOutcome()));
  }

  // The server gave up on the task (or took the report after all): a kept
  // outcome is dropped without a request.
  Testing::WriteFile(KeptOutcome(), ReportBody(kTask, "completed", "null"));
  const std::size_t reports = routes_.Reports().size();
  MakeWorker()->RunOnceAsync(stop_.get_token());  // the host is "ready" now
  EXPECT_EQ(routes_.Reports().size(), reports);
  EXPECT_FALSE(fs::exists(KeptOutcome()));
}

TEST_F(CloudHostProvisionWorkerTest, StatusesWithNothingToDoClaimNothing) {
  // In none of these cases is a claim sent or a line logged. "Failed" in another case is accepted
  // without a warning, while "installing" in the next test is refused. enabled false means nothing
  // to do even while provisioning, and a null answer means nothing to do.
  const std::vector<std::string> answers{
      R"({"enabled":true,"provision_status":"ready","id_host":")" + std::string(kHost) + "\"}",
      R"({"enabled":true,"provision_status":"Failed"})",
      R"({"enabled":true,"provision_status":"not_provisioned"})",
      R"({"enabled":true})",
      R"({"enabled":false,"provision_status":"provisioning"})",
      "null",
  };
  for (const auto& answer : answers) {
    routes_.OverrideStatusAnswer(TestResponse::Json(200, answer));
    MakeWorker()->RunOnceAsync(stop_.get_token());
  }
  EXPECT_TRUE(routes_.Claims().empty());
  EXPECT_TRUE(log_.Lines().empty()) << log_.Joined();
  EXPECT_EQ(routes_.StatusRequestCount(), static_cast<int>(answers.size()));
}

TEST_F(CloudHostProvisionWorkerTest, BadAnswersGiveOneClearLineAndRunNothing) {
  const std::string ids = std::string(R"("id_host":")") + kHost + R"(","id_task":")" + kTask + "\"";
  const auto claim = [&](const std::string& steps) { return "{" + ids + R"(,"playbook_id":"p","steps":)" + steps + "}"; };
  struct Case {
    std::optional<TestResponse> status;
    std::optional<TestResponse> claim;
    std::string line;
    std::optional<std::string> report_error;  // a refusal is reported as failed
  };
  // Transport and parse failures give one warning and report nothing. Only a refusal from the step
  // checks is reported as failed, with the refusal text as its error.
  const std::vector<Case> cases{
      {TestResponse::Json(200, R"({"enabled":true,"provision_status":"installing"})"), std::nullopt,
       "WARN: Cloud Host status answer is not valid: provision_status must be not_provisioned, provisioning, ready, "
       "or failed.",
       std::nullopt},
      {TestResponse::Json(200, "<html>"), std::nullopt,
       "WARN: Cloud Host status answer is not valid: The cloud status answer is not valid JSON.", std::nullopt},
      {TestResponse::Error(503, "busy"), std::nullopt, "WARN: Cloud Host status request failed (HTTP 503)",
       std::nullopt},
      {std::nullopt, TestResponse::Error(409, "taken"), "WARN: Cloud Host provision claim failed (HTTP 409)",
       std::nullopt},
      {std::nullopt, TestResponse::Json(200, "<html>"),
       "WARN: Cloud Host provision claim answer is not valid: The provision claim answer is not valid JSON.",
       std::nullopt},
      {std::nullopt, TestResponse::Json(200, claim(R"([{"label":"a","script":7}])")),
       "WARN: Cloud Host provision claim answer is not valid: script must be a string.", std::nullopt},
      {std::nullopt, TestResponse::Json(200, claim(R"({"label":"a"})")),
       "WARN: Cloud Host provision claim answer is not valid: steps must be a list.", std::nullopt},
      {std::nullopt,
       TestResponse::Json(200, claim(R"([{"label":"ok","script":"true"},{"label":"big","script":")" +
                                     std::string(200 * 1024, 'x') + "\"}]")),
       "WARN: Cloud Host provision claim refused: Step 'big' has a script longer than 131071 bytes.",
       "Step 'big' has a script longer than 131071 bytes."},
      {std::nullopt, TestResponse::Json(200, claim(R"([{"label":"nul","script":"true\u0000; rm -rf /tmp/x"}])")),
       "WARN: Cloud Host provision claim refused: Step 'nul' has a script with a NUL character.",
       "Step 'nul' has a script with a NUL character."},
      {std::nullopt,
       TestResponse::Json(200, claim(R"([{"label":")" + std::string(300, 'l') + R"(","script":"true"}])")),
       "WARN: Cloud Host provision claim refused: The label of step 1 is longer than 256 bytes.",
       "The label of step 1 is longer than 256 bytes."},
      {std::nullopt,
       TestResponse::Json(200, claim([] {
                            // 1001 steps, one over kMaxSteps; the last trailing comma becomes the
                            // closing bracket.
                            std::string many = "[";
                            for (int i = 0; i < 1001; ++i) many += R"({"label":"s","script":"true"},)";
                            many.back() = ']';
                            return many;
                          }())),
       "WARN: Cloud Host provision claim refused: Provision claim has 1001 steps; at most 1000 can run.",
       "Provision claim has 1001 steps; at most 1000 can run."},
  };
  for (const auto& c : cases) {
    routes_.SetProvisioning(kHost, kTask, "p", {{"one", Step("one")}});
    // Cases whose status is nullopt rely on the provisioning status set just above, so they reach
    // the claim.
    routes_.OverrideStatusAnswer(c.status);
    if (c.claim) routes_.QueueClaimAnswer(*c.claim);
    log_.Clear();
    const std::size_t reports = routes_.Reports().size();
    MakeWorker()->RunOnceAsync(stop_.get_token());
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{c.line});
    const auto bodies = ReportBodies();
    if (c.report_error) {
      ASSERT_EQ(bodies.size(), reports + 1) << c.line;
      EXPECT_EQ(bodies.back(), ReportBody(kTask, "failed", "\"" + *c.report_error + "\""));
    } else {
      EXPECT_EQ(bodies.size(), reports) << c.line;
    }
  }
  EXPECT_EQ(Ran(), "");
}

TEST_F(CloudHostProvisionWorkerTest, TheLoopWaitsFiveSecondsThenPollsEveryThirtyAndSurvivesFailedCycles) {
  // A factory that always throws makes every cycle fail, which shows the loop logs the failure and
  // keeps polling.
  auto worker = MakeWorker([](const Shared::Configuration::ClientConfig&, const std::string&,
                              const std::string&) -> std::unique_ptr<Shared::Http::IHttpClient> {
    throw Shared::Diagnostics::InvalidStateError("Agent identity key material is missing.");
  });
  std::stop_source host;
  worker->Start(host.get_token());
  // The first sleep request is the base worker's startup jitter; advancing by its whole range lets
  // the loop go on.
  ASSERT_TRUE(sleeper_->WaitForRequests(1));
  sleeper_->Advance(std::chrono::milliseconds(Shared::Hosting::DedicatedThreadWorker::kStartupJitterRangeMs));
  // Cycle 1 ends the 5-second start delay, and cycles 2 and 3 end 30-second polls; each sleep is
  // advanced only once the loop is waiting on it, and the count includes the jitter request.
  for (std::size_t cycle = 1; cycle <= 3; ++cycle) {
    ASSERT_TRUE(sleeper_->WaitForRequests(cycle + 1));
    ASSERT_TRUE(sleeper_->WaitForSleepers(1));
    sleeper_->Advance(cycle == 1 ? CloudHostProvisionWorker::kStartDelay : CloudHostProvisionWorker::kPollInterval);
  }
  // The fifth request is the wait after the third failed cycle; Stop lands there, so exactly three
  // cycles ran.
  ASSERT_TRUE(sleeper_->WaitForRequests(5));
  ASSERT_TRUE(sleeper_->WaitForSleepers(1));
  worker->Stop();
  EXPECT_FALSE(worker->IsRunning());

  // The jitter request is skipped; after it come the start delay and then one poll interval per
  // cycle.
  const auto requests = sleeper_->Requests();
  EXPECT_THAT(std::vector(requests.begin() + 1, requests.end()),
              ElementsAre(CloudHostProvisionWorker::kStartDelay, CloudHostProvisionWorker::kPollInterval,
                          CloudHostProvisionWorker::kPollInterval, CloudHostProvisionWorker::kPollInterval));
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"Cloud Host provision worker started (poll every 30s)",
                                                    "ERROR: Cloud Host provision cycle failed",
                                                    "ERROR: Cloud Host provision cycle failed",
                                                    "ERROR: Cloud Host provision cycle failed"}));
}

}  // namespace
}  // namespace Varnel::Agent::Provisioning
