// The loopback HTTPS test server that stands in for the Varnel server in
// tests, benchmarks and the devserver.
//
// At start it makes its own test PKI: a platform CA (the agent's server trust
// anchor), an agent identity CA (issues client certificates) and a server
// certificate for 127.0.0.1, ::1 and localhost. It listens on a loopback
// address with an ephemeral port, asks every peer for a client certificate
// (optional at the TLS layer; a presented one must chain to the identity CA)
// and enforces it per route. Every request that carries "X-Agent-Signature"
// is verified against the presented client certificate and answered 401 when
// the signature is bad; POSTs with a body on a client-certificate route must
// carry one.
//
// Routes are programmable: AddRoute() binds a method and a path pattern (under
// "/v1/api") to a handler. Route groups (enrollment, heartbeat and
// credentials, certificates) live in their own files and program the server
// through this public API only. Unprogrammed routes answer 404 with a JSON
// "error", except the heartbeat, which answers an empty service list, and the
// terminal channel, which accepts the WebSocket and stays silent (a test
// that plays the channel's server side replaces it with TestTerminalChannel).
//
// Every request is recorded (method, target, headers, body, client
// certificate, connection id and the decoded signature).
//
// Ownership and threads: the test owns the server; it stops in the
// destructor. Each connection is served on its own thread, so handlers run on
// server threads and must synchronise what they share with the test. All
// public methods are thread-safe.
#ifndef VARNEL_TESTING_SERVER_TEST_SERVER_H_
#define VARNEL_TESTING_SERVER_TEST_SERVER_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Testing {

class TestTerminalChannel;

// The decoded "X-Agent-Signature" of a request, as the server verified it.
struct TestRequestSignature {
  std::string agent_id;
  std::string timestamp;
  std::string nonce;
  std::string method;
  std::string path;
  std::string body_sha256;
  std::string signature;  // Base64
  bool verified = false;  // signature, body digest, method and path all check out
  std::string failure;    // why it did not verify (empty when verified)
};

// One request as a handler sees it and as the record keeps it.
struct TestRequest {
  std::string method;  // as sent ("POST")
  std::string target;  // path and query as sent ("/v1/api/clients/me/status?x=1")
  std::string path;    // target without the query
  std::string query;   // after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Values of "{name}" segments of the matched route pattern.
  std::map<std::string, std::string> params;

  // The client certificate the peer presented (PEM), empty when none.
  std::string client_certificate_pem;
  // The TLS connection the request came on (1, 2, ... in accept order).
  int connection_id = 0;
  // The protocol the client negotiated through ALPN ("http/1.1"), empty when none.
  std::string alpn;
  // Present when the request carried "X-Agent-Signature".
  std::optional<TestRequestSignature> signature;

  // First header of that name (ASCII case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  // The value of a query parameter (not percent-decoded), or nullopt.
  std::optional<std::string> QueryValue(std::string_view name) const;
};

// The connection of an answer that writes its own bytes (see
// TestResponse::raw_answer). Used on the connection's thread only.
class TestRawConnection {
 public:
  virtual ~TestRawConnection() = default;
  // Sends bytes through TLS as they are; false once the peer is gone.
  virtual bool Write(std::string_view bytes) = 0;
  // Drops the connection abortively once the answer function returns (TCP
  // reset, no TLS close); write nothing after it.
  virtual void Reset() = 0;
  // Waits `duration`; returns early with true when the server stops.
  virtual bool WaitUnlessStopping(std::chrono::milliseconds duration) = 0;
  // For answers that take the connection over (an upgrade to WebSocket):
  // waits until the peer sent bytes, `wake_fd` (-1: none) became readable or
  // the server stops, then reads what has arrived into `buffer`. Returns the
  // byte count, 0 once the peer is gone or the server stops, nullopt when
  // woken by `wake_fd`. The bytes that followed the request are returned
  // first.
  virtual std::optional<std::size_t> ReadSome(std::span<char> buffer, int wake_fd) = 0;
};

// A handler's answer.
struct TestResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  // Close the connection after sending this answer.
  bool close_connection = false;
  // When set, the server runs it in place of writing the answer above (status
  // line, headers and body are the function's to write) and then closes the
  // connection: fault answers (testing/server/fault_answers.h) use it.
  std::function<void(TestRawConnection&)> raw_answer;

  static TestResponse Json(int status, std::string json_body);
  static TestResponse Text(int status, std::string text, std::string content_type = "text/plain");
  static TestResponse Empty(int status);
  // A JSON error answer: {"error": message}.
  static TestResponse Error(int status, std::string_view message);
};

using TestRouteHandler = std::function<TestResponse(const TestRequest&)>;

// Who may call a route.
enum class TestRouteAuth {
  kClientCertificate,  // mutual TLS: a client certificate is required (401 without)
  kAnonymous,          // no client certificate needed (enrollment)
};

// A client certificate issued by the server's identity CA with its new RSA
// key (PKCS#8 PEM).
struct TestClientCredential {
  std::string certificate_pem;
  std::string private_key_pem;
};

struct TestServerOptions {
  // Listen on [::1] instead of 127.0.0.1.
  bool ipv6 = false;
  // Server certificate validity; a test of expired certificates sets a past
  // window through the PKI helpers instead.
  std::chrono::hours server_certificate_lifetime{24 * 30};
};

// The files an agent needs to trust the server and the paths the devserver writes.
struct TestServerTrustFiles {
  std::filesystem::path trust_file;        // "varnel-ca.crt": identity CA, then platform CA
  std::filesystem::path platform_ca_file;  // platform CA alone
};

class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "https://127.0.0.1:<port>" (or "https://[::1]:<port>").
  std::string BaseUrl() const;
  // BaseUrl() + "/v1/api" + route ("/clients/me/status").
  std::string ApiUrl(std::string_view route) const;
  std::uint16_t Port() const;

  // --- Test PKI -------------------------------------------------------------
  const std::string& PlatformCaPem() const;
  const std::string& IdentityCaPem() const;
  const std::string& ServerCertificatePem() const;
  // The server certificate's private key, for a benchmark that serves the
  // same files from another server under the same name.
  const std::string& ServerKeyPem() const;
  // The trust file as enrollment delivers it: identity CA, then platform CA.
  std::string TrustFilePem() const;
  // Writes the trust file and the platform CA into `dir` (created when missing).
  TestServerTrustFiles WriteTrustFiles(const std::filesystem::path& dir) const;
  // Issues a client certificate over the public key of a PEM CSR (its
  // signature is checked), signed by the identity CA, carrying `client_id` in
  // the client-ID extension and the CSR's subject. Returns the leaf PEM.
  // Throws std::runtime_error on a bad CSR.
  std::string IssueClientCertificatePem(std::string_view csr_pem, std::string_view client_id,
                                        std::chrono::hours lifetime = std::chrono::hours(24 * 30)) const;
  // A new RSA 2048 key with a client certificate for it (subject CN "agent").
  TestClientCredential IssueClientCredential(std::string_view client_id) const;

  // --- Routes ---------------------------------------------------------------
  // Binds method (exact, upper case) and a pattern relative to "/v1/api"
  // ("/certificates/{name}/download") to a handler; a later call for the same
  // method and pattern replaces the earlier one. "{name}" matches one
  // non-empty path segment.
  void AddRoute(std::string method, std::string pattern, TestRouteHandler handler,
                TestRouteAuth auth = TestRouteAuth::kClientCertificate);
  // Same, for a path pattern outside "/v1/api" (starts with "/").
  void AddRawRoute(std::string method, std::string pattern, TestRouteHandler handler,
                   TestRouteAuth auth = TestRouteAuth::kClientCertificate);
  void RemoveRoute(std::string_view method, std::string_view pattern);

  // --- Record ---------------------------------------------------------------
  // The newest requests (the record drops its oldest half past 50,000).
  std::vector<TestRequest> Requests() const;
  // Requests whose method and path (without query) equal the arguments.
  std::vector<TestRequest> RequestsTo(std::string_view method, std::string_view path) const;
  void ClearRequests();
  // Completed TLS handshakes since start (or the last ResetCounters()).
  int HandshakeCount() const;
  // Requests refused for a bad or missing signature.
  int SignatureFailureCount() const;
  void ResetCounters();

  // --- Connection control ---------------------------------------------------
  // Closes every open connection (as a server closing idle keep-alive
  // connections does); clients must reconnect.
  void CloseAllConnections();
  // When false, every answer closes its connection.
  void SetKeepAlive(bool keep_alive);

  // Stops accepting and closes every connection; idempotent.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<TestTerminalChannel> silent_terminal_channel_;
};

}  // namespace Varnel::Testing

#endif  // VARNEL_TESTING_SERVER_TEST_SERVER_H_
