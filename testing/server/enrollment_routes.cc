/*
 * Serves the enrollment POST from a State shared between the test's setters and the handler.
 * Handle checks in a fixed order: programmed refusal, client certificate, content type, JSON
 * shape, fields, token, then fingerprint. It then takes a client id, consumes the token and signs
 * the CSR with the lock released. A successful answer is recorded in enrollments before the reply
 * is built from the programmed TestEnrollmentAnswer.
 */
#include "testing/server/enrollment_routes.h"

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "testing/server/test_csr_key.h"
#include "testing/server/test_guid.h"
#include "testing/support/test_pki.h"
#include "testing/server/json_members.h"

namespace Varnel::Testing {

struct TestEnrollmentRoutes::State {
  std::mutex mutex;
  bool alive = true;
  std::set<std::string> tokens;
  std::optional<TestResponse> refusal;
  TestEnrollmentAnswer answer;
  std::deque<std::string> next_client_ids;
  std::vector<TestEnrollment> enrollments;
};

TestEnrollmentRoutes::TestEnrollmentRoutes(TestServer& server)
    : server_(server), state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  // A raw pointer is captured; the server is only used while it is itself calling this handler.
  TestServer* server_ptr = &server_;
  server_.AddRoute(
      "POST", std::string(kRoute),
      [weak, server_ptr](const TestRequest& request) {
        std::shared_ptr<State> state = weak.lock();
        if (!state) return TestResponse::Error(503, "Enrollment is not available.");
        // Handle checks alive under the mutex, which covers a request that locked the State while
        // the destructor ran.
        return Handle(state, *server_ptr, request);
      },
      TestRouteAuth::kAnonymous);
}

TestEnrollmentRoutes::~TestEnrollmentRoutes() {
  std::lock_guard lock(state_->mutex);
  state_->alive = false;
}

void TestEnrollmentRoutes::AcceptToken(std::string token) {
  std::lock_guard lock(state_->mutex);
  state_->tokens.insert(std::move(token));
}

void TestEnrollmentRoutes::RefuseWith(TestResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->refusal = std::move(response);
}

void TestEnrollmentRoutes::RefuseWithJsonError(int status, std::string_view message) {
  RefuseWith(TestResponse::Json(status, nlohmann::json{{"error", std::string(message)}}.dump()));
}

void TestEnrollmentRoutes::RefuseWithEmptyBody(int status) { RefuseWith(TestResponse::Empty(status)); }

void TestEnrollmentRoutes::RefuseWithHtml(int status, std::size_t length) {
  RefuseWith(TestResponse::Text(status, MakeTestHtmlPage(length), "text/html"));
}

void TestEnrollmentRoutes::ClearRefusal() {
  std::lock_guard lock(state_->mutex);
  state_->refusal.reset();
}

void TestEnrollmentRoutes::SetAnswer(TestEnrollmentAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->answer = std::move(answer);
}

void TestEnrollmentRoutes::SetNextClientId(std::string client_id) {
  std::lock_guard lock(state_->mutex);
  state_->next_client_ids.push_back(std::move(client_id));
}

std::vector<TestEnrollment> TestEnrollmentRoutes::Enrollments() const {
  std::lock_guard lock(state_->mutex);
  return state_->enrollments;
}

// Example: length 100 gives the fixed head, filler that cycles through the sentence by the page's
// current size, and the tail, 100 characters in all. A length below head plus tail keeps only the
// first length characters of head and tail.
std::string MakeTestHtmlPage(std::size_t length) {
  std::string page = "<!DOCTYPE html><html><head><title>Service error</title></head><body><p>";
  const std::string tail = "</p></body></html>";
  while (page.size() + tail.size() < length) page.push_back("The server could not handle the request. "[page.size() % 41]);
  page += tail;
  page.resize(length);
  return page;
}

TestResponse TestEnrollmentRoutes::Handle(const std::shared_ptr<State>& state, TestServer& server,
                                          const TestRequest& request) {
  std::unique_lock lock(state->mutex);
  if (!state->alive) return TestResponse::Error(503, "Enrollment is not available.");
  // Checked before any validation, so a refusal answers even malformed requests and consumes no
  // token.
  if (state->refusal) return *state->refusal;

  if (request.client_certificate_pem.size() > 0) {
    return TestResponse::Error(400, "Enrollment must not present a client certificate.");
  }
  const auto content_type = request.Header("Content-Type");
  // A prefix match, so "application/json; charset=utf-8" is accepted.
  if (!content_type || content_type->rfind("application/json", 0) != 0) {
    return TestResponse::Error(415, "Enrollment requires application/json.");
  }
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return TestResponse::Error(400, "Enrollment body must be a JSON object.");

  const auto token = OptionalStringMember(body, "token");
  const auto csr_pem = OptionalStringMember(body, "csr_pem");
  const auto fingerprint = OptionalStringMember(body, "public_key_fingerprint_sha256");
  const auto node_fingerprint = OptionalStringMember(body, "node_fingerprint");
  // The custody_profile key must be present, but its value may be null.
  const auto custody = body.find("custody_profile");
  if (!token || !csr_pem || !fingerprint || !node_fingerprint || custody == body.end()) {
    return TestResponse::Error(400, "Enrollment body is missing a field.");
  }
  if (!custody->is_null() && (!custody->is_string() || (custody->get<std::string>() != "tpm_backed" &&
                                                         custody->get<std::string>() != "software_sealed"))) {
    return TestResponse::Error(400, "custody_profile must be tpm_backed or software_sealed.");
  }
  // The token is checked only after the body is valid, so a malformed request leaves it usable.
  if (state->tokens.count(*token) == 0) {
    return TestResponse::Error(403, "Enrollment token is invalid or has already been used.");
  }
  if (TestSha256Hex(TestCsrPublicKeyDer(*csr_pem)) != *fingerprint) {
    return TestResponse::Error(400, "public_key_fingerprint_sha256 does not match the CSR.");
  }

  std::string client_id;
  // Ids queued by SetNextClientId are used first-in first-out; after that, each enrollment gets a
  // fresh GUID.
  if (!state->next_client_ids.empty()) {
    client_id = state->next_client_ids.front();
    state->next_client_ids.pop_front();
  } else {
    client_id = NewTestGuid();
  }
  // Copied so the answer shape stays fixed once the lock is released.
  const TestEnrollmentAnswer answer = state->answer;
  state->tokens.erase(*token);  // one use, even for two requests at once
  // The lock is released for signing. The token is already gone, so a second request with it gets
  // 403 meanwhile.
  lock.unlock();

  std::string certificate_pem;
  try {
    // With certificate_for_other_key, a freshly made CSR is signed, so the returned certificate's
    // key differs from the one fingerprinted above.
    const std::string signed_csr = answer.certificate_for_other_key ? MakeTestCsr("varnel-agent").csr_pem : *csr_pem;
    // A client id that is not a GUID is skipped by the agent's extension reader.
    certificate_pem = server.IssueClientCertificatePem(
        signed_csr, answer.client_id_in_certificate ? std::string_view(client_id) : std::string_view("none"));
  } catch (const std::exception&) {
    // Restores the token, so a CSR the server cannot sign does not use it up.
    lock.lock();
    state->tokens.insert(*token);
    return TestResponse::Error(400, "The certificate signing request is invalid.");
  }

  lock.lock();
  // Stores the agent's own CSR, even when another key's CSR was signed.
  state->enrollments.push_back(TestEnrollment{*token, *csr_pem, custody->is_null() ? "null" : custody->get<std::string>(),
                                              *fingerprint, *node_fingerprint, client_id, certificate_pem});
  lock.unlock();

  // ordered_json keeps keys in insertion order: clientId (when included), clientCertificatePem,
  // caChainPem.
  nlohmann::ordered_json reply;
  if (answer.include_client_id) reply["clientId"] = client_id;
  reply["clientCertificatePem"] = certificate_pem + answer.pem_suffix;
  reply["caChainPem"] = server.TrustFilePem() + answer.pem_suffix;
  return TestResponse::Json(200, reply.dump());
}

}  // namespace Varnel::Testing
