/*
 * Registers the heartbeat, renew and rotate POST routes on a TestServer and answers them from a
 * State shared by the test-facing object and the route closures. Each closure holds only a weak
 * pointer and takes the state's mutex, so test methods on the test thread and handlers on server
 * threads see one consistent queue, default answer, overrides and record lists. A heartbeat takes
 * the front of the queue or falls back to the default answer. Credential requests go through
 * HandleCredential, which checks the CSR and the presented certificate, issues a certificate
 * through the server and records every answer it gives after the liveness check.
 */
#include "testing/server/heartbeat_routes.h"

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "shared/crypto/platform_ca_crypto.h"
#include "shared/crypto/x509_certificate.h"
#include "testing/server/test_csr_key.h"
#include "testing/server/json_members.h"

namespace Varnel::Testing {

// Everything the handlers read or change; each field is touched only under `mutex`.
struct TestHeartbeatRoutes::State {
  std::mutex mutex;
  // Cleared by the destructor so a request that still reaches a handler gets 503 instead of using
  // state the test has finished with.
  bool alive = true;
  std::deque<TestResponse> queued;
  // Used whenever `queued` is empty; a queued answer is used once and then dropped.
  TestResponse default_answer = TestResponse::Json(200, "{\"enabled_services\":[]}");
  std::vector<TestHeartbeat> heartbeats;
  TestCredentialAnswer credential_answer;
  // When set, these replace every later renewal or rotation answer, even for a malformed body,
  // until cleared with nullopt.
  std::optional<TestResponse> renew_override;
  std::optional<TestResponse> rotate_override;
  std::vector<TestCredentialExchange> exchanges;
};

namespace {

TestResponse HandleCredential(const std::shared_ptr<TestHeartbeatRoutes::State>& state, TestServer& server,
                              const TestRequest& request, bool rotate);

}  // namespace

TestHeartbeatRoutes::TestHeartbeatRoutes(TestServer& server) : server_(server), state_(std::make_shared<State>()) {
  // The closures capture a weak pointer: the server keeps its routes after this object is
  // destroyed, and lock() fails once nothing else holds the state.
  std::weak_ptr<State> weak = state_;
  server_.AddRoute("POST", std::string(kStatusRoute), [weak](const TestRequest& request) {
    auto state = weak.lock();
    if (!state) return TestResponse::Error(503, "The heartbeat route is gone.");
    std::lock_guard lock(state->mutex);
    if (!state->alive) return TestResponse::Error(503, "The heartbeat route is gone.");
    TestResponse answer = state->default_answer;
    if (!state->queued.empty()) {
      answer = state->queued.front();
      state->queued.pop_front();
    }
    // The beat is recorded with the status actually returned, so a test can match each beat to the
    // queued answer it consumed.
    state->heartbeats.push_back(TestHeartbeat{request.body, request.client_certificate_pem,
                                              request.signature.has_value() && request.signature->verified,
                                              answer.status});
    return answer;
  });
  // The credential routes need the server itself to issue certificates and read the trust file.
  TestServer* server_ptr = &server_;
  server_.AddRoute("POST", std::string(kRenewRoute), [weak, server_ptr](const TestRequest& request) {
    auto state = weak.lock();
    if (!state) return TestResponse::Error(503, "The credential route is gone.");
    return HandleCredential(state, *server_ptr, request, false);
  });
  server_.AddRoute("POST", std::string(kRotateRoute), [weak, server_ptr](const TestRequest& request) {
    auto state = weak.lock();
    if (!state) return TestResponse::Error(503, "The credential route is gone.");
    return HandleCredential(state, *server_ptr, request, true);
  });
}

// Only marks the state dead; the routes stay registered, and a handler that already holds the
// shared state answers 503.
TestHeartbeatRoutes::~TestHeartbeatRoutes() {
  std::lock_guard lock(state_->mutex);
  state_->alive = false;
}

void TestHeartbeatRoutes::QueueAnswer(TestResponse answer) {
  std::lock_guard lock(state_->mutex);
  state_->queued.push_back(std::move(answer));
}

void TestHeartbeatRoutes::QueueServices(const std::vector<std::string>& services) {
  // For example, {"a","b"} queues 200 with {"enabled_services":["a","b"]}.
  QueueAnswer(TestResponse::Json(200, nlohmann::json{{"enabled_services", services}}.dump()));
}

void TestHeartbeatRoutes::SetDefaultAnswer(TestResponse answer) {
  std::lock_guard lock(state_->mutex);
  state_->default_answer = std::move(answer);
}

std::vector<TestHeartbeat> TestHeartbeatRoutes::Heartbeats() const {
  std::lock_guard lock(state_->mutex);
  return state_->heartbeats;
}

void TestHeartbeatRoutes::SetCredentialAnswer(TestCredentialAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->credential_answer = answer;
}

void TestHeartbeatRoutes::OverrideRenewAnswer(std::optional<TestResponse> answer) {
  std::lock_guard lock(state_->mutex);
  state_->renew_override = std::move(answer);
}

void TestHeartbeatRoutes::OverrideRotateAnswer(std::optional<TestResponse> answer) {
  std::lock_guard lock(state_->mutex);
  state_->rotate_override = std::move(answer);
}

std::vector<TestCredentialExchange> TestHeartbeatRoutes::CredentialExchanges() const {
  std::lock_guard lock(state_->mutex);
  return state_->exchanges;
}

namespace {

TestResponse HandleCredential(const std::shared_ptr<TestHeartbeatRoutes::State>& state, TestServer& server,
                              const TestRequest& request, bool rotate) {
  // The request fields are copied before locking; the status and issued certificate are filled in
  // later, and every return through `record` stores this exchange.
  TestCredentialExchange exchange;
  exchange.route = rotate ? "rotate" : "renew";
  exchange.body = request.body;
  exchange.client_certificate_pem = request.client_certificate_pem;

  std::lock_guard lock(state->mutex);
  if (!state->alive) return TestResponse::Error(503, "The credential route is gone.");
  // Stamps the exchange with the status it is about to return and appends it, so refusals appear
  // in CredentialExchanges() too.
  const auto record = [&](TestResponse answer) {
    exchange.status = answer.status;
    state->exchanges.push_back(exchange);
    return answer;
  };

  // Parsed without exceptions: invalid JSON yields a discarded value that fails is_object(), so it
  // is answered 400 instead of throwing on the server thread.
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_object()) {
    exchange.csr_pem = StringMember(body, "csr_pem");
    exchange.custody_profile = StringMember(body, "custody_profile");
    exchange.public_key_fingerprint_sha256 = StringMember(body, "public_key_fingerprint_sha256");
  }
  const auto& override_answer = rotate ? state->rotate_override : state->renew_override;
  // The CSR fields were read first, so an overridden exchange still records what the agent sent.
  if (override_answer.has_value()) return record(*override_answer);
  if (!body.is_object()) return record(TestResponse::Error(400, "The request body is not a JSON object."));

  const std::vector<unsigned char> csr_key = TestCsrPublicKeyDer(exchange.csr_pem);
  // Empty when the PEM does not parse or the CSR's self-signature does not verify.
  if (csr_key.empty()) return record(TestResponse::Error(400, "csr_pem is not a valid certificate request."));

  std::string client_id;
  try {
    const auto presented = Shared::Crypto::X509Certificate::FromPem(request.client_certificate_pem);
    // A certificate without a readable client id gives an empty id; the certificate is then issued
    // for "" and the answer omits clientId.
    client_id = Shared::Crypto::PlatformCaCrypto::TryGetClientIdFromCertificate(presented).value_or("");
    // Renewal must reuse the key: the presented certificate's SubjectPublicKeyInfo has to equal
    // the CSR key byte for byte. Rotation skips this check because it brings a new key.
    if (!rotate && presented.PublicKeySpkiDer() != std::vector<std::uint8_t>(csr_key.begin(), csr_key.end())) {
      return record(TestResponse::Error(400, "Renewal must keep the current key."));
    }
  } catch (const std::exception&) {
    // Any std::exception from reading the presented certificate, including when no certificate was
    // presented, becomes 401.
    return record(TestResponse::Error(401, "Client certificate is required."));
  }
  const std::string fingerprint = TestSha256Hex(csr_key);
  if (rotate) {
    // Rotation proves the agent knows its new key: the hex SHA-256 it sends has to equal the one
    // computed from the CSR's key.
    if (exchange.public_key_fingerprint_sha256 != fingerprint) {
      return record(TestResponse::Error(400, "public_key_fingerprint_sha256 does not match the CSR."));
    }
    if (exchange.custody_profile != "software_sealed" && exchange.custody_profile != "tpm_backed") {
      return record(TestResponse::Error(400, "custody_profile is invalid."));
    }
  }

  // Issued while the state's lock is held, so the recorded certificate and the answer use the
  // lifetime set at that moment.
  exchange.issued_certificate_pem =
      server.IssueClientCertificatePem(exchange.csr_pem, client_id, state->credential_answer.lifetime);
  nlohmann::json answer;
  // Both switches in TestCredentialAnswer let a test drop these members and check how the agent
  // handles an answer without them.
  if (state->credential_answer.include_client_id && !client_id.empty()) answer["clientId"] = client_id;
  answer["clientCertificatePem"] = exchange.issued_certificate_pem;
  answer["caChainPem"] = server.TrustFilePem();
  if (state->credential_answer.include_fingerprint) answer["publicKeyFingerprintSha256"] = fingerprint;
  return record(TestResponse::Json(200, answer.dump()));
}

}  // namespace

}  // namespace Varnel::Testing
