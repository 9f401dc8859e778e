/*
 * Serves the three mesh routes from state shared between the test and the server's handler
 * threads. The constructor registers one lambda per route, and each lambda captures only a weak
 * pointer to the shared State. Every request is handled under the state mutex: it is recorded as a
 * TestMeshExchange, answered from the programmed plan or failure, and announced on the condition
 * variable that WaitForExchanges sleeps on. The routes stay registered on the server, so the weak
 * pointer and the alive flag are what turn requests arriving after destruction into 503 answers.
 */
#include "testing/server/tovrin_mesh_routes.h"

#include <algorithm>
#include <mutex>

namespace Varnel::Testing {

// Guarded by mutex; the mutex and condition variable are mutable so the const readers can lock and
// wait.
struct TestTovrinMeshRoutes::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool alive = true;
  // Until SetPlan is called, the plan is an empty entry list with the hash "empty".
  std::string plan_json = R"({"plan_hash":"empty","entries":[]})";
  std::string plan_hash = "empty";
  std::optional<TestResponse> plan_failure;
  std::optional<TestResponse> inventory_failure;
  std::optional<TestResponse> results_failure;
  std::vector<TestMeshExchange> exchanges;
};

namespace {

using StatePtr = std::shared_ptr<TestTovrinMeshRoutes::State>;

TestResponse Handle(const std::weak_ptr<TestTovrinMeshRoutes::State>& weak, std::string_view route,
                    const TestRequest& request) {
  StatePtr state = weak.lock();
  if (!state) return TestResponse::Error(503, "The mesh route is gone.");
  std::lock_guard lock(state->mutex);
  // alive covers handlers that locked the state before the destructor cleared it.
  if (!state->alive) return TestResponse::Error(503, "The mesh route is gone.");
  TestMeshExchange exchange;
  exchange.method = request.method;
  exchange.route = std::string(route);
  exchange.body = request.body;
  exchange.if_none_match = request.Header("If-None-Match");
  exchange.content_type = request.Header("Content-Type");
  exchange.signed_and_verified = request.signature.has_value() && request.signature->verified;
  TestResponse answer = TestResponse::Empty(204);
  if (route == TestTovrinMeshRoutes::kPlanRoute) {
    if (state->plan_failure) {
      answer = *state->plan_failure;
    } else if (exchange.if_none_match == "\"" + state->plan_hash + "\"") {
      answer = TestResponse::Empty(304);
    } else {
      answer = TestResponse::Json(200, state->plan_json);
    }
  } else if (route == TestTovrinMeshRoutes::kInventoryRoute) {
    if (state->inventory_failure) answer = *state->inventory_failure;
  } else if (state->results_failure) {
    answer = *state->results_failure;
  } else if (!exchange.signed_and_verified) {
    answer = TestResponse::Error(401, "Probe results must be signed.");
  }
  // Every exchange is recorded with its status, including 304s, programmed failures and 401s.
  exchange.status = answer.status;
  state->exchanges.push_back(std::move(exchange));
  state->changed.notify_all();
  return answer;
}

}  // namespace

TestTovrinMeshRoutes::TestTovrinMeshRoutes(TestServer& server) : server_(server), state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  server_.AddRoute("GET", std::string(kPlanRoute),
                   [weak](const TestRequest& request) { return Handle(weak, kPlanRoute, request); });
  server_.AddRoute("PUT", std::string(kInventoryRoute),
                   [weak](const TestRequest& request) { return Handle(weak, kInventoryRoute, request); });
  server_.AddRoute("POST", std::string(kResultsRoute),
                   [weak](const TestRequest& request) { return Handle(weak, kResultsRoute, request); });
}

TestTovrinMeshRoutes::~TestTovrinMeshRoutes() {
  std::lock_guard lock(state_->mutex);
  state_->alive = false;
}

void TestTovrinMeshRoutes::SetPlan(std::string plan_json, std::string plan_hash) {
  std::lock_guard lock(state_->mutex);
  state_->plan_json = std::move(plan_json);
  state_->plan_hash = std::move(plan_hash);
}

void TestTovrinMeshRoutes::FailPlan(std::optional<TestResponse> answer) {
  std::lock_guard lock(state_->mutex);
  state_->plan_failure = std::move(answer);
}

void TestTovrinMeshRoutes::FailInventory(std::optional<TestResponse> answer) {
  std::lock_guard lock(state_->mutex);
  state_->inventory_failure = std::move(answer);
}

void TestTovrinMeshRoutes::FailResults(std::optional<TestResponse> answer) {
  std::lock_guard lock(state_->mutex);
  state_->results_failure = std::move(answer);
}

std::vector<TestMeshExchange> TestTovrinMeshRoutes::Exchanges() const {
  std::lock_guard lock(state_->mutex);
  return state_->exchanges;
}

bool TestTovrinMeshRoutes::WaitForExchanges(std::string_view route, std::size_t count,
                                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate is checked under the lock before each wait. The call returns false only if fewer
  // than count exchanges of route exist when the timeout ends.
  return state_->changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(state_->exchanges.begin(), state_->exchanges.end(),
                                                  [&](const auto& e) { return e.route == route; })) >= count;
  });
}

}  // namespace Varnel::Testing
