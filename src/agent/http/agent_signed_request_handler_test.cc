/*
 * Checks the signing stage end to end against a TestServer that verifies X-Agent-Signature
 * headers. The fixture issues a client credential, and MakeClient wraps a real mutual-TLS
 * transport in an AgentSignedRequestHandler. That handler's key-store factory counts each open and
 * can be made to fail. Tests inspect what the server recorded: the signature's fields, the
 * header's JSON shape and how often the store opened. The AgentRequestSignature helpers are also
 * checked directly for timestamp format, payload layout and nonce freshness, and the constructor
 * for argument errors.
 */
#include "agent/http/agent_signed_request_handler.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "agent/http/agent_request_signature.h"
#include "agent/http/https_transport.h"
#include "agent/keys/software_rsa_signer.h"
#include "shared/crypto/platform_ca_chain_validator.h"
#include "shared/diagnostics/errors.h"
#include "testing/server/test_server.h"

namespace Varnel::Agent::Http {

using Shared::Http::HttpRequest;

namespace {

using Shared::Crypto::X509Certificate;
using namespace Shared::Diagnostics;
using Testing::TestRequest;
using Testing::TestResponse;
using Testing::TestServer;

// The handler is built with this form, while every signed header is expected to carry
// kAgentIdCanonical; this checks the constructor's canonicalisation.
constexpr char kAgentId[] = "6F1C2A9E-3B4D-4E5F-8A7B-9C0D1E2F3A4B";  // upper case on purpose
constexpr char kAgentIdCanonical[] = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b";

// Returns the DER bytes of the first PEM block by joining the base64 lines between BEGIN and END.
// OneKeyStore hands these bytes to FromPkcs8Der, so the key PEM must carry a PKCS#8 body.
std::vector<std::uint8_t> PemBodyDer(const std::string& pem) {
  std::string base64;
  bool in_body = false;
  std::istringstream lines(pem);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("-----BEGIN", 0) == 0) {
      in_body = true;
    } else if (line.rfind("-----END", 0) == 0) {
      break;
    } else if (in_body) {
      base64 += line;
    }
  }
  std::vector<std::uint8_t> der(base64.size());
  // EVP_DecodeBlock turns every 4 characters into 3 bytes and counts padding as zero bytes, so the
  // output never exceeds the input length reserved above.
  int len = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                            static_cast<int>(base64.size()));
  // Each trailing '=' adds one surplus zero byte; a body ending in "==" decodes two bytes too
  // many, so len drops by 2.
  while (!base64.empty() && base64.back() == '=') {
    base64.pop_back();
    --len;
  }
  der.resize(static_cast<size_t>(len));
  return der;
}

// A key store holding one software RSA key; counts how often it is opened.
class OneKeyStore final : public Keys::IAgentPrivateKeyStore {
 public:
  explicit OneKeyStore(std::vector<std::uint8_t> pkcs8) : pkcs8_(std::move(pkcs8)) {}
  Shared::Keys::AgentKeyCustodyKind Custody() const noexcept override {
    return Shared::Keys::AgentKeyCustodyKind::SoftwareSealed;
  }
  // Key generation and import are outside these tests and throw; the staging and discard members
  // below do nothing.
  Shared::Keys::AgentKeyGenerationResult GenerateEnrollmentKey(std::string_view, std::string_view) override {
    throw NotSupportedError("not in this test");
  }
  Shared::Keys::AgentKeyGenerationResult GenerateClientSuppliedKey(std::string_view, std::string_view,
                                                                   const std::vector<std::string>&,
                                                                   Shared::Keys::CertificateKeyAlgorithmKind,
                                                                   const Shared::Certificate::ClientCsrSubjectOptions&) override {
    throw NotSupportedError("not in this test");
  }
  // The only member the handler calls. It checks that the handler passes the fixture's identity
  // reference, then returns a fresh software signer over the stored key on every call.
  std::unique_ptr<Keys::IAgentRsaSigner> CreateRsaSigner(const Shared::Keys::AgentPrivateKeyReference& ref) override {
    EXPECT_EQ(ref.ObjectLabel, "agent-identity");
    return Keys::SoftwareRsaSigner::FromPkcs8Der(pkcs8_);
  }
  Shared::Keys::AgentPrivateKeyReference ImportServerGeneratedPrivateKey(std::string_view, std::string_view) override {
    throw NotSupportedError("not in this test");
  }
  void DestroyPrivateKeyByLabel(std::string_view) override {}
  void PromoteStagedKey(const Shared::Keys::AgentPrivateKeyReference&) override {}
  void DiscardStagedKey(const Shared::Keys::AgentPrivateKeyReference&) override {}
  void DiscardRotationKey(const Shared::Keys::AgentPrivateKeyReference&) override {}

 private:
  std::vector<std::uint8_t> pkcs8_;
};

// One byte is dropped per trailing '=', at most two. For example, 8 characters ending "==" decode
// to 6 bytes, and 6 - 2 = 4.
std::string DecodeBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  size_t padding = (text.size() >= 1 && text.back() == '=') + (text.size() >= 2 && text[text.size() - 2] == '=');
  out.resize(static_cast<size_t>(len) - padding);
  return out;
}

class AgentSignedRequestHandlerTest : public ::testing::Test {
 protected:
  // A fresh credential per test. Its private key both authenticates the TLS connection and signs
  // the header, so the server can check the signature against the client certificate.
  void SetUp() override { credential_ = server_.IssueClientCredential(kAgentIdCanonical); }

  std::unique_ptr<AgentSignedRequestHandler> MakeClient() {
    HttpsTransportOptions options;
    X509Certificate platform_ca = X509Certificate::FromPem(server_.PlatformCaPem());
    options.server_check = [platform_ca](const X509Certificate& cert, std::span<const X509Certificate> chain,
                                         const std::function<bool()>&) {
      return ServerCertificateVerdict{
          Shared::Crypto::PlatformCaChainValidator::ValidateServerCertificate(cert, platform_ca, "127.0.0.1", chain),
          "The remote certificate was rejected."};
    };
    options.client_certificates.push_back(
        X509Certificate::FromPem(credential_.certificate_pem).WithPrivateKeyPem(credential_.private_key_pem));
    // opens_ is counted before the failure check, so failed opens count too; the retry test
    // expects 2.
    auto factory = [this]() -> std::unique_ptr<Keys::IAgentPrivateKeyStore> {
      ++opens_;
      if (fail_open_) throw InvalidStateError("Install secret not found at /nowhere.");
      return std::make_unique<OneKeyStore>(PemBodyDer(credential_.private_key_pem));
    };
    Shared::Keys::AgentPrivateKeyReference reference;
    reference.Storage = Shared::Keys::AgentKeyCustodyKind::SoftwareSealed;
    reference.ObjectLabel = "agent-identity";
    reference.IsIdentityKey = true;
    // The upper-case agent id exercises canonicalisation, and the reference's label is the one
    // OneKeyStore expects.
    return std::make_unique<AgentSignedRequestHandler>(kAgentId, factory, reference,
                                                       CreateHttpsTransport(std::move(options)));
  }

  HttpRequest Post(std::string url, std::string body) {
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.body = std::move(body);
    // A charset is set so tests can see the handler replace it with plain "application/json".
    request.content_type = "application/json; charset=utf-8";
    return request;
  }

  TestServer server_;
  Testing::TestClientCredential credential_;
  std::atomic<int> opens_{0};
  std::atomic<bool> fail_open_{false};
};

TEST_F(AgentSignedRequestHandlerTest, SignedPostVerifiesAtTheServerWithTheExactHeaderShape) {
  auto client = MakeClient();
  HttpRequest request = Post(server_.ApiUrl("/clients/me/status") + "?probe=a%20b", R"({"services":[]})");
  // A caller-supplied Content-Type must be stripped, so the server sees only the handler's value.
  request.headers.push_back({"Content-Type", "text/plain"});
  ASSERT_EQ(client->Send(request).status, 200);

  auto recorded = server_.RequestsTo("POST", "/v1/api/clients/me/status");
  ASSERT_EQ(recorded.size(), 1u);
  const TestRequest& r = recorded[0];
  ASSERT_TRUE(r.signature.has_value());
  EXPECT_TRUE(r.signature->verified) << r.signature->failure;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.signature->agent_id, kAgentIdCanonical);
  // The signed path keeps the query exactly as sent, percent-encoding included.
  EXPECT_EQ(r.signature->path, "/v1/api/clients/me/status?probe=a%20b");
  EXPECT_EQ(r.signature->method, "POST");
  EXPECT_EQ(r.signature->body_sha256, AgentRequestSignature::ComputeBodySha256(R"({"services":[]})"));

  // Base64 of compact JSON with seven string members in this order.
  std::string json_text = DecodeBase64(*r.Header("X-Agent-Signature"));
  // No value here contains a space, so finding none shows the JSON is compact. ordered_json keeps
  // member order, so the list below checks that order.
  EXPECT_EQ(json_text.find(' '), std::string::npos);
  auto json = nlohmann::ordered_json::parse(json_text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_string());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "timestamp", "nonce", "method", "path", "body_sha256",
                                            "signature"}));
}

TEST_F(AgentSignedRequestHandlerTest, OnlyPostsWithABodyAreSigned) {
  // Extra routes for the three requests that must go out unsigned.
  server_.AddRoute("GET", "/clients/me/certificates", [](const TestRequest&) { return TestResponse::Json(200, "{}"); });
  server_.AddRoute("PUT", "/clients/me/tovrin/network-inventory",
                   [](const TestRequest&) { return TestResponse::Empty(204); });
  server_.AddRoute("POST", "/clients/me/cloud/provision-claim", [](const TestRequest&) { return TestResponse::Empty(204); });
  auto client = MakeClient();
  HttpRequest get;
  get.url = server_.ApiUrl("/clients/me/certificates");
  EXPECT_EQ(client->Send(get).status, 200);
  HttpRequest put = Post(server_.ApiUrl("/clients/me/tovrin/network-inventory"), "{}");
  put.method = "PUT";
  EXPECT_EQ(client->Send(put).status, 204);
  HttpRequest bodiless;
  bodiless.method = "POST";
  bodiless.url = server_.ApiUrl("/clients/me/cloud/provision-claim");
  EXPECT_EQ(client->Send(bodiless).status, 204);
  for (const auto& r : server_.Requests()) EXPECT_FALSE(r.Header("X-Agent-Signature").has_value()) << r.path;
  EXPECT_EQ(server_.Requests().size(), 3u);
  EXPECT_EQ(opens_.load(), 0);  // nothing signed, nothing opened

  // An empty but present body is signed; lower-case "post" counts too.
  HttpRequest empty = Post(server_.ApiUrl("/clients/me/status"), "");
  empty.method = "post";
  // The status is not checked; only the recorded signature matters. The expected digest is
  // ComputeBodySha256 of zero bytes, so an empty body is still hashed.
  client->Send(empty);
  auto last = server_.Requests().back();
  ASSERT_TRUE(last.signature.has_value());
  EXPECT_EQ(last.signature->body_sha256,
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(AgentSignedRequestHandlerTest, IdenticalPostsGetDifferentNoncesAndTheKeyStoreOpensOnce) {
  auto client = MakeClient();
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(client->Send(Post(server_.ApiUrl("/clients/me/status"), R"({"a":1})")).status, 200);
  auto recorded = server_.RequestsTo("POST", "/v1/api/clients/me/status");
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_TRUE(recorded[0].signature->verified);
  EXPECT_TRUE(recorded[1].signature->verified);
  EXPECT_NE(recorded[0].signature->nonce, recorded[1].signature->nonce);
  // RSASSA-PKCS1-v1_5 is deterministic, so the signatures can differ only because the payloads
  // differ in nonce and time.
  EXPECT_NE(recorded[0].signature->signature, recorded[1].signature->signature);
  // Two signed requests but one factory call: the store is kept after the first open.
  EXPECT_EQ(opens_.load(), 1);
}

TEST_F(AgentSignedRequestHandlerTest, ServerUrlWithABasePathIsSignedWithTheFullPath) {
  server_.AddRawRoute("POST", "/base/v1/api/clients/me/status",
                      [](const TestRequest&) { return TestResponse::Json(200, R"({"enabled_services":[]})"); });
  auto client = MakeClient();
  // BaseUrl rather than ApiUrl, so the target carries the "/base" prefix; the signature must cover
  // the whole target.
  ASSERT_EQ(client->Send(Post(server_.BaseUrl() + "/base/v1/api/clients/me/status", "{}")).status, 200);
  auto recorded = server_.RequestsTo("POST", "/base/v1/api/clients/me/status");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(recorded[0].signature->verified) << recorded[0].signature->failure;
  EXPECT_EQ(recorded[0].signature->path, "/base/v1/api/clients/me/status");
}

TEST_F(AgentSignedRequestHandlerTest, KeyStoreFailureSendsNothingAndTheNextRequestTriesAgain) {
  auto client = MakeClient();
  fail_open_ = true;
  // The factory's exception leaves Send before the inner stage is reached, so the server records
  // nothing.
  EXPECT_THROW(client->Send(Post(server_.ApiUrl("/clients/me/status"), "{}")), InvalidStateError);
  EXPECT_TRUE(server_.Requests().empty());
  fail_open_ = false;
  EXPECT_EQ(client->Send(Post(server_.ApiUrl("/clients/me/status"), "{}")).status, 200);
  // The failed open left the store unset, so the second request called the factory again.
  EXPECT_EQ(opens_.load(), 2);
}

TEST_F(AgentSignedRequestHandlerTest, ConcurrentFirstRequestsOpenOneKeyStore) {
  auto client = MakeClient();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    // All four threads reach KeyStore on their first request; its mutex lets exactly one of them
    // call the factory.
    threads.emplace_back([&] {
      if (client->Send(Post(server_.ApiUrl("/clients/me/status"), "{}")).status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(opens_.load(), 1);
}

TEST_F(AgentSignedRequestHandlerTest, ServerRefusesForgedOrMissingSignatures) {
  HttpsTransportOptions options;
  // A bare transport without the signing stage that accepts any server certificate, so hand-made
  // headers reach the server unchanged.
  options.server_check = [](const X509Certificate&, std::span<const X509Certificate>, const std::function<bool()>&) {
    return ServerCertificateVerdict{true, {}};
  };
  options.client_certificates.push_back(
      X509Certificate::FromPem(credential_.certificate_pem).WithPrivateKeyPem(credential_.private_key_pem));
  auto raw = CreateHttpsTransport(std::move(options));

  // A header signed by another key than the client certificate's.
  auto other = server_.IssueClientCredential(kAgentIdCanonical);
  OneKeyStore other_store(PemBodyDer(other.private_key_pem));
  Shared::Keys::AgentPrivateKeyReference reference;
  // This label satisfies OneKeyStore's check in CreateRsaSigner.
  reference.ObjectLabel = "agent-identity";
  AgentRequestSignatureEnvelope envelope;
  envelope.AgentId = kAgentIdCanonical;
  envelope.TimestampUtc = std::chrono::system_clock::now();
  envelope.Nonce = AgentRequestSignature::NewNonce();
  envelope.Method = "POST";
  envelope.Path = "/v1/api/clients/me/status";
  envelope.BodySha256 = AgentRequestSignature::ComputeBodySha256("{}");
  envelope.SignatureBase64 = AgentRequestSignature::Sign(*other_store.CreateRsaSigner(reference), envelope);
  HttpRequest forged = Post(server_.ApiUrl("/clients/me/status"), "{}");
  // Matches the content type the handler would send, so the refusal rests only on the signature.
  forged.content_type = "application/json";
  forged.headers.push_back({"X-Agent-Signature", AgentRequestSignature::SerializeHeader(envelope)});
  EXPECT_EQ(raw->Send(forged).status, 401);

  // A body changed after signing.
  HttpRequest changed = forged;
  // Keeps the forged header but changes the body, so the body digest no longer matches.
  changed.body = R"({"x":1})";
  EXPECT_EQ(raw->Send(changed).status, 401);

  // No signature at all on a signed route.
  HttpRequest unsigned_post = Post(server_.ApiUrl("/clients/me/status"), "{}");
  EXPECT_EQ(raw->Send(unsigned_post).status, 401);
  // One signature failure is recorded for each refused request.
  EXPECT_EQ(server_.SignatureFailureCount(), 3);
}

TEST(AgentRequestSignatureTest, TimestampHasSevenFractionDigitsAndZ) {
  using namespace std::chrono;
  system_clock::time_point epoch{};
  EXPECT_EQ(AgentRequestSignature::FormatTimestamp(epoch), "1970-01-01T00:00:00.0000000Z");
  // 123456789 ns becomes .1234567: seven digits are kept and the last 89 ns are truncated, not
  // rounded.
  auto t = sys_days{year{2025} / 3 / 1} + hours(12) + minutes(34) + seconds(56) + nanoseconds(123456789);
  EXPECT_EQ(AgentRequestSignature::FormatTimestamp(time_point_cast<system_clock::duration>(t)),
            "2025-03-01T12:34:56.1234567Z");
}

TEST(AgentRequestSignatureTest, CanonicalPayloadIsSixLinesWithTheMethodUpperCased) {
  AgentRequestSignatureEnvelope envelope;
  envelope.AgentId = kAgentIdCanonical;
  envelope.TimestampUtc = std::chrono::system_clock::time_point{};
  envelope.Nonce = "00000000-0000-4000-8000-000000000001";
  envelope.Method = "post";
  envelope.Path = "/v1/api/x?y=1";
  envelope.BodySha256 = "sha256:00";
  // The method is upper-cased, and no line break follows the digest.
  EXPECT_EQ(envelope.BuildCanonicalPayload(),
            "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b\n1970-01-01T00:00:00.0000000Z\n"
            "00000000-0000-4000-8000-000000000001\nPOST\n/v1/api/x?y=1\nsha256:00");
}

TEST(AgentRequestSignatureTest, NoncesAreFreshVersion4Guids) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string nonce = AgentRequestSignature::NewNonce();
    ASSERT_EQ(nonce.size(), 36u);
    // In the 36-character 8-4-4-4-12 form, index 14 is the first digit of the third group, which
    // holds the GUID version.
    EXPECT_EQ(nonce[14], '4');
    // insert returns false on a duplicate, so any repeat among the 200 nonces fails the test.
    EXPECT_TRUE(seen.insert(nonce).second);
  }
}

TEST(AgentSignedRequestHandlerArgsTest, RejectsBadArguments) {
  auto transport = [] {
    HttpsTransportOptions options;
    options.server_check = [](const X509Certificate&, std::span<const X509Certificate>, const std::function<bool()>&) {
      return ServerCertificateVerdict{};
    };
    return CreateHttpsTransport(std::move(options));
  };
  Shared::Keys::AgentPrivateKeyReference reference;
  // Returns null, but it is never called because no request is sent.
  auto factory = [] { return std::unique_ptr<Keys::IAgentPrivateKeyStore>(); };
  // The agent id is checked first, so this throws before any other argument is considered.
  EXPECT_THROW(AgentSignedRequestHandler("not-a-guid", factory, reference, transport()), ArgumentError);
  try {
    AgentSignedRequestHandler handler(kAgentId, nullptr, reference, transport());
    ADD_FAILURE();
  } catch (const ArgumentError& e) {
    // For a null factory the message is just the argument name.
    EXPECT_EQ(e.Message(), "keyStoreFactory");
  }
}

}  // namespace
}  // namespace Varnel::Agent::Http
