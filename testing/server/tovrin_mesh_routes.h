// The test server's mesh routes (all mutual TLS):
// GET "/clients/me/tovrin/measurement-plan" answers the programmed plan
// with its "plan_hash" and 304 when If-None-Match names that hash (between
// double quotes); PUT "/clients/me/tovrin/network-inventory" and POST
// "/clients/me/tovrin/probe-results" (signed) record their bodies and
// answer 204. Each stage can be made to fail with any answer, and the
// results route refuses a POST whose signature did not verify.
//
// Ownership and threads: the test owns this object and keeps it alive while
// the server may call the routes (a late request is answered 503). Every
// method is thread-safe; handlers run on server threads.
#ifndef VARNEL_TESTING_SERVER_TOVRIN_MESH_ROUTES_H_
#define VARNEL_TESTING_SERVER_TOVRIN_MESH_ROUTES_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/server/test_server.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Testing {

// One mesh request as the server received it.
struct TestMeshExchange {
  std::string method;
  std::string route;  // the route under "/v1/api"
  std::string body;
  std::optional<std::string> if_none_match;
  std::optional<std::string> content_type;
  bool signed_and_verified = false;
  int status = 0;  // what the route answered
};

class TestTovrinMeshRoutes {
 public:
  static constexpr std::string_view kPlanRoute = "/clients/me/tovrin/measurement-plan";
  static constexpr std::string_view kInventoryRoute = "/clients/me/tovrin/network-inventory";
  static constexpr std::string_view kResultsRoute = "/clients/me/tovrin/probe-results";

  explicit TestTovrinMeshRoutes(TestServer& server);
  ~TestTovrinMeshRoutes();
  TestTovrinMeshRoutes(const TestTovrinMeshRoutes&) = delete;
  TestTovrinMeshRoutes& operator=(const TestTovrinMeshRoutes&) = delete;

  // The plan body; its "plan_hash" is what If-None-Match is compared with.
  void SetPlan(std::string plan_json, std::string plan_hash);
  // Every later request of that route gets this answer until cleared.
  void FailPlan(std::optional<TestResponse> answer);
  void FailInventory(std::optional<TestResponse> answer);
  void FailResults(std::optional<TestResponse> answer);

  std::vector<TestMeshExchange> Exchanges() const;
  // Waits until at least `count` exchanges of `route` were answered.
  bool WaitForExchanges(std::string_view route, std::size_t count,
                        std::chrono::milliseconds timeout = Scaled(std::chrono::seconds(20))) const;

  struct State;

 private:
  TestServer& server_;
  std::shared_ptr<State> state_;
};

}  // namespace Varnel::Testing

#endif  // VARNEL_TESTING_SERVER_TOVRIN_MESH_ROUTES_H_
