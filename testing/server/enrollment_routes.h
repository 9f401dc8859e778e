// The test server's enrollment route, POST "/clients/enroll".
//
// Installed on a TestServer (anonymous: the enrollment POST carries no client
// certificate). For a request with an accepted one-time token it checks the
// body (token, csr_pem, custody_profile, public_key_fingerprint_sha256 equal
// to the SHA-256 of the CSR's public key, node_fingerprint), signs the CSR
// with the server's agent identity CA and answers, camelCase, "clientId",
// "clientCertificatePem" and "caChainPem" (identity CA, then platform CA).
// A test may program a refusal (a JSON error, an empty body, a long HTML page,
// a server error) or a changed answer, and reads back what was enrolled.
//
// Ownership and threads: the test owns this object and keeps it alive as
// long as the server may call the route (the route holds shared state, so a
// late request after destruction is answered 503). Every method is
// thread-safe; the handler runs on server threads.
#ifndef VARNEL_TESTING_SERVER_ENROLLMENT_ROUTES_H_
#define VARNEL_TESTING_SERVER_ENROLLMENT_ROUTES_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/server/test_server.h"

namespace Varnel::Testing {

// One enrollment the route answered with a certificate.
struct TestEnrollment {
  std::string token;
  std::string csr_pem;
  std::string custody_profile;  // as sent; "null" when the JSON value was null
  std::string public_key_fingerprint_sha256;
  std::string node_fingerprint;
  std::string client_id;
  std::string certificate_pem;
};

// How the route shapes a successful answer.
struct TestEnrollmentAnswer {
  // Send "clientId" (the generated client id) in the answer.
  bool include_client_id = true;
  // Put the client-ID extension into the certificate.
  bool client_id_in_certificate = true;
  // Append this to both PEM texts (for example "\n\n\n").
  std::string pem_suffix;
  // Sign a request of another key in place of the agent's CSR, so that the
  // certificate does not belong to the agent's new key.
  bool certificate_for_other_key = false;
};

class TestEnrollmentRoutes {
 public:
  static constexpr std::string_view kRoute = "/clients/enroll";

  explicit TestEnrollmentRoutes(TestServer& server);
  ~TestEnrollmentRoutes();
  TestEnrollmentRoutes(const TestEnrollmentRoutes&) = delete;
  TestEnrollmentRoutes& operator=(const TestEnrollmentRoutes&) = delete;

  // Makes `token` acceptable once. Any other token gets 403 with
  // {"error":"Enrollment token is invalid or has already been used."}.
  void AcceptToken(std::string token);

  // Every later request gets this answer until ClearRefusal().
  void RefuseWith(TestResponse response);
  // 403 with {"error": message}.
  void RefuseWithJsonError(int status, std::string_view message);
  // 403 (or `status`) with an empty body.
  void RefuseWithEmptyBody(int status = 403);
  // An HTML page of exactly `length` characters with status `status`.
  void RefuseWithHtml(int status, std::size_t length);
  void ClearRefusal();

  void SetAnswer(TestEnrollmentAnswer answer);

  // The client id the next successful enrollment gets (default: a new GUID).
  void SetNextClientId(std::string client_id);

  std::vector<TestEnrollment> Enrollments() const;

 private:
  struct State;
  static TestResponse Handle(const std::shared_ptr<State>& state, TestServer& server, const TestRequest& request);

  TestServer& server_;
  std::shared_ptr<State> state_;
};

// An HTML text of exactly `length` characters (ASCII).
std::string MakeTestHtmlPage(std::size_t length);

}  // namespace Varnel::Testing

#endif  // VARNEL_TESTING_SERVER_ENROLLMENT_ROUTES_H_
