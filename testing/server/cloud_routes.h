// The test server's cloud-host routes: GET "/clients/me/cloud", POST
// "/clients/me/cloud/provision-claim" and "/clients/me/cloud/provision-report"
// (mutual TLS; the POSTs signed).
//
// By default they behave like a server with one cloud host: SetProvisioning
// puts the host into "provisioning" with a task and a playbook, the claim
// answers that playbook, and a report for that host and task that is
// answered 2xx moves the host to "ready" (outcome "completed") or "failed".
// A report for another host or task is answered 409. Before SetProvisioning
// the status says cloud features are off and a claim is answered 409.
//
// Each route can be overridden per test: a fixed status answer, or queued
// answers for the next claims and reports (a queued report answer that is not
// 2xx leaves the host in "provisioning", as a lost report does). Every claim
// and report is recorded with its signature check.
//
// Ownership and threads: the test owns this object and keeps it alive while
// the server may call the routes (a late request is answered 503). Every
// method is thread-safe; handlers run on server threads.
#ifndef VARNEL_TESTING_SERVER_CLOUD_ROUTES_H_
#define VARNEL_TESTING_SERVER_CLOUD_ROUTES_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/server/test_server.h"

namespace Varnel::Testing {

// One claim or report as the server received it.
struct TestCloudExchange {
  std::string body;
  std::optional<std::string> content_type;
  bool signature_verified = false;
  int status = 0;  // what the route answered
};

// One step of the programmed playbook: label and script.
using TestProvisionStep = std::pair<std::string, std::string>;

class TestCloudRoutes {
 public:
  static constexpr std::string_view kCloudRoute = "/clients/me/cloud";
  static constexpr std::string_view kClaimRoute = "/clients/me/cloud/provision-claim";
  static constexpr std::string_view kReportRoute = "/clients/me/cloud/provision-report";

  explicit TestCloudRoutes(TestServer& server);
  ~TestCloudRoutes();
  TestCloudRoutes(const TestCloudRoutes&) = delete;
  TestCloudRoutes& operator=(const TestCloudRoutes&) = delete;

  // The host waits for provisioning with this task and playbook.
  void SetProvisioning(std::string id_host, std::string id_task, std::string playbook_id,
                       std::vector<TestProvisionStep> steps);
  // "not_provisioned", "provisioning", "ready" or "failed" as the status
  // route reports it (after SetProvisioning).
  std::string ProvisionStatus() const;

  // Every status request gets this answer while set.
  void OverrideStatusAnswer(std::optional<TestResponse> answer);
  // The next claim / report gets this answer instead of the programmed one.
  void QueueClaimAnswer(TestResponse answer);
  void QueueReportAnswer(TestResponse answer);

  int StatusRequestCount() const;
  std::vector<TestCloudExchange> Claims() const;
  std::vector<TestCloudExchange> Reports() const;

  // Shared with the route handlers (internal).
  struct State;

 private:
  TestServer& server_;
  std::shared_ptr<State> state_;
};

}  // namespace Varnel::Testing

#endif  // VARNEL_TESTING_SERVER_CLOUD_ROUTES_H_
