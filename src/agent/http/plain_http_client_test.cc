/*
 * Tests the plain client and its use by probes against small servers in the same process.
 * PlainServer is a raw-socket server on a loopback port that gives every connection one fixed
 * reply after a delay and keeps the first request it read. Tests can therefore check both what the
 * client sent and how it handled the answer. The HTTPS cases use the shared test server, with the
 * CA they want trusted placed in SSL_CERT_FILE. Probe cases go through ProbeRunner with
 * CreateProbeHttpClient as its factory, so they check statuses and timings as the mesh sees them.
 */
#include "agent/http/plain_http_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "shared/diagnostics/errors.h"
#include "testing/server/test_server.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_pki.h"
#include "testing/support/test_time_scale.h"
#include "tovrin/probe/probe_runner.h"

namespace Varnel::Agent::Http {
namespace {

using namespace std::chrono_literals;
using Shared::Diagnostics::CanceledError;
using Shared::Diagnostics::ErrorKind;
using Shared::Diagnostics::HttpRequestError;
using Shared::Http::HttpRequest;
using Shared::Http::HttpResponse;
using Tovrin::Contracts::TovrinMeasurementPlanEntry;
using Tovrin::Contracts::TovrinProbeStatusKind;
using Tovrin::Contracts::TovrinProtocolKind;

// A plain HTTP server on a loopback address that answers every connection
// with `answer` after `delay`, and records the first request line.
class PlainServer {
 public:
  // The address is left at port 0 so that bind picks a free port, which getsockname reads back.
  // The serving thread starts only once the port is known.
  PlainServer(std::string answer, std::chrono::milliseconds delay = 0ms, bool ipv6 = false)
      : answer_(std::move(answer)), delay_(delay) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ipv6) {
      auto& address = reinterpret_cast<sockaddr_in6&>(storage);
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
      length = sizeof address;
    } else {
      auto& address = reinterpret_cast<sockaddr_in&>(storage);
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof address;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
      throw std::runtime_error("plain server");
    }
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                       : reinterpret_cast<sockaddr_in&>(storage).sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  // Stop is requested first, then shutdown of the listening socket makes the blocked accept4 fail,
  // so Serve returns. The join comes before close, so the thread never touches a closed
  // descriptor.
  ~PlainServer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }
  std::string FirstRequest() {
    std::lock_guard lock(mutex_);
    return first_request_;
  }

 private:
  // Reads only up to the end of the headers and never the request body. It replies once and closes
  // each connection, so the client must read the answer by its length or until close.
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        // An error or end of stream ends the read early; whatever was read is still recorded and
        // answered.
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        // Only the first connection's request is kept, so after a redirect loop the record shows
        // the first hop.
        if (first_request_.empty()) first_request_ = request;
      }
      // The delay starts after the request is read, so a client's measured time or time-out
      // includes it.
      std::this_thread::sleep_for(delay_);
      ::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  std::string answer_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::string first_request_;
  std::jthread thread_;
};

// The other fields keep HttpRequest's defaults; the request lines the servers record show that
// these go out as GET.
HttpRequest Get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

TovrinMeasurementPlanEntry Entry(TovrinProtocolKind kind, std::string host, std::optional<int> port) {
  TovrinMeasurementPlanEntry entry;
  entry.test_key = "http-probe";
  entry.protocol_kind = kind;
  entry.target_host = std::move(host);
  entry.target_port = port;
  return entry;
}

// Every probe gets the probe client, so answer bodies are read and dropped rather than bounded.
Tovrin::Probe::ProbeRunner Runner() {
  Tovrin::Probe::ProbeRunnerOptions options;
  options.http_client_factory = &CreateProbeHttpClient;
  return Tovrin::Probe::ProbeRunner(std::move(options));
}

// A chunked body must come back decoded to its payload, and the request line must carry the URL's
// target '/'.
TEST(PlainHttpClientTest, PlainGetReadsTheWholeAnswer) {
  PlainServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  HttpResponse response = CreatePlainHttpClient()->Send(Get("http://127.0.0.1:" + std::to_string(server.Port()) + "/"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hello");
  EXPECT_EQ(server.FirstRequest().rfind("GET / HTTP/1.1\r\n", 0), 0u) << server.FirstRequest();
}

// A 404 makes the probe an error but still gives a round-trip time. The 50 ms delay shows that the
// time covers the server's wait.
TEST(PlainHttpClientTest, ProbeStatusAndTimeOverPlainHttp) {
  PlainServer ok("HTTP/1.1 204 No Content\r\n\r\n");
  PlainServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 50ms);
  auto success = Runner().RunAsync(Entry(TovrinProtocolKind::Http, "127.0.0.1", ok.Port()), {});
  EXPECT_EQ(success.status_kind, TovrinProbeStatusKind::Success);
  auto not_found = Runner().RunAsync(Entry(TovrinProtocolKind::Http, "127.0.0.1", missing.Port()), {});
  EXPECT_EQ(not_found.status_kind, TovrinProbeStatusKind::Error);
  ASSERT_TRUE(not_found.rtt_ms.has_value());
  EXPECT_GE(*not_found.rtt_ms, 50);
}

// The probe is given the bare literal '::1'; the request must bracket it in the Host header and
// add the port.
TEST(PlainHttpClientTest, Ipv6LiteralTargetsAreBracketed) {
  PlainServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0ms, true);
  auto result = Runner().RunAsync(Entry(TovrinProtocolKind::Http, "::1", server.Port()), {});
  EXPECT_EQ(result.status_kind, TovrinProbeStatusKind::Success);
  EXPECT_NE(server.FirstRequest().find("Host: [::1]:" + std::to_string(server.Port()) + "\r\n"), std::string::npos)
      << server.FirstRequest();
}

// A probe never holds more of an answer than its limit.
TEST(PlainHttpClientTest, BodiesAreBounded) {
  // A 64 KiB body against a limit of 1024 bytes, sent first with Content-Length and then with
  // neither length nor chunking, so the body runs until close. Both must throw rather than cut the
  // body short.
  const std::string big(64 * 1024, 'x');
  PlainServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  // The aggregate's order is request_timeout, max_response_body_bytes, then max_redirects, which
  // keeps its default here.
  auto client = CreatePlainHttpClient({Testing::Scaled(10s), 1024});
  try {
    client->Send(Get("http://127.0.0.1:" + std::to_string(server.Port()) + "/"));
    ADD_FAILURE() << "an oversized body was accepted";
  } catch (const HttpRequestError& error) {
    EXPECT_NE(error.Message().find("exceeds the limit of 1024 bytes"), std::string::npos) << error.Message();
  }
  PlainServer endless("HTTP/1.1 200 OK\r\n\r\n" + big);  // no length: read until close
  EXPECT_THROW(CreatePlainHttpClient({Testing::Scaled(10s), 1024})
                   ->Send(Get("http://127.0.0.1:" + std::to_string(endless.Port()) + "/")),
               HttpRequestError);
}

// A probe reads a page of any size to its end without holding it, and times
// the whole answer.
TEST(PlainHttpClientTest, ProbesOfLargePagesSucceed) {
  // 6 MiB is above the default limit of 1 MiB, so these probes succeed only because the probe
  // client discards the body.
  const std::string page(6 * 1024 * 1024, 'x');
  PlainServer sized("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page);
  PlainServer until_close("HTTP/1.1 200 OK\r\n\r\n" + page);
  for (const PlainServer* server : {&sized, &until_close}) {
    auto result = Runner().RunAsync(Entry(TovrinProtocolKind::Http, "127.0.0.1", server->Port()), {});
    EXPECT_EQ(result.status_kind, TovrinProbeStatusKind::Success);
    EXPECT_TRUE(result.rtt_ms.has_value());
  }
  // The probe client still reports the status but hands back an empty body.
  HttpResponse response = CreateProbeHttpClient()->Send(Get("http://127.0.0.1:" + std::to_string(sized.Port()) + "/"));
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.body.empty());
}

// The 200 ms time-out is far below the server's 2 s delay, so the exchange times out and shows it
// as a kTimeout inner error. In the second half the stop comes at 100 ms under the default 10 s
// time-out, and the bound of 1500 ms proves the cancel did not wait for the server.
TEST(PlainHttpClientTest, TimeOutAndStop) {
  PlainServer slow("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 2s);
  const std::string url = "http://127.0.0.1:" + std::to_string(slow.Port()) + "/";
  try {
    CreatePlainHttpClient({200ms, 1024})->Send(Get(url));
    ADD_FAILURE();
  } catch (const HttpRequestError& error) {
    ASSERT_NE(error.Inner(), nullptr);
    EXPECT_EQ(error.Inner()->Kind(), ErrorKind::kTimeout);
  }
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(CreatePlainHttpClient()->Send(Get(url), stop.get_token()), CanceledError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// Both inputs are rejected before any connection is made; port 1 is never contacted, because the
// header check with its CR LF comes first.
TEST(PlainHttpClientTest, RefusesOtherSchemesAndInjectedHeaders) {
  EXPECT_THROW(CreatePlainHttpClient()->Send(Get("ftp://127.0.0.1/")), Shared::Diagnostics::ArgumentError);
  HttpRequest request = Get("http://127.0.0.1:1/");
  request.headers.push_back({"X-A", "b\r\nX-Injected: 1"});
  EXPECT_THROW(CreatePlainHttpClient()->Send(request), Shared::Diagnostics::ArgumentError);
}

// The 301 carries an absolute Location. The target's recorded request line shows the GET continued
// to '/landing'.
TEST(PlainHttpClientTest, RedirectsAreFollowedWithinBounds) {
  PlainServer target("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  PlainServer moved("HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1:" + std::to_string(target.Port()) +
                    "/landing\r\nContent-Length: 0\r\n\r\n");
  auto result = Runner().RunAsync(Entry(TovrinProtocolKind::Http, "127.0.0.1", moved.Port()), {});
  EXPECT_EQ(result.status_kind, TovrinProbeStatusKind::Success);
  EXPECT_EQ(target.FirstRequest().rfind("GET /landing HTTP/1.1\r\n", 0), 0u);

  // A server that redirects to itself forever: the client stops after its
  // limit and the probe reports the redirect as an error.
  PlainServer loop("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
  // With max_redirects 3 the client sends four requests and returns the last 302. The relative
  // '/again' resolves against the loop server's own origin each time.
  HttpResponse last = CreatePlainHttpClient({Testing::Scaled(10s), 1024, 3})
                          ->Send(Get("http://127.0.0.1:" + std::to_string(loop.Port()) + "/"));
  EXPECT_EQ(last.status, 302);
  EXPECT_EQ(Runner().RunAsync(Entry(TovrinProtocolKind::Http, "127.0.0.1", loop.Port()), {}).status_kind,
            TovrinProbeStatusKind::Error);
}

// Each row covers one branch of ResolveRedirectUrl: an absolute URL, an absolute path, a relative
// path with a '/' inside the query, a network-path reference, a foreign scheme, a blank Location
// and a base that is not http.
TEST(PlainHttpClientTest, RedirectLocations) {
  const struct {
    std::string base, location;
    std::optional<std::string> resolved;
  } cases[] = {
      {"http://a.test/x/y?q", "https://b.test/z", "https://b.test/z"},
      {"https://a.test:8443/x/y", "/z?k=v", "https://a.test:8443/z?k=v"},
      {"http://a.test/x/y?q=/w", "z", "http://a.test:80/x/z"},
      {"https://[::1]:9/", "//c.test/p", "https://c.test/p"},
      {"http://a.test/", "ftp://a.test/file", std::nullopt},
      {"http://a.test/", "  ", std::nullopt},
      {"ftp://a.test/", "/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveRedirectUrl(c.base, c.location), c.resolved) << c.location;
}

// HTTPS uses the system's trusted roots (here the test server's CA through
// SSL_CERT_FILE) and host-name rules, never the agent's platform CA.
class PlainHttpsTest : public ::testing::Test {
 protected:
  // SSL_CERT_FILE is process-wide, so its previous value is saved here for TearDown to put back
  // after Trust has changed it.
  void SetUp() override {
    const char* previous = std::getenv("SSL_CERT_FILE");
    if (previous != nullptr) previous_ = previous;
    server_.AddRoute("GET", "/probe", [](const Testing::TestRequest&) { return Testing::TestResponse::Text(200, "ok"); },
                     Testing::TestRouteAuth::kAnonymous);
  }
  void TearDown() override {
    if (previous_) {
      ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  // Writes the PEM into the temporary directory and points SSL_CERT_FILE at it, replacing the
  // trusted roots for this process.
  void Trust(const std::string& pem) {
    Testing::WriteFile(dir_ / "roots.pem", pem);
    ::setenv("SSL_CERT_FILE", (dir_ / "roots.pem").c_str(), 1);
  }

  Testing::TestServer server_;
  Testing::TempDir dir_;
  std::optional<std::string> previous_;
};

TEST_F(PlainHttpsTest, TrustedServerAnswers) {
  Trust(server_.PlatformCaPem());
  HttpResponse response = CreatePlainHttpClient()->Send(Get(server_.ApiUrl("/probe")));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "ok");
  // The probe asks for "/", which this server does not serve: an answer
  // still, so an error with its time.
  auto result = Runner().RunAsync(Entry(TovrinProtocolKind::Https, "127.0.0.1", server_.Port()), {});
  // Any HTTP answer the probe gets, even an error, comes with a time.
  EXPECT_EQ(result.status_kind, TovrinProbeStatusKind::Error);
  EXPECT_TRUE(result.rtt_ms.has_value());
}

// The raw route serves 6 MiB over TLS, checking that the HTTPS stage also discards the body for
// probes.
TEST_F(PlainHttpsTest, ProbeOfALargePageSucceeds) {
  Trust(server_.PlatformCaPem());
  const std::string page(6 * 1024 * 1024, 'x');
  server_.AddRawRoute("GET", "/", [&page](const Testing::TestRequest&) { return Testing::TestResponse::Text(200, page); },
                      Testing::TestRouteAuth::kAnonymous);
  auto result = Runner().RunAsync(Entry(TovrinProtocolKind::Https, "127.0.0.1", server_.Port()), {});
  EXPECT_EQ(result.status_kind, TovrinProbeStatusKind::Success);
  EXPECT_TRUE(result.rtt_ms.has_value());
}

// The 302 from https to http is returned unchanged. The plain server's empty record proves that no
// request reached it.
TEST_F(PlainHttpsTest, NoRedirectFromHttpsDownToHttp) {
  Trust(server_.PlatformCaPem());
  PlainServer plain("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  const std::string downgrade = "http://127.0.0.1:" + std::to_string(plain.Port()) + "/";
  server_.AddRoute("GET", "/down", [downgrade](const Testing::TestRequest&) {
        Testing::TestResponse response = Testing::TestResponse::Empty(302);
        response.headers.push_back({"Location", downgrade});
        return response;
      }, Testing::TestRouteAuth::kAnonymous);
  EXPECT_EQ(CreatePlainHttpClient()->Send(Get(server_.ApiUrl("/down"))).status, 302);
  EXPECT_EQ(plain.FirstRequest(), "");
}

// Trusting an unrelated root makes the handshake fail with a kTls inner error. The probe gets no
// answer, so it has no time.
TEST_F(PlainHttpsTest, UntrustedServerFailsWithoutTime) {
  Trust(Testing::TestCertificateAuthority::CreateRoot("Other Root").CertificatePem());
  try {
    CreatePlainHttpClient()->Send(Get(server_.ApiUrl("/probe")));
    ADD_FAILURE();
  } catch (const HttpRequestError& error) {
    ASSERT_NE(error.Inner(), nullptr);
    EXPECT_EQ(error.Inner()->Kind(), ErrorKind::kTls);
  }
  auto result = Runner().RunAsync(Entry(TovrinProtocolKind::Https, "127.0.0.1", server_.Port()), {});
  EXPECT_EQ(result.status_kind, TovrinProbeStatusKind::Error);
  EXPECT_FALSE(result.rtt_ms.has_value());
}

}  // namespace
}  // namespace Varnel::Agent::Http
