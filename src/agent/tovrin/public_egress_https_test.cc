// The egress lookup against a loopback HTTPS service: the test server on a
// route of its own, reached by a client without client certificate that
// trusts the server's test CA (standing in for the system's roots).
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "agent/http/agent_varnel_http_client.h"
#include "testing/server/test_server.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_time_scale.h"
#include "tovrin/mesh/public_egress_resolver.h"

namespace Varnel::Agent::Tovrin {
namespace {

using Varnel::Testing::TestRequest;
using Varnel::Testing::TestResponse;

TEST(PublicEgressHttpsTest, AnswersFromALoopbackService) {
  // Declared before the server, so a route still waiting on them when the
  // test ends is joined by the server's destructor while they exist.
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  Varnel::Testing::TempDir temp;
  Varnel::Testing::TestServer server;
  const auto trust = server.WriteTrustFiles(temp.Path());
  struct Case {
    const char* name;
    TestResponse answer;
    bool hang;
    std::optional<std::string> egress;
    const char* warning;
  };
  const Case cases[] = {
      {"good", TestResponse::Text(200, "203.0.113.7\n"), false, "203.0.113.7", nullptr},
      {"private", TestResponse::Text(200, "192.168.1.1"), false, std::nullopt,
       "Public egress probe failed: response was not a valid public IPv4 address."},
      {"garbage", TestResponse::Text(200, "<html><body>hello</body></html>"), false, std::nullopt,
       "Public egress probe failed: response was not a valid public IPv4 address."},
      {"empty", TestResponse::Text(200, ""), false, std::nullopt,
       "Public egress probe failed: response was not a valid public IPv4 address."},
      {"503", TestResponse::Text(503, "203.0.113.7"), false, std::nullopt,
       "Public egress probe failed: service returned status 503."},
      {"time-out", TestResponse::Text(200, "203.0.113.7"), true, std::nullopt,
       "Public egress probe failed: could not reach the configured probe service."},
  };
  for (const Case& c : cases) {
    server.AddRawRoute(
        "GET", "/ip",
        [&](const TestRequest&) {
          if (c.hang) {
            std::unique_lock lock(mutex);
            released.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
          }
          return c.answer;
        },
        Varnel::Testing::TestRouteAuth::kAnonymous);
    Varnel::Testing::LogCapture log;
    std::shared_ptr<Shared::Http::IHttpClient> client = Http::AgentVarnelHttpClient::CreateForEnrollment(
        trust.platform_ca_file.string(), server.BaseUrl(),
        c.hang ? std::chrono::milliseconds(300) : Varnel::Testing::Scaled(std::chrono::seconds(5)));
    Varnel::Tovrin::Mesh::PublicEgressResolver resolver(client, "  " + server.BaseUrl() + "/ip  ", log.Logger());
    EXPECT_EQ(resolver.ResolveAsync("10.0.0.5", {}), c.egress) << c.name;
    if (c.warning) {
      EXPECT_EQ(log.Lines().size(), 1u) << c.name;
      EXPECT_TRUE(log.Contains(c.warning)) << c.name << ": " << log.Joined();
    } else {
      EXPECT_TRUE(log.Lines().empty()) << c.name << ": " << log.Joined();
    }
  }
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  server.Stop();  // joins the route still answering the hung case before `cases` goes away
}

}  // namespace
}  // namespace Varnel::Agent::Tovrin
