/*
 * Exercises both clients and the static helpers against a local TestServer. MutualTlsClientTest
 * builds a software-sealed identity in a temp dir through Enroll, then builds clients through
 * Client; its tests cover signing, connection reuse, the order of the missing-file checks, the
 * trust file being read again at each new connection, the host check, and the operator phrase each
 * failure maps to. EnrollmentClientTest sets SSL_CERT_FILE per test to stand in for the system's
 * trusted roots and unsets it in TearDown. The static test calls TryGetServerHost and
 * ValidateServerCertificate directly.
 */
#include "agent/http/agent_varnel_http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "agent/keys/software_sealed_key_store.h"
#include "shared/diagnostics/errors.h"
#include "shared/diagnostics/operator_log_diagnostics.h"
#include "testing/server/test_server.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Http {

using Shared::Http::HttpRequest;
using Shared::Http::HttpResponse;
using Shared::Http::IHttpClient;

namespace {

namespace fs = std::filesystem;
using Shared::Crypto::X509Certificate;
using namespace Shared::Diagnostics;
using Testing::TestRequest;
using Testing::TestResponse;
using Testing::TestServer;

// The same GUID goes into the issued client certificate and into CreateForMutualTls, and the
// server's signature check reports it back as agent_id.
constexpr char kClientAgentId[] = "0b7e6c5d-4a3b-4c2d-9e1f-0a1b2c3d4e5f";

// A software-sealed identity enrolled with the test server, in a temp dir.
class MutualTlsClientTest : public ::testing::Test {
 protected:
  // host_ is initialised from temp_, which works only because temp_ is declared before host_ among
  // the fields; its machine identity reads the machine-id file that the body writes before any key
  // store is opened.
  MutualTlsClientTest()
      : host_{Shared::Keys::MachineIdentity((temp_ / "machine-id").string(),
                                            [](std::string_view) { return std::optional<std::string>(); }),
              &stderr_, [](const Shared::Configuration::ClientConfig&) { return false; }} {
    Testing::WriteFile(temp_ / "machine-id", "0123456789abcdef0123456789abcdef\n");
    Testing::WriteFile(temp_ / "install.secret", std::string(48, 'k'));
    config_.IdentityPath = (temp_ / "identity").string();
    config_.CertificateStoragePath = (temp_ / "keys").string();
    config_.IdentityInstallSecretPath = (temp_ / "install.secret").string();
    // With this custody ResolveIdentityKeyPath picks "agent.key.enc"; the tpm-custody test shows
    // that "tpm" or a blank value picks "client.keyref" instead.
    config_.KeyCustody = "software_sealed";
    config_.ServerUrl = server_.BaseUrl();
  }

  // Must run before Client(): without agent.crt, the key and varnel-ca.crt, CreateForMutualTls
  // throws InvalidStateError. The staged key is promoted before the certificate is written, so the
  // identity key that the certificate names is the one on disk.
  void Enroll() {
    Keys::SoftwareSealedKeyStore store(config_, host_.Identity);
    auto generated = store.GenerateEnrollmentKey("CN=agent", "");
    store.PromoteStagedKey(generated.Reference());
    Testing::WriteFile(Identity() / "agent.crt", server_.IssueClientCertificatePem(generated.CsrPem(), kClientAgentId));
    Testing::WriteFile(Identity() / "varnel-ca.crt", server_.TrustFilePem());
  }

  fs::path Identity() const { return temp_ / "identity"; }

  // Passes host_ so the key store opened on the first signed request uses the temp machine
  // identity instead of AgentKeyStoreHost::System().
  std::unique_ptr<IHttpClient> Client() {
    return AgentVarnelHttpClient::CreateForMutualTls(config_, kClientAgentId, server_.BaseUrl(), std::nullopt, host_);
  }

  // A POST with a body, so the mutual-TLS client signs it; the GETs built in the tests have no
  // body and carry no signature.
  HttpRequest Status() {
    HttpRequest request;
    request.method = "POST";
    request.url = server_.ApiUrl("/clients/me/status");
    request.body = R"({"tpm_pkcs11_available":false,"tpm_seal_available":false,"services":[]})";
    request.content_type = "application/json";
    return request;
  }

  // Returns the transport error an HttpRequestError wraps; the tests check its Kind and Message
  // for the TLS cause.
  static const Error& InnerOf(const HttpRequestError& e) {
    EXPECT_NE(e.Inner(), nullptr);
    return *e.Inner();
  }

  TestServer server_;
  Testing::TempDir temp_;
  std::ostringstream stderr_;
  Keys::AgentKeyStoreHost host_;
  Shared::Configuration::ClientConfig config_;
};

// Five rounds of POST plus GET make ten requests; a single handshake for all ten shows that the
// one kept-alive connection is reused.
TEST_F(MutualTlsClientTest, TalksToTheServerSignsPostsAndReusesOneConnection) {
  Enroll();
  server_.AddRoute("GET", "/clients/me/certificates", [](const TestRequest&) { return TestResponse::Json(200, "{}"); });
  auto client = Client();
  for (int i = 0; i < 5; ++i) {
    HttpResponse status = client->Send(Status());
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(status.body, R"({"enabled_services":[]})");
    HttpRequest get;
    get.url = server_.ApiUrl("/clients/me/certificates");
    ASSERT_EQ(client->Send(get).status, 200);
  }
  EXPECT_EQ(server_.HandshakeCount(), 1);
  // ApiUrl prefixes routes with "/v1/api", so the recorded path differs from the route added
  // above.
  auto posts = server_.RequestsTo("POST", "/v1/api/clients/me/status");
  ASSERT_EQ(posts.size(), 5u);
  for (const auto& post : posts) {
    ASSERT_TRUE(post.signature.has_value());
    EXPECT_TRUE(post.signature->verified) << post.signature->failure;
    EXPECT_EQ(post.signature->agent_id, kClientAgentId);
    EXPECT_EQ(post.Header("Content-Type"), "application/json");
    EXPECT_EQ(post.alpn, "http/1.1");
    EXPECT_EQ(X509Certificate::FromPem(post.client_certificate_pem),
              X509Certificate::FromPem(Testing::ReadFile(Identity() / "agent.crt")));
  }
  for (const auto& get : server_.RequestsTo("GET", "/v1/api/clients/me/certificates"))
    EXPECT_FALSE(get.Header("X-Agent-Signature").has_value());
  EXPECT_EQ(server_.SignatureFailureCount(), 0);
}

// All three files are removed, then each step restores one more, so each check can fail only once
// the checks before it pass: none gives kCertificateMissing, agent.crt alone gives
// kKeyMaterialMissing, adding the key gives kTrustAnchorMissing.
TEST_F(MutualTlsClientTest, MissingIdentityFilesFailInOrder) {
  Enroll();
  const std::string certificate = Testing::ReadFile(Identity() / "agent.crt");
  const std::string key = Testing::ReadFile(Identity() / "agent.key.enc");
  fs::remove(Identity() / "agent.crt");
  fs::remove(Identity() / "agent.key.enc");
  fs::remove(Identity() / "varnel-ca.crt");
  struct Step {
    const char* write_before;
    std::string_view expected;
  };
  const Step steps[] = {
      {nullptr, AgentVarnelHttpClient::kCertificateMissing},
      {"agent.crt", AgentVarnelHttpClient::kKeyMaterialMissing},
      {"agent.key.enc", AgentVarnelHttpClient::kTrustAnchorMissing},
  };
  for (const Step& step : steps) {
    if (step.write_before != nullptr) {
      std::string name = step.write_before;
      // Only "agent.crt" takes the certificate text; any other name gets the saved key.
      Testing::WriteFile(Identity() / name, name == "agent.crt" ? certificate : key);
    }
    try {
      Client();
      ADD_FAILURE() << "no error for " << step.expected;
    } catch (const InvalidStateError& e) {
      EXPECT_EQ(e.Message(), step.expected);
    }
  }
  // With the trust file back, the same identity works again, so the earlier failures came only
  // from the missing files.
  Testing::WriteFile(Identity() / "varnel-ca.crt", server_.TrustFilePem());
  EXPECT_EQ(Client()->Send(Status()).status, 200);
}

TEST_F(MutualTlsClientTest, TpmCustodyWithoutKeyReferenceFailsOnTheReference) {
  Enroll();
  config_.KeyCustody = "tpm";
  EXPECT_EQ(AgentVarnelHttpClient::ResolveIdentityKeyPath(config_), (Identity() / "client.keyref").string());
  // No client.keyref was written, so resolving the key reference throws InvalidStateError.
  EXPECT_THROW(Client(), InvalidStateError);
  config_.KeyCustody = "";
  EXPECT_EQ(AgentVarnelHttpClient::ResolveIdentityKeyPath(config_), (Identity() / "client.keyref").string());
  config_.KeyCustody = "software_sealed";
  EXPECT_EQ(AgentVarnelHttpClient::ResolveIdentityKeyPath(config_), (Identity() / "agent.key.enc").string());
  // Under software_sealed custody the reference is built in memory and no file is read.
  auto reference = AgentVarnelHttpClient::ResolveIdentityReference(config_, (Identity() / "agent.key.enc").string());
  EXPECT_EQ(reference.ObjectLabel, "agent-identity");
  EXPECT_TRUE(reference.IsIdentityKey);
  EXPECT_EQ(reference.Storage, Shared::Keys::AgentKeyCustodyKind::SoftwareSealed);
}

// The trust file is read again at each new connection, not at construction. Closing the server's
// connections makes the next Send reconnect, and that handshake is refused once the file is gone.
TEST_F(MutualTlsClientTest, DeletedTrustFileRefusesTheNextConnection) {
  Enroll();
  auto client = Client();
  ASSERT_EQ(client->Send(Status()).status, 200);
  fs::remove(Identity() / "varnel-ca.crt");
  server_.CloseAllConnections();
  try {
    client->Send(Status());
    ADD_FAILURE() << "the server was trusted without a trust file";
  } catch (const HttpRequestError& e) {
    EXPECT_EQ(InnerOf(e).Kind(), ErrorKind::kTls);
    EXPECT_NE(InnerOf(e).Message().find("remote certificate"), std::string::npos) << InnerOf(e).Message();
  }
  // A client built while the file existed refuses from its first connection too.
  Testing::WriteFile(Identity() / "varnel-ca.crt", server_.TrustFilePem());
  auto fresh = Client();
  fs::remove(Identity() / "varnel-ca.crt");
  EXPECT_THROW(fresh->Send(Status()), HttpRequestError);
  // Only the first POST reached the server; both refused sends failed in the handshake.
  EXPECT_EQ(server_.RequestsTo("POST", "/v1/api/clients/me/status").size(), 1u);
}

// Another server's platform CA does not lead to this server's certificate, so the chain validator
// reports a partial chain.
TEST_F(MutualTlsClientTest, TrustFileOfAnotherServerIsAPartialChain) {
  Enroll();
  TestServer other;
  Testing::WriteFile(Identity() / "varnel-ca.crt", other.TrustFilePem());
  try {
    Client()->Send(Status());
    ADD_FAILURE();
  } catch (const HttpRequestError& e) {
    EXPECT_EQ(InnerOf(e).Kind(), ErrorKind::kTls);
    EXPECT_NE(InnerOf(e).Message().find("PartialChain"), std::string::npos) << InnerOf(e).Message();
  }
}

// The request still goes to the test server through Status(), but the host check takes its name
// from the server URL given to the factory, which the certificate does not name.
TEST_F(MutualTlsClientTest, ServerUrlWithAnotherHostIsRefused) {
  Enroll();
  // The certificate names 127.0.0.1, ::1 and localhost; the client expects another name.
  auto client = AgentVarnelHttpClient::CreateForMutualTls(config_, kClientAgentId, "https://varnel.example:1/",
                                                          std::nullopt, host_);
  try {
    client->Send(Status());
    ADD_FAILURE();
  } catch (const HttpRequestError& e) {
    EXPECT_NE(InnerOf(e).Message().find("does not name the host varnel.example"), std::string::npos)
        << InnerOf(e).Message();
  }
}

// The failures the client raises map to the operator phrases.
TEST_F(MutualTlsClientTest, FailuresMapToTheOperatorPhrases) {
  Enroll();
  server_.AddRoute("GET", "/slow", [](const TestRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return TestResponse::Json(200, "{}");
  });
  // Maps any thrown Error to its operator phrase; a send that does not throw yields "no failure",
  // so a missing error shows up as a mismatch.
  auto phrase = [&](const std::function<void()>& action) {
    try {
      action();
    } catch (const Error& e) {
      return Shared::Diagnostics::OperatorLogDiagnostics::DescribeNetworkFailure(e);
    }
    return std::string("no failure");
  };
  HttpRequest slow;
  slow.url = server_.ApiUrl("/slow");
  // The route sleeps 600 ms and the client's timeout is 150 ms, so the request times out instead
  // of falling back to the 10-second default.
  EXPECT_EQ(phrase([&] {
              AgentVarnelHttpClient::CreateForMutualTls(config_, kClientAgentId, server_.BaseUrl(),
                                                        std::chrono::milliseconds(150), host_)
                  ->Send(slow);
            }),
            "request timed out");

  TestServer other;
  const std::string trust = Testing::ReadFile(Identity() / "varnel-ca.crt");
  Testing::WriteFile(Identity() / "varnel-ca.crt", other.TrustFilePem());
  EXPECT_EQ(phrase([&] { Client()->Send(Status()); }),
            "server certificate chain incomplete (platform CA may be missing or outdated)");
  // Built while the foreign trust file is in place, then sent after the file is removed: with no
  // trust file and no bootstrap, the check refuses the server.
  auto client = Client();
  fs::remove(Identity() / "varnel-ca.crt");
  EXPECT_EQ(phrase([&] { client->Send(Status()); }), "TLS handshake failed: server certificate not trusted");
  // Restores the original trust file so the host-not-found and refused cases below fail only for
  // their own reason.
  Testing::WriteFile(Identity() / "varnel-ca.crt", trust);

  auto unknown = AgentVarnelHttpClient::CreateForMutualTls(config_, kClientAgentId, "https://varnel-test.invalid:1",
                                                           std::nullopt, host_);
  HttpRequest to_unknown = Status();
  // ".invalid" is a reserved top-level name that never resolves, so the failure is in name lookup.
  to_unknown.url = "https://varnel-test.invalid:1/v1/api/clients/me/status";
  EXPECT_EQ(phrase([&] { unknown->Send(to_unknown); }), "host not found");

  auto refused = Client();
  // With the server stopped, the client's new connection is refused.
  server_.Stop();
  EXPECT_EQ(phrase([&] { refused->Send(Status()); }), "connection refused");
}

class EnrollmentClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The route is anonymous because the enrollment client presents no client certificate.
    server_.AddRoute(
        "POST", "/clients/enroll",
        [](const TestRequest&) { return TestResponse::Json(200, R"({"clientId":"x"})"); },
        Testing::TestRouteAuth::kAnonymous);
    files_ = server_.WriteTrustFiles(temp_.Path());
  }
  // SSL_CERT_FILE is process-wide; unsetting it keeps one test's roots from leaking into the next.
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  HttpRequest Enroll() {
    HttpRequest request;
    request.method = "POST";
    request.url = server_.ApiUrl("/clients/enroll");
    request.body = R"({"token":"t"})";
    request.content_type = "application/json; charset=utf-8";
    return request;
  }

  TestServer server_;
  Testing::TempDir temp_;
  Testing::TestServerTrustFiles files_;
};

TEST_F(EnrollmentClientTest, TrustsTheSystemRootsAndSendsNoSignatureOrCertificate) {
  // Pointing SSL_CERT_FILE at the test platform CA makes the "system roots" vouch for the test
  // server while no trust file is passed.
  setenv("SSL_CERT_FILE", files_.platform_ca_file.c_str(), 1);
  auto client = AgentVarnelHttpClient::CreateForEnrollment("", server_.BaseUrl());
  ASSERT_EQ(client->Send(Enroll()).status, 200);
  auto requests = server_.RequestsTo("POST", "/v1/api/clients/enroll");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].Header("X-Agent-Signature").has_value());
  EXPECT_TRUE(requests[0].client_certificate_pem.empty());
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(requests[0].alpn, "http/1.1");
}

TEST_F(EnrollmentClientTest, RefusesAServerTheSystemRootsDoNotVouchFor) {
  TestServer other;
  // The roots now belong to another server, so the handshake fails before any request is recorded.
  setenv("SSL_CERT_FILE", other.WriteTrustFiles(temp_ / "other").platform_ca_file.c_str(), 1);
  auto client = AgentVarnelHttpClient::CreateForEnrollment("", server_.BaseUrl());
  try {
    client->Send(Enroll());
    ADD_FAILURE();
  } catch (const HttpRequestError& e) {
    ASSERT_NE(e.Inner(), nullptr);
    EXPECT_EQ(e.Inner()->Kind(), ErrorKind::kTls);
    EXPECT_NE(e.Inner()->Message().find("remote certificate"), std::string::npos);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(EnrollmentClientTest, WithATrustFileOnlyThePlatformCaCounts) {
  // Leaving SSL_CERT_FILE pointing at a missing file means no system root can vouch; success rests
  // on the trust file alone, and the trailing "/" on the URL is accepted.
  setenv("SSL_CERT_FILE", (temp_ / "no-such-file").c_str(), 1);
  auto client = AgentVarnelHttpClient::CreateForEnrollment(files_.trust_file.string(), server_.BaseUrl() + "/");
  EXPECT_EQ(client->Send(Enroll()).status, 200);
}

TEST(AgentVarnelHttpClientStaticTest, ServerHostAndCertificateCheckWithoutTrustFile) {
  // Trailing slashes, port and path are dropped; brackets come off the IPv6 literal; a bare name
  // and an empty string are not absolute URLs.
  EXPECT_EQ(AgentVarnelHttpClient::TryGetServerHost("https://varnel.example///"), "varnel.example");
  EXPECT_EQ(AgentVarnelHttpClient::TryGetServerHost("https://varnel.example:8443/base/"), "varnel.example");
  EXPECT_EQ(AgentVarnelHttpClient::TryGetServerHost("https://[::1]:8443"), "::1");
  EXPECT_EQ(AgentVarnelHttpClient::TryGetServerHost("varnel.example"), std::nullopt);
  EXPECT_EQ(AgentVarnelHttpClient::TryGetServerHost(""), std::nullopt);

  TestServer server;
  X509Certificate certificate = X509Certificate::FromPem(server.ServerCertificatePem());
  const std::string url = server.BaseUrl();
  // No certificate refuses regardless of the other inputs; with no trust file and bootstrap
  // allowed, the TLS layer's verdict passes straight through.
  EXPECT_FALSE(AgentVarnelHttpClient::ValidateServerCertificate("", url, nullptr, {}, true, true));
  EXPECT_TRUE(AgentVarnelHttpClient::ValidateServerCertificate("", url, &certificate, {}, true, true));
  EXPECT_FALSE(AgentVarnelHttpClient::ValidateServerCertificate("", url, &certificate, {}, false, true));
  // A missing trust file without bootstrap refuses even though the TLS layer said yes.
  EXPECT_FALSE(AgentVarnelHttpClient::ValidateServerCertificate("/no/such/file", url, &certificate, {}, true, false));
  Testing::TempDir temp;
  auto files = server.WriteTrustFiles(temp.Path());
  // With a trust file the TLS layer's verdict does not count.
  EXPECT_TRUE(AgentVarnelHttpClient::ValidateServerCertificate(files.trust_file.string(), url, &certificate, {},
                                                               false, false));
  // A trust file that does vouch still refuses a server URL whose host the certificate does not
  // name, despite both flags being true.
  EXPECT_FALSE(AgentVarnelHttpClient::ValidateServerCertificate(files.trust_file.string(), "https://other.example",
                                                                &certificate, {}, true, true));
}

}  // namespace
}  // namespace Varnel::Agent::Http
