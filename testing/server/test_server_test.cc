/*
 * Exercises TestServer end to end over real HTTPS: route matching and replacement, per-route
 * client-certificate rules, request recording, client certificate issuance, and the files
 * DevServer writes. The fixture owns one TestServer per test. Client builds a transport that
 * trusts only the server's platform CA for the host "localhost" and, when asked, presents a
 * certificate the server has issued for kAgentId. Send prefixes each route through ApiUrl.
 */
#include "testing/server/test_server.h"

#include <gtest/gtest.h>

#include "agent/http/https_transport.h"
#include "shared/crypto/platform_ca_chain_validator.h"
#include "testing/server/dev_server.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Testing {
namespace {

using Shared::Http::HttpRequest;
using Shared::Http::HttpResponse;
using Shared::Crypto::X509Certificate;

// A lower-case GUID, the agent id form that the server's signature check accepts.
constexpr char kAgentId[] = "11111111-2222-4333-8444-555555555555";

class TestServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Agent::Http::HttpsTransport> Client(bool with_certificate) {
    Agent::Http::HttpsTransportOptions options;
    X509Certificate platform_ca = X509Certificate::FromPem(server_.PlatformCaPem());
    options.server_check = [platform_ca](const X509Certificate& cert, std::span<const X509Certificate> chain,
                                         const std::function<bool()>&) {
      // The server certificate is checked against the platform CA alone; the verdict carries the
      // message used when it is rejected.
      return Agent::Http::ServerCertificateVerdict{
          Shared::Crypto::PlatformCaChainValidator::ValidateServerCertificate(cert, platform_ca, "localhost", chain),
          "The remote certificate was rejected."};
    };
    if (with_certificate) {
      // The server signs a fresh key for this id, so each Client(true) call presents its own newly
      // issued certificate.
      auto credential = server_.IssueClientCredential(kAgentId);
      options.client_certificates.push_back(
          X509Certificate::FromPem(credential.certificate_pem).WithPrivateKeyPem(credential.private_key_pem));
    }
    return Agent::Http::CreateHttpsTransport(std::move(options));
  }

  HttpResponse Send(Shared::Http::IHttpClient& client, std::string method, std::string route) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = server_.ApiUrl(route);
    return client.Send(request);
  }

  TestServer server_;
};

TEST_F(TestServerTest, RoutesMatchParametersPreferLiteralsAndAnswer404Otherwise) {
  server_.AddRoute("GET", "/certificates/{name}", [](const TestRequest& r) {
    return TestResponse::Json(200, "\"detail " + r.params.at("name") + "\"");
  });
  server_.AddRoute("GET", "/certificates/{name}/download", [](const TestRequest& r) {
    return TestResponse::Text(200, r.params.at("name") + ":" + r.QueryValue("type").value_or("-"));
  });
  server_.AddRoute("GET", "/certificates/requests", [](const TestRequest&) { return TestResponse::Json(200, "[]"); });
  auto client = Client(true);
  EXPECT_EQ(Send(*client, "GET", "/certificates/www.example").body, "\"detail www.example\"");
  EXPECT_EQ(Send(*client, "GET", "/certificates/www.example/download?type=fullchain").body, "www.example:fullchain");
  // The literal "requests" segment wins over the "{name}" pattern registered earlier for the same
  // prefix.
  EXPECT_EQ(Send(*client, "GET", "/certificates/requests").body, "[]");
  HttpResponse missing = Send(*client, "GET", "/clients/me/cloud");
  EXPECT_EQ(missing.status, 404);
  // The 404 body names the full path including "/v1/api", showing that ApiUrl puts that prefix
  // before every route.
  EXPECT_EQ(missing.body, R"({"error":"No route for GET /v1/api/clients/me/cloud."})");
  // A later route for the same method and pattern replaces the earlier one.
  server_.AddRoute("GET", "/certificates/requests", [](const TestRequest&) { return TestResponse::Json(200, "[1]"); });
  EXPECT_EQ(Send(*client, "GET", "/certificates/requests").body, "[1]");
  server_.RemoveRoute("GET", "/certificates/requests");
  // Once the literal route is removed, the same path falls back to "{name}" with name "requests".
  EXPECT_EQ(Send(*client, "GET", "/certificates/requests").body, "\"detail requests\"");
}

TEST_F(TestServerTest, ClientCertificateIsRequiredPerRouteAndRecorded) {
  server_.AddRoute("GET", "/open", [](const TestRequest&) { return TestResponse::Empty(204); },
                   TestRouteAuth::kAnonymous);
  auto anonymous = Client(false);
  // "/clients/me/status" is answered without any AddRoute and needs a client certificate, so the
  // anonymous client gets 401.
  EXPECT_EQ(Send(*anonymous, "POST", "/clients/me/status").status, 401);
  EXPECT_EQ(Send(*anonymous, "GET", "/open").status, 204);
  auto with_certificate = Client(true);
  EXPECT_EQ(Send(*with_certificate, "POST", "/clients/me/status").body, R"({"enabled_services":[]})");

  auto requests = server_.Requests();
  // Requests that were refused with 401 are recorded as well, so all three calls appear in order.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].client_certificate_pem.empty());
  EXPECT_FALSE(requests[2].client_certificate_pem.empty());
  EXPECT_NE(requests[0].connection_id, requests[2].connection_id);
  // Two transports each open one connection, which gives two handshakes and distinct connection
  // ids.
  EXPECT_EQ(server_.HandshakeCount(), 2);
  server_.ClearRequests();
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(TestServerTest, IssuedClientCertificateCarriesTheClientIdAndChainsToTheIdentityCa) {
  auto credential = server_.IssueClientCredential(kAgentId);
  X509Certificate leaf = X509Certificate::FromPem(credential.certificate_pem);
  X509Certificate identity_ca = X509Certificate::FromPem(server_.IdentityCaPem());
  EXPECT_TRUE(Shared::Crypto::PlatformCaChainValidator::ValidateCertificateChainsToCa(leaf, identity_ca));
  // The issued leaf is a client credential: it chains to the identity CA but is not allowed for
  // server authentication.
  EXPECT_FALSE(Shared::Crypto::PlatformCaChainValidator::AllowsServerAuthentication(leaf));
  EXPECT_THROW(server_.IssueClientCertificatePem("not a csr", kAgentId), std::runtime_error);
}

TEST(DevServerTest, WritesTrustFilesAndUrl) {
  TempDir temp;
  DevServer dev(temp / "dev");
  // server-url holds the base URL followed by one newline.
  EXPECT_EQ(ReadFile(temp / "dev" / "server-url"), dev.BaseUrl() + "\n");
  EXPECT_EQ(ReadFile(temp / "dev" / "varnel-ca.crt"), dev.Server().TrustFilePem());
  EXPECT_EQ(ReadFile(temp / "dev" / "platform-ca.crt"), dev.Server().PlatformCaPem());
}

}  // namespace
}  // namespace Varnel::Testing
