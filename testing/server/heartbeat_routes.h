// The test server's heartbeat and credential routes:
// POST "/clients/me/status", "/clients/me/credentials/renew" and
// "/clients/me/credentials/rotate" (all mutual TLS, signed POSTs).
//
// The heartbeat answers from a programmable list: each beat takes the next
// queued answer, and once the queue is empty the default answer
// ({"enabled_services":[]} unless set). Renewal and rotation sign the
// agent's CSR with the server's identity CA for the client id of the
// presented certificate and answer camelCase ("clientId",
// "clientCertificatePem", "caChainPem", "publicKeyFingerprintSha256");
// renewal requires the CSR to carry the presented certificate's key, rotation
// requires the fingerprint to match the CSR's key. Every exchange is recorded
// with the client certificate the request presented.
//
// Ownership and threads: the test owns this object and keeps it alive while
// the server may call the routes (a late request is answered 503). Every
// method is thread-safe; handlers run on server threads.
#ifndef VARNEL_TESTING_SERVER_HEARTBEAT_ROUTES_H_
#define VARNEL_TESTING_SERVER_HEARTBEAT_ROUTES_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/server/test_server.h"

namespace Varnel::Testing {

// One heartbeat as the server received it.
struct TestHeartbeat {
  std::string body;
  std::string client_certificate_pem;  // what the request presented
  bool signature_verified = false;
  int status = 0;  // what the route answered
};

// One renewal or rotation.
struct TestCredentialExchange {
  std::string route;  // "renew" or "rotate"
  std::string body;
  std::string csr_pem;
  std::string custody_profile;                // rotation only
  std::string public_key_fingerprint_sha256;  // rotation only
  std::string client_certificate_pem;         // what the request presented
  std::string issued_certificate_pem;         // empty when the route refused
  int status = 0;
};

// How the credential routes shape a successful answer.
struct TestCredentialAnswer {
  bool include_client_id = true;
  bool include_fingerprint = true;
  // Lifetime of issued certificates.
  std::chrono::hours lifetime{24 * 30};
};

class TestHeartbeatRoutes {
 public:
  static constexpr std::string_view kStatusRoute = "/clients/me/status";
  static constexpr std::string_view kRenewRoute = "/clients/me/credentials/renew";
  static constexpr std::string_view kRotateRoute = "/clients/me/credentials/rotate";

  explicit TestHeartbeatRoutes(TestServer& server);
  ~TestHeartbeatRoutes();
  TestHeartbeatRoutes(const TestHeartbeatRoutes&) = delete;
  TestHeartbeatRoutes& operator=(const TestHeartbeatRoutes&) = delete;

  // --- Heartbeat ------------------------------------------------------------
  void QueueAnswer(TestResponse answer);
  // Queues 200 with {"enabled_services":[...]} of these words.
  void QueueServices(const std::vector<std::string>& services);
  void SetDefaultAnswer(TestResponse answer);
  std::vector<TestHeartbeat> Heartbeats() const;

  // --- Credentials ------------------------------------------------------------
  void SetCredentialAnswer(TestCredentialAnswer answer);
  // Every later renewal / rotation gets this answer until cleared (nullopt).
  void OverrideRenewAnswer(std::optional<TestResponse> answer);
  void OverrideRotateAnswer(std::optional<TestResponse> answer);
  std::vector<TestCredentialExchange> CredentialExchanges() const;

  // Shared with the route handlers (internal).
  struct State;

 private:
  TestServer& server_;
  std::shared_ptr<State> state_;
};

}  // namespace Varnel::Testing

#endif  // VARNEL_TESTING_SERVER_HEARTBEAT_ROUTES_H_
