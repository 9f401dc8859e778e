/*
 * Answers the three cloud-host routes from one shared State that the test's setters and the
 * server-thread handlers change under its mutex. The status route reads the host's fields. The
 * claim route hands out the playbook while the host is in "provisioning". A 2xx report moves
 * provision_status on, so a test typically calls SetProvisioning, lets the agent claim, then reads
 * ProvisionStatus. Queued answers are used first-in first-out before the programmed behaviour
 * applies, and each claim and report is recorded with the status actually sent.
 */
#include "testing/server/cloud_routes.h"

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "testing/server/json_members.h"

namespace Varnel::Testing {

// The owner holds this through a shared_ptr and each handler through a weak_ptr, so no handler
// keeps it alive on its own. Every field is read and written only with mutex held.
struct TestCloudRoutes::State {
  std::mutex mutex;
  // Cleared by the destructor. A handler that locked the State just before destruction still
  // answers 503 instead of acting on it.
  bool alive = true;
  bool enabled = false;
  std::string id_host;
  std::string id_task;
  std::string playbook_id;
  std::vector<TestProvisionStep> steps;
  std::string provision_status = "not_provisioned";
  std::optional<TestResponse> status_override;
  // The next claim or report uses and pops the front answer; when the deque is empty, the
  // programmed behaviour answers.
  std::deque<TestResponse> claim_answers;
  std::deque<TestResponse> report_answers;
  int status_requests = 0;
  std::vector<TestCloudExchange> claims;
  std::vector<TestCloudExchange> reports;
};

namespace {

TestCloudExchange Record(const TestRequest& request, int status) {
  return TestCloudExchange{request.body, request.Header("Content-Type"),
                           request.signature.has_value() && request.signature->verified, status};
}

// An empty id is sent as JSON null rather than as "".
nlohmann::json GuidOrNull(const std::string& id) { return id.empty() ? nlohmann::json(nullptr) : nlohmann::json(id); }

TestResponse AnswerStatus(TestCloudRoutes::State& state) {
  // Counted before the override check, so overridden answers are counted too.
  ++state.status_requests;
  if (state.status_override) return *state.status_override;
  // provision_status is null while cloud features are off, whatever is stored;
  // provision_playbook_id is always a string, possibly empty.
  nlohmann::json answer{{"enabled", state.enabled},
                        {"id_host", GuidOrNull(state.id_host)},
                        {"provision_status", state.enabled ? nlohmann::json(state.provision_status) : nullptr},
                        {"id_provisioning_task", GuidOrNull(state.id_task)},
                        {"provision_playbook_id", state.playbook_id}};
  return TestResponse::Json(200, answer.dump());
}

TestResponse AnswerClaim(TestCloudRoutes::State& state, const TestRequest& request) {
  TestResponse answer;
  // A queued answer wins even when the host is not provisioning. Claims never change
  // provision_status, so repeated claims each get the same playbook.
  if (!state.claim_answers.empty()) {
    answer = state.claim_answers.front();
    state.claim_answers.pop_front();
  } else if (!state.enabled || state.provision_status != "provisioning") {
    answer = TestResponse::Error(409, "The host is not waiting for provisioning.");
  } else {
    nlohmann::json steps = nlohmann::json::array();
    for (const auto& [label, script] : state.steps) steps.push_back({{"label", label}, {"script", script}});
    answer = TestResponse::Json(200, nlohmann::json{{"id_host", state.id_host},
                                                    {"id_task", state.id_task},
                                                    {"playbook_id", state.playbook_id},
                                                    {"steps", steps}}
                                         .dump());
  }
  // Records the status really sent, queued answers included.
  state.claims.push_back(Record(request, answer.status));
  return answer;
}

TestResponse AnswerReport(TestCloudRoutes::State& state, const TestRequest& request) {
  TestResponse answer;
  // Parsed without exceptions: malformed JSON gives a discarded value, which is not an object and
  // so fails the match below.
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (!state.report_answers.empty()) {
    answer = state.report_answers.front();
    state.report_answers.pop_front();
  } else if (!body.is_object() || StringMember(body, "id_host") != state.id_host ||
             StringMember(body, "id_task") != state.id_task || state.provision_status != "provisioning") {
    answer = TestResponse::Error(409, "No provisioning task of this host is waiting for that report.");
  } else {
    answer = TestResponse::Empty(204);
  }
  // This also applies to a queued 2xx answer whose body is an object, even if its host or task
  // differ. Example: outcome "completed" gives "ready" and any other outcome gives "failed". A
  // second report then gets 409, because the status is no longer "provisioning".
  if (answer.status >= 200 && answer.status <= 299 && body.is_object()) {
    state.provision_status = StringMember(body, "outcome") == "completed" ? "ready" : "failed";
  }
  state.reports.push_back(Record(request, answer.status));
  return answer;
}

}  // namespace

TestCloudRoutes::TestCloudRoutes(TestServer& server) : server_(server), state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  // Wraps a (State&, request) function into a handler. It locks the weak pointer (State gone:
  // 503), takes the mutex, checks alive (destructor already ran: 503), then answers under the
  // lock.
  const auto route = [weak](auto answer) {
    return [weak, answer](const TestRequest& request) {
      auto state = weak.lock();
      if (!state) return TestResponse::Error(503, "The cloud route is gone.");
      std::lock_guard lock(state->mutex);
      if (!state->alive) return TestResponse::Error(503, "The cloud route is gone.");
      return answer(*state, request);
    };
  };
  server_.AddRoute("GET", std::string(kCloudRoute),
                   route([](State& state, const TestRequest&) { return AnswerStatus(state); }));
  server_.AddRoute("POST", std::string(kClaimRoute), route(AnswerClaim));
  server_.AddRoute("POST", std::string(kReportRoute), route(AnswerReport));
}

TestCloudRoutes::~TestCloudRoutes() {
  // Taken under the mutex, so a handler that is already answering finishes before alive flips.
  std::lock_guard lock(state_->mutex);
  state_->alive = false;
}

void TestCloudRoutes::SetProvisioning(std::string id_host, std::string id_task, std::string playbook_id,
                                      std::vector<TestProvisionStep> steps) {
  std::lock_guard lock(state_->mutex);
  state_->enabled = true;
  state_->id_host = std::move(id_host);
  state_->id_task = std::move(id_task);
  state_->playbook_id = std::move(playbook_id);
  state_->steps = std::move(steps);
  // Also puts the host back into provisioning after a report moved it to ready or failed. Recorded
  // claims and reports, and any queued answers, are kept.
  state_->provision_status = "provisioning";
}

std::string TestCloudRoutes::ProvisionStatus() const {
  std::lock_guard lock(state_->mutex);
  return state_->provision_status;
}

void TestCloudRoutes::OverrideStatusAnswer(std::optional<TestResponse> answer) {
  std::lock_guard lock(state_->mutex);
  state_->status_override = std::move(answer);
}

void TestCloudRoutes::QueueClaimAnswer(TestResponse answer) {
  std::lock_guard lock(state_->mutex);
  state_->claim_answers.push_back(std::move(answer));
}

void TestCloudRoutes::QueueReportAnswer(TestResponse answer) {
  std::lock_guard lock(state_->mutex);
  state_->report_answers.push_back(std::move(answer));
}

int TestCloudRoutes::StatusRequestCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->status_requests;
}

std::vector<TestCloudExchange> TestCloudRoutes::Claims() const {
  std::lock_guard lock(state_->mutex);
  return state_->claims;
}

std::vector<TestCloudExchange> TestCloudRoutes::Reports() const {
  std::lock_guard lock(state_->mutex);
  return state_->reports;
}

}  // namespace Varnel::Testing
