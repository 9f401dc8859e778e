/*
 * Tests of the HTTPS transport, each run against an in-process TestServer over loopback. They
 * cover connection reuse and reconnection, pipelining of announced GETs and their chains, TLS,
 * socket and name failures, the connect and request time-outs, stop-token cancellation,
 * answer-size bounds, wiping of request bodies, header validation and an IPv6 host. The fixture
 * builds transport options whose server check trusts only the server's platform CA, and
 * `ExpectHttpFailure` turns a thrown HttpRequestError into an error object the test can inspect.
 * Handlers that must hold a request block on a TestLatch, which `OpenOnExit` releases however the
 * test ends.
 */
#include "agent/http/https_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "agent/http/agent_varnel_http_client.h"
#include "agent/http/testing/recording_key_lock.h"
#include "shared/crypto/platform_ca_chain_validator.h"
#include "shared/diagnostics/errors.h"
#include "testing/freed_memory/freed_memory_watch.h"
#include "testing/server/fault_answers.h"
#include "testing/server/test_server.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_latch.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Http {

using Shared::Http::HttpRequest;
using Shared::Http::HttpResponse;

namespace {

using Shared::Crypto::PlatformCaChainValidator;
using Shared::Crypto::X509Certificate;
using namespace Shared::Diagnostics;
using Testing::TestRequest;
using Testing::TestResponse;
using Testing::TestServer;

constexpr char kTransportAgentId[] = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b";

class HttpsTransportTest : public ::testing::Test {
 protected:
  HttpsTransportOptions Options(bool with_client_certificate = true) {
    HttpsTransportOptions options;
    X509Certificate platform_ca = X509Certificate::FromPem(server_.PlatformCaPem());
    // The third argument of the check is accepted and ignored.
    options.server_check = [platform_ca](const X509Certificate& cert, std::span<const X509Certificate> chain,
                                         const std::function<bool()>&) {
      bool ok = PlatformCaChainValidator::ValidateServerCertificate(cert, platform_ca, "127.0.0.1", chain);
      return ServerCertificateVerdict{ok, ok ? "" : "The remote certificate was rejected."};
    };
    if (with_client_certificate) {
      auto credential = server_.IssueClientCredential(kTransportAgentId);
      options.client_certificates.push_back(
          X509Certificate::FromPem(credential.certificate_pem).WithPrivateKeyPem(credential.private_key_pem));
    }
    options.connect_timeout = Testing::Scaled(std::chrono::seconds(10));
    options.request_timeout = Testing::Scaled(std::chrono::seconds(5));
    return options;
  }

  // Only the URL is set: the pipelining tests need HttpRequest's defaults to be a body-less GET,
  // since IsPipelinable() accepts nothing else.
  HttpRequest Get(std::string_view route) {
    HttpRequest request;
    request.url = server_.ApiUrl(route);
    return request;
  }

  // Having a body, this request is never pipelined: it goes out alone once nothing else is in
  // flight, and the connection is probed before it is reused.
  HttpRequest Post(std::string_view route, std::string json) {
    HttpRequest request;
    request.method = "POST";
    request.url = server_.ApiUrl(route);
    request.body = std::move(json);
    request.content_type = "application/json";
    return request;
  }

  TestServer server_;
};

// The error is cloned into `holder` because the caught exception dies with the catch block; the
// returned reference lives as long as `holder`. Any other exception type is not caught and fails
// the test on its own. When nothing is thrown, a placeholder error with no inner error is
// returned, so the callers' ASSERT_NE on Inner() stops the test.
template <typename Fn>
const Error& ExpectHttpFailure(Fn&& fn, std::shared_ptr<const Error>& holder) {
  try {
    fn();
  } catch (const HttpRequestError& e) {
    holder = e.Clone();
    return *holder;
  }
  ADD_FAILURE() << "no HttpRequestError";
  holder = std::make_shared<Error>(ErrorKind::kOther, "none");
  return *holder;
}

// Opens a latch when the test body ends by any way, so a server handler
// waiting on it never outlives the test.
struct OpenOnExit {
  std::shared_ptr<Testing::TestLatch> latch;
  ~OpenOnExit() { latch->Open(); }
};

// The client key's lock is held through each handshake (the server check
// runs inside it) and while the key is set up, on the sending thread, and
// never between requests.
TEST_F(HttpsTransportTest, HoldsTheClientKeyLockThroughEachHandshake) {
  server_.AddRoute("GET", "/ping", [](const TestRequest&) { return TestResponse::Json(200, "{}"); });
  auto key_lock = std::make_shared<RecordingKeyLock>();
  std::vector<int> held_in_handshake;
  HttpsTransportOptions options = Options();
  options.server_check = [key_lock, &held_in_handshake, check = options.server_check](
                             const X509Certificate& cert, std::span<const X509Certificate> chain,
                             const std::function<bool()>& verdict) {
    held_in_handshake.push_back(key_lock->depth);
    return check(cert, chain, verdict);
  };
  options.client_key_lock = key_lock;
  auto transport = CreateHttpsTransport(std::move(options));
  // One take already, before any request: the key is set up while the transport is built.
  EXPECT_EQ(key_lock->taken, 1);
  EXPECT_EQ(key_lock->depth, 0);
  EXPECT_EQ(transport->Send(Get("/ping")).status, 200);
  EXPECT_EQ(transport->Send(Get("/ping")).status, 200);  // the same connection
  server_.SetKeepAlive(false);
  // This answer carries no keep-alive, so Pump() drops the connection after reading it and the
  // next Send() has to connect and shake hands again.
  EXPECT_EQ(transport->Send(Get("/ping")).status, 200);  // its answer closes the connection
  EXPECT_EQ(transport->Send(Get("/ping")).status, 200);  // a new handshake
  EXPECT_EQ(server_.HandshakeCount(), 2);
  // One entry per handshake, each seeing the lock held once.
  EXPECT_EQ(held_in_handshake, (std::vector<int>{1, 1}));
  // Three takes: one when the key is set up and one per handshake.
  EXPECT_EQ(key_lock->taken, 3);
  EXPECT_EQ(key_lock->depth, 0);
  EXPECT_EQ(key_lock->owner, std::this_thread::get_id());
}

TEST_F(HttpsTransportTest, ReusesOneConnectionForManyRequestsWithAlpnAndClientCertificate) {
  server_.AddRoute("GET", "/ping", [](const TestRequest&) { return TestResponse::Json(200, R"({"ok":true})"); });
  auto transport = CreateHttpsTransport(Options());
  for (int i = 0; i < 50; ++i) {
    HttpResponse response = transport->Send(Get("/ping"));
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"ok":true})");
    EXPECT_EQ(response.Header("content-type"), "application/json");
  }
  // Fifty requests, one handshake: each Send() finds `stream_` still open and writes on it.
  EXPECT_EQ(server_.HandshakeCount(), 1);
  EXPECT_EQ(transport->Stats().handshakes, 1);
  auto requests = server_.RequestsTo("GET", "/v1/api/ping");
  ASSERT_EQ(requests.size(), 50u);
  EXPECT_EQ(requests.back().alpn, "http/1.1");
  EXPECT_FALSE(requests.back().client_certificate_pem.empty());
  // The Host header comes from the URL and keeps the port.
  EXPECT_EQ(requests.back().Header("Host"), "127.0.0.1:" + std::to_string(server_.Port()));
  EXPECT_EQ(requests.front().connection_id, requests.back().connection_id);
}

TEST_F(HttpsTransportTest, ReconnectsWhenTheServerClosedTheConnection) {
  server_.AddRoute("POST", "/echo", [](const TestRequest& r) { return TestResponse::Json(200, r.body); },
                   Testing::TestRouteAuth::kAnonymous);
  auto transport = CreateHttpsTransport(Options(/*with_client_certificate=*/false));
  HttpRequest post = Post("/echo", R"({"n":1})");
  EXPECT_EQ(transport->Send(post).body, R"({"n":1})");
  // The sleep lets the close reach the client's socket, so the probe before the next POST (a
  // request that is not a GET on an idle connection) sees it, drops the connection and connects
  // anew instead of writing into a closed one.
  server_.CloseAllConnections();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(transport->Send(post).body, R"({"n":1})");
  EXPECT_EQ(server_.HandshakeCount(), 2);
  // Each POST reached the server exactly once.
  EXPECT_EQ(server_.RequestsTo("POST", "/v1/api/echo").size(), 2u);

  server_.SetKeepAlive(false);
  // With keep-alive off every answer closes its connection, so the second and third POST each need
  // a handshake of their own: 2 + 2 = 4.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(transport->Send(post).status, 200);
  // The first of these still rides the kept-alive connection, which its answer closes.
  EXPECT_EQ(server_.HandshakeCount(), 4);
}

// "/item?i=N" answers "item N"; the answer to `close_at` (the first time)
// closes the connection.
void AddItemRoute(TestServer& server, int close_at) {
  // The flag is shared by every call of the handler and flipped with exchange(), so only the first
  // request for `close_at` closes the connection; when that request is sent again it is answered
  // normally.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  server.AddRoute("GET", "/item", [close_at, closed](const TestRequest& r) {
    TestResponse answer = TestResponse::Text(200, "item " + r.QueryValue("i").value_or("?"));
    if (r.QueryValue("i") == std::to_string(close_at) && !closed->exchange(true)) answer.close_connection = true;
    return answer;
  });
}

TEST_F(HttpsTransportTest, AnnouncedGetsArePipelinedAndAServerCloseMidWindowLosesNothing) {
  struct Case {
    const char* name;
    int close_at;  // 0: never
    int handshakes;
  };
  const Case cases[] = {
      {"kept open", 0, 1},
      {"closed after the 4th answer", 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ResetCounters();
    server_.ClearRequests();
    AddItemRoute(server_, c.close_at);
    auto transport = CreateHttpsTransport(Options());
    std::vector<HttpRequest> items;
    for (int i = 1; i <= 10; ++i) items.push_back(Get("/item?i=" + std::to_string(i)));
    // Each request is announced by a call of its own, so each is the head of its own chain and
    // ready at once; none waits for the answer to another.
    for (const auto& item : items) transport->SendAhead({&item, 1});
    // The first Send() writes all ten in one batch, as ten is below the window of 16. With
    // `close_at` 4, the fourth answer lacks keep-alive while six remain in flight, so pipelining
    // is switched off and DropConnection() marks those six unsent; each then goes out in a write
    // of its own on the new connection.
    for (int i = 1; i <= 10; ++i) {
      HttpResponse response = transport->Send(items[static_cast<std::size_t>(i - 1)]);
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, "item " + std::to_string(i));
    }
    EXPECT_EQ(transport->Stats().requests, 10);
    EXPECT_EQ(transport->Stats().handshakes, c.handshakes);
    // The first connection got all ten in one write and answered up to the
    // close; the rest went again on a new connection one write each. (The
    // test server closes without draining unread requests, so its reset can
    // overtake the closing answer, which is then asked for again.)
    auto seen = server_.RequestsTo("GET", "/v1/api/item");
    ASSERT_FALSE(seen.empty());
    std::vector<std::string> first, again;
    for (const auto& request : seen) {
      (request.connection_id == seen.front().connection_id ? first : again).push_back(request.query);
    }
    // One write for the first batch plus one per re-sent request, since pipelining stays off after
    // the close.
    EXPECT_EQ(transport->Stats().writes, 1 + static_cast<int>(again.size()));
    if (c.close_at == 0) {
      EXPECT_EQ(first.size(), 10u);
      EXPECT_TRUE(again.empty());
    } else {
      EXPECT_EQ(first.size(), 4u);
      ASSERT_GE(again.size(), 6u);
      ASSERT_LE(again.size(), 7u);
      // Six re-sent requests start at 5; seven means the fourth was re-sent too.
      EXPECT_EQ(again.front(), again.size() == 6 ? "i=5" : "i=4");
      EXPECT_EQ(again.back(), "i=10");
    }
  }
}

TEST_F(HttpsTransportTest, PassedOverAndUnannouncedRequestsKeepTheirOwnAnswersAndPostsGoAlone) {
  AddItemRoute(server_, 0);
  server_.AddRoute("POST", "/echo", [](const TestRequest& r) { return TestResponse::Json(200, r.body); },
                   Testing::TestRouteAuth::kAnonymous);
  auto transport = CreateHttpsTransport(Options());
  std::vector<HttpRequest> items;
  for (int i = 1; i <= 6; ++i) items.push_back(Get("/item?i=" + std::to_string(i)));
  for (const auto& item : items) transport->SendAhead({&item, 1});
  // This Send() writes all six announced GETs in one batch.
  EXPECT_EQ(transport->Send(items[0]).body, "item 1");
  // The caller goes past 2 and asks for something that was not announced.
  EXPECT_EQ(transport->Send(items[2]).body, "item 3");
  // Not announced, this GET is put at the front of the queue and, with at most half the window in
  // flight, goes out in a second write.
  EXPECT_EQ(transport->Send(Get("/item?i=99")).body, "item 99");
  // The POST cannot share the wire, so Pump() first reads every answer still in flight into its
  // entry; only when nothing is in flight does the POST go out, in the third write. The answers to
  // items 4 and 6 are then already held, so the next two Send() calls need no I/O.
  EXPECT_EQ(transport->Send(Post("/echo", R"({"n":1})")).body, R"({"n":1})");
  EXPECT_EQ(transport->Send(items[3]).body, "item 4");
  EXPECT_EQ(transport->Send(items[5]).body, "item 6");
  // One batch for the announced GETs, then the unannounced GET and the POST
  // each on their own.
  EXPECT_EQ(transport->Stats().writes, 3);
  EXPECT_EQ(transport->Stats().handshakes, 1);
}

TEST_F(HttpsTransportTest, AChainedRequestGoesOutOnlyAfterAGoodAnswerToTheOneBeforeIt) {
  server_.AddRoute("GET", "/item", [](const TestRequest& r) {
    std::string i = r.QueryValue("i").value_or("?");
    if (i == "a2") return TestResponse::Error(404, "missing");
    if (i == "b1") {
      TestResponse answer = TestResponse::Empty(304);
      answer.content_type.clear();
      return answer;
    }
    return TestResponse::Text(200, "item " + i);
  });
  auto transport = CreateHttpsTransport(Options());
  std::vector<HttpRequest> a{Get("/item?i=a1"), Get("/item?i=a2"), Get("/item?i=a3")};
  std::vector<HttpRequest> b{Get("/item?i=b1"), Get("/item?i=b2")};
  // Each call makes a chain: a1 and b1 are ready, a2, a3 and b2 wait for a good answer to the one
  // before them. The first Send() therefore writes a1 and b1 together, which is why b1 precedes a2
  // on the server.
  transport->SendAhead(a);
  transport->SendAhead(b);
  EXPECT_EQ(transport->Send(a[0]).body, "item a1");
  // The 404 blocks a3, which is never sent; claiming b1 next erases it from the queue.
  EXPECT_EQ(transport->Send(a[1]).status, 404);
  // The caller stops at a 404, as a certificate's sync does; b1's 304 lets b2 go.
  EXPECT_EQ(transport->Send(b[0]).status, 304);
  EXPECT_EQ(transport->Send(b[1]).body, "item b2");
  std::vector<std::string> seen;
  for (const auto& request : server_.RequestsTo("GET", "/v1/api/item")) seen.push_back(request.query);
  EXPECT_EQ(seen, (std::vector<std::string>{"i=a1", "i=b1", "i=a2", "i=b2"}));
}

TEST_F(HttpsTransportTest, RefusedServerCertificateIsATlsFailureThatNamesTheRemoteCertificate) {
  HttpsTransportOptions options = Options(false);
  options.server_check = [](const X509Certificate&, std::span<const X509Certificate>, const std::function<bool()>&) {
    return ServerCertificateVerdict{false, "The remote certificate was rejected: PartialChain."};
  };
  auto transport = CreateHttpsTransport(std::move(options));
  std::shared_ptr<const Error> holder;
  // The check refuses during the handshake, so Connect() fails before any request is written, and
  // the error's inner error is the TLS failure carrying the check's own text.
  const Error& error = ExpectHttpFailure([&] { transport->Send(Get("/clients/me/status")); }, holder);
  ASSERT_NE(error.Inner(), nullptr);
  EXPECT_EQ(error.Inner()->Kind(), ErrorKind::kTls);
  EXPECT_EQ(error.Inner()->Message(), "The remote certificate was rejected: PartialChain.");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpsTransportTest, CheckThatThrowsRefusesTheCertificate) {
  HttpsTransportOptions options = Options(false);
  options.server_check = [](const X509Certificate&, std::span<const X509Certificate>,
                            const std::function<bool()>&) -> ServerCertificateVerdict {
    throw IoError("Platform CA file not found: /x/varnel-ca.crt");
  };
  auto transport = CreateHttpsTransport(std::move(options));
  std::shared_ptr<const Error> holder;
  // An exception from the check is turned into a TLS failure whose message names the remote
  // certificate and keeps the thrown message.
  const Error& error = ExpectHttpFailure([&] { transport->Send(Get("/x")); }, holder);
  ASSERT_NE(error.Inner(), nullptr);
  EXPECT_EQ(error.Inner()->Kind(), ErrorKind::kTls);
  EXPECT_NE(error.Inner()->Message().find("remote certificate"), std::string::npos);
  EXPECT_NE(error.Inner()->Message().find("Platform CA file not found"), std::string::npos);
}

TEST_F(HttpsTransportTest, ConnectionRefusedIsASocketFailure) {
  // The URL is taken before the server stops, so it names a port that no longer listens and
  // connecting is refused.
  std::string url = server_.ApiUrl("/x");
  server_.Stop();
  auto transport = CreateHttpsTransport(Options(false));
  HttpRequest request;
  request.url = url;
  std::shared_ptr<const Error> holder;
  const Error& error = ExpectHttpFailure([&] { transport->Send(request); }, holder);
  ASSERT_NE(error.Inner(), nullptr);
  ASSERT_EQ(error.Inner()->Kind(), ErrorKind::kSocket);
  // A refused connect is a system error code, which SocketFailure() maps through KindFromErrno().
  EXPECT_EQ(static_cast<const SocketError*>(error.Inner())->SocketKind(), SocketErrorKind::kConnectionRefused);
}

TEST_F(HttpsTransportTest, UnknownHostIsHostNotFound) {
  auto transport = CreateHttpsTransport(Options(false));
  HttpRequest request;
  // The reserved `.invalid` domain never resolves, so ResolveError() maps the resolver's answer to
  // kHostNotFound; the port plays no part.
  request.url = "https://varnel-test-host.invalid:4433/v1/api/x";
  std::shared_ptr<const Error> holder;
  const Error& error = ExpectHttpFailure([&] { transport->Send(request); }, holder);
  ASSERT_NE(error.Inner(), nullptr);
  ASSERT_EQ(error.Inner()->Kind(), ErrorKind::kSocket);
  EXPECT_EQ(static_cast<const SocketError*>(error.Inner())->SocketKind(), SocketErrorKind::kHostNotFound);
}

TEST_F(HttpsTransportTest, RequestTimeoutEndsTheRequestAndTheNextOneWorks) {
  // The slow route answers only once the test has seen the time-out.
  auto answer = std::make_shared<Testing::TestLatch>();
  const OpenOnExit answer_at_the_latest{answer};
  server_.AddRoute("GET", "/slow", [answer](const TestRequest&) {
    answer->Wait();
    return TestResponse::Json(200, "{}");
  });
  server_.AddRoute("GET", "/fast", [](const TestRequest&) { return TestResponse::Json(200, "{}"); });
  HttpsTransportOptions options = Options();
  options.request_timeout = std::chrono::milliseconds(200);
  auto transport = CreateHttpsTransport(std::move(options));
  auto start = std::chrono::steady_clock::now();
  std::shared_ptr<const Error> holder;
  // After 200 ms the watchdog closes the socket with kTimedOut, so Send() throws an
  // HttpRequestError whose inner error is a TimeoutError; 700 ms leaves margin for a slow machine.
  const Error& error = ExpectHttpFailure([&] { transport->Send(Get("/slow")); }, holder);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
  ASSERT_NE(error.Inner(), nullptr);
  EXPECT_EQ(error.Inner()->Kind(), ErrorKind::kTimeout);
  answer->Open();
  // The failed request dropped the connection, so this one connects afresh and is not disturbed by
  // the late answer to `/slow`.
  EXPECT_EQ(transport->Send(Get("/fast")).status, 200);
}

TEST_F(HttpsTransportTest, StopTokenCancelsARunningRequest) {
  // The stop comes while the server holds the request, which it answers
  // only after the client has given up.
  auto arrived = std::make_shared<Testing::TestLatch>();
  auto answer = std::make_shared<Testing::TestLatch>();
  const OpenOnExit answer_at_the_latest{answer};
  server_.AddRoute("GET", "/slow", [arrived, answer](const TestRequest&) {
    arrived->Open();
    answer->Wait();
    return TestResponse::Json(200, "{}");
  });
  auto transport = CreateHttpsTransport(Options());
  std::stop_source stop;
  std::thread canceller([&] {
    // Stopping only after the server has the request makes the cancel hit the read of the answer,
    // not the connect.
    arrived->Wait();
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(transport->Send(Get("/slow"), stop.get_token()), CanceledError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
  canceller.join();
  answer->Open();
  // The token is already stopped, so Send() throws at its start before any I/O.
  EXPECT_THROW(transport->Send(Get("/slow"), stop.get_token()), CanceledError);
}

TEST_F(HttpsTransportTest, OversizedAnswerIsAClearError) {
  server_.AddRoute("GET", "/big", [](const TestRequest&) { return TestResponse::Text(200, std::string(5000, 'x')); });
  HttpsTransportOptions options = Options();
  options.max_response_body_bytes = 4096;
  auto transport = CreateHttpsTransport(std::move(options));
  std::shared_ptr<const Error> holder;
  // The 5000-byte body is over the 4096-byte bound, so the read ends with body_limit, reported
  // with the limit in the message.
  const Error& error = ExpectHttpFailure([&] { transport->Send(Get("/big")); }, holder);
  ASSERT_NE(error.Inner(), nullptr);
  EXPECT_EQ(error.Inner()->Kind(), ErrorKind::kIo);
  EXPECT_NE(error.Inner()->Message().find("exceeds the limit of 4096 bytes"), std::string::npos);
}

// Whatever the framing, an answer body never holds more capacity than the
// limit, so an answer costs at most twice the limit while it grows.
TEST_F(HttpsTransportTest, AnswerBodyCapacityStaysWithinTheLimitForEveryFraming) {
  constexpr std::size_t kLimit = 3'000'000;
  // The body stays just under the 3 000 000-byte limit, so every framing is read in full; the
  // routes capture it by reference, which stays valid for the whole test.
  const std::string body(2'900'000, 'b');
  server_.AddRoute("GET", "/length", [&](const TestRequest&) { return TestResponse::Json(200, body); });
  server_.AddRoute("GET", "/chunked", [&](const TestRequest&) { return Testing::FaultAnswers::Chunked(200, body); });
  server_.AddRoute("GET", "/close", [&](const TestRequest&) { return Testing::FaultAnswers::CloseDelimited(200, body); });
  HttpsTransportOptions options = Options();
  options.max_response_body_bytes = kLimit;
  auto transport = CreateHttpsTransport(std::move(options));
  for (const char* route : {"/length", "/chunked", "/close"}) {
    SCOPED_TRACE(route);
    HttpResponse response = transport->Send(Get(route));
    EXPECT_EQ(response.body, body);
    EXPECT_LE(response.body.capacity(), kLimit);
  }
}

// A request body may carry a secret (an enrollment token): no copy the
// transport makes of it (queued request, wire message, write batch) goes
// back to the heap unwiped. The caller's own request is kept out of it.
TEST_F(HttpsTransportTest, NoFreedBlockStillHoldsARequestBody) {
  if (!Testing::FreedMemoryWatch::Available()) GTEST_SKIP() << "a sanitizer runtime owns operator delete";
  constexpr std::string_view kToken = "enrollment-token-5c0ffee5-5c0ffee5-5c0ffee5";
  server_.AddRoute("POST", "/enroll", [](const TestRequest&) { return TestResponse::Json(200, "{}"); },
                   Testing::TestRouteAuth::kAnonymous);
  const HttpRequest request = Post("/enroll", "{\"token\":\"" + std::string(kToken) + "\"}");
  HttpsTransportOptions options = Options(/*with_client_certificate=*/false);
  int status = 0;
  int freed_with_token = 0;
  {
    // The watch is made before the transport, and the transport is destroyed inside its scope, so
    // frees from the queued copy (wiped by ~Entry), the write batch (WipingAllocator) and the wire
    // message (zeroed after serialising) are all seen.
    Testing::FreedMemoryWatch watch(kToken);
    auto transport = CreateHttpsTransport(std::move(options));
    // Three sends on one connection make the batch buffer and queue entries reused and freed
    // several times.
    for (int i = 0; i < 3; ++i) status = transport->Send(request).status;
    transport.reset();
    freed_with_token = watch.FreedBlocksWithMarker();
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(freed_with_token, 0);
}

// A misbehaving server: every fault ends in one clear HttpRequestError
// within the request time-out, and the same transport serves the next
// request.
TEST_F(HttpsTransportTest, ServerFaultsFailCleanlyAndTheTransportKeepsWorking) {
  using namespace std::chrono_literals;
  namespace Fault = Testing::FaultAnswers;
  struct Case {
    const char* name;
    std::function<TestResponse()> answer;
    std::string message;  // part of the error's message
  };
  // Over-limit cases end with body_limit as soon as the declared length or the growing body passes
  // the 1 MiB bound; the stalls and the trickle end only when the 1 s request time-out fires. A
  // reset after part of the body has arrived means the parser got some bytes, so the read error is
  // not taken for a server close and the request is not sent again.
  const std::vector<Case> cases = {
      {"reset mid-body", [] { return Fault::ResetMidBody(100'000, 20'000); }, "Reading the answer"},
      {"stall before headers", [] { return Fault::Stall(60s, false); }, "timed out after"},
      {"stall after headers", [] { return Fault::Stall(60s, true); }, "timed out after"},
      {"trickle slower than the time-out", [] { return Fault::Trickle(std::string(1000, 'x'), 1, 50ms); },
       "timed out after"},
      {"endless chunked body", [] { return Fault::ChunkedFill(std::size_t{1} << 40, 'x'); }, "exceeds the limit"},
      {"endless close-delimited body", [] { return Fault::CloseDelimitedFill(std::size_t{1} << 40, 'x'); },
       "exceeds the limit"},
      {"declared length over the limit", [] { return Fault::ResetMidBody(std::size_t{1} << 40, 0); },
       "exceeds the limit"},
  };
  server_.AddRoute("GET", "/ping", [](const TestRequest&) { return TestResponse::Json(200, "{}"); });
  HttpsTransportOptions options = Options();
  options.request_timeout = 1s;
  options.max_response_body_bytes = 1 << 20;
  auto transport = CreateHttpsTransport(std::move(options));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering the route again for each case points `/fault` at that case's answer; `c` is
    // captured by reference and outlives the request.
    server_.AddRoute("GET", "/fault", [&](const TestRequest&) { return c.answer(); });
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<const Error> holder;
    const Error& error = ExpectHttpFailure([&] { transport->Send(Get("/fault")); }, holder);
    // Three seconds allows the 1 s time-out plus margin.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_NE(error.Message().find(c.message), std::string::npos) << error.Message();
    EXPECT_EQ(error.Message().find('\n'), std::string::npos) << error.Message();
    // Each failure dropped the connection, so this ping proves the transport connects again and
    // works.
    EXPECT_EQ(transport->Send(Get("/ping")).status, 200);
  }
}

TEST_F(HttpsTransportTest, SlowButTimelyAnswersInEveryFramingArrive) {
  namespace Fault = Testing::FaultAnswers;
  const std::string body = R"({"enabled_services":["certificate_sync"]})";
  server_.AddRoute("GET", "/trickle",
                   [&](const TestRequest&) { return Fault::Trickle(body, 3, std::chrono::milliseconds(5)); });
  server_.AddRoute("GET", "/chunked", [&](const TestRequest&) { return Fault::Chunked(200, body, 1); });
  server_.AddRoute("GET", "/close", [&](const TestRequest&) { return Fault::CloseDelimited(200, body); });
  auto transport = CreateHttpsTransport(Options());
  for (const char* route : {"/trickle", "/chunked", "/close"}) {
    SCOPED_TRACE(route);
    // The slow deliveries finish within the default request time-out, so the transport must wait
    // for them and not treat the pauses as a failure.
    EXPECT_EQ(transport->Send(Get(route)).body, body);
  }
}

TEST_F(HttpsTransportTest, RedirectsAreReturnedNotFollowed) {
  server_.AddRoute("GET", "/moved", [this](const TestRequest&) {
    TestResponse r = TestResponse::Empty(302);
    r.headers.emplace_back("Location", server_.ApiUrl("/elsewhere"));
    return r;
  });
  auto transport = CreateHttpsTransport(Options());
  HttpResponse response = transport->Send(Get("/moved"));
  EXPECT_EQ(response.status, 302);
  // The 302 comes back as the answer; no request is made to its Location.
  EXPECT_TRUE(server_.RequestsTo("GET", "/v1/api/elsewhere").empty());
}

TEST_F(HttpsTransportTest, RejectsUrlsThatAreNotHttps) {
  auto transport = CreateHttpsTransport(Options(false));
  for (const char* url : {"http://127.0.0.1/x", "https://user@127.0.0.1/x", "https:///x", "127.0.0.1/x"}) {
    HttpRequest request;
    request.url = url;
    // ParseHttpsUrl() refuses each of these before any connection or validation.
    EXPECT_THROW(transport->Send(request), ArgumentError) << url;
  }
}

TEST_F(HttpsTransportTest, HeaderValuesWithLineBreaksAreRefusedBeforeSending) {
  auto transport = CreateHttpsTransport(Options(false));
  HttpRequest request = Get("/x");
  // The CR LF in the value fails the check for line breaks, so the value cannot add a header of
  // its own.
  request.headers.push_back({"If-None-Match", "\"abc\"\r\nX-Injected: 1"});
  EXPECT_THROW(transport->Send(request), ArgumentError);
  // A space is not allowed in a token, so this header name is refused.
  request.headers = {{"Bad Name", "v"}};
  EXPECT_THROW(transport->Send(request), ArgumentError);
  request.headers.clear();
  request.method = "GET /x HTTP/1.1\r\n";
  EXPECT_THROW(transport->Send(request), ArgumentError);
  // Validation runs before any connection, so none of the three reached the server.
  EXPECT_TRUE(server_.Requests().empty());
}

// A listener whose accept queue is full drops new SYNs, so connecting hangs
// until the connect timeout (not the longer request timeout) ends it.
TEST_F(HttpsTransportTest, ConnectTimeoutIsAConnectionTimedOutSocketFailure) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname() reads back the port it took.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  // Eight non-blocking connects fill the backlog of 0, so the transport's SYN is left unanswered.
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  HttpsTransportOptions options = Options(false);
  // 300 ms is before the 5 s request deadline, so Connect() arms the connect timeout and its
  // expiry is reported as a SocketError of kind kTimedOut, not as a request time-out.
  options.connect_timeout = std::chrono::milliseconds(300);
  options.request_timeout = std::chrono::seconds(5);
  auto transport = CreateHttpsTransport(std::move(options));
  HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
  auto start = std::chrono::steady_clock::now();
  std::shared_ptr<const Error> holder;
  const Error& error = ExpectHttpFailure([&] { transport->Send(request); }, holder);
  auto elapsed = std::chrono::steady_clock::now() - start;
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  ASSERT_NE(error.Inner(), nullptr);
  if (error.Inner()->Kind() != ErrorKind::kSocket) GTEST_SKIP() << "this kernel accepted the connection";
  EXPECT_EQ(static_cast<const SocketError*>(error.Inner())->SocketKind(), SocketErrorKind::kTimedOut);
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

// True when a socket can be bound to [::1] in the calling thread's network
// namespace.
bool HasIpv6Loopback() {
  // The bind tests for the address itself; a socket that can be made does not show that [::1]
  // exists.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// Runs `body` where [::1] exists: in this thread when the loopback has it,
// else on a thread of its own inside a new network namespace whose loopback
// it brings up (root only). Fails, never skips, when neither works.
void WithIpv6Loopback(const std::function<void()>& body) {
  // unshare() gives only the calling thread the new namespace, so a thread of its own is used and
  // the test's thread keeps its network. The ioctl brings the namespace's loopback up. `failure`
  // is set on that thread and read after join(), and FAIL() runs on the test's thread.
  if (HasIpv6Loopback()) {
    body();
    return;
  }
  std::string failure;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = std::string("no [::1] here and no network namespace of our own: ") + std::strerror(errno);
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    const bool up = fd >= 0 && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0) ::close(fd);
    if (!up || !HasIpv6Loopback()) {
      failure = "the kernel gives no [::1] even in a fresh network namespace";
      return;
    }
    body();
  }).join();
  if (!failure.empty()) FAIL() << failure;
}

TEST(HttpsTransportIpv6Test, BracketedHostConnectsThroughTheAgentsServerCheck) {
  WithIpv6Loopback([] {
    // The server is made inside `body`, so it listens in whichever namespace WithIpv6Loopback()
    // chose.
    TestServer server(Testing::TestServerOptions{.ipv6 = true});
    server.AddRoute("GET", "/ping", [](const TestRequest&) { return TestResponse::Json(200, "{}"); },
                    Testing::TestRouteAuth::kAnonymous);
    Testing::TempDir dir;
    const auto trust = server.WriteTrustFiles(dir.Path());
    ASSERT_EQ(server.BaseUrl(), "https://[::1]:" + std::to_string(server.Port()));
    // The agent's own client and server check: the host of "[::1]" must be
    // found in the certificate as the address ::1.
    auto client = AgentVarnelHttpClient::CreateForEnrollment(trust.platform_ca_file.string(), server.BaseUrl());
    HttpRequest request;
    request.url = server.ApiUrl("/ping");
    EXPECT_EQ(client->Send(request, {}).status, 200);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The Host header keeps the brackets around the IPv6 address, followed by the port.
    EXPECT_EQ(requests[0].Header("Host"), "[::1]:" + std::to_string(server.Port()));
  });
}

}  // namespace
}  // namespace Varnel::Agent::Http
