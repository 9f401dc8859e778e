// The sync worker against a misbehaving server: resets mid-body, stalls past
// the request time-out, slow trickles, 5xx, malformed, deep and huge JSON,
// wrong content types. After every fault the worker is still running, has
// logged the failure on single lines, waits as its retry rules say (one
// minute after an unreachable or failing transport and after 502/503/504,
// five minutes otherwise), stays within its answer-size memory bound, and
// syncs again once the server behaves.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "agent/sync/certificate_sync_service.h"
#include "agent/sync/testing/sync_test_environment.h"
#include "gtest/gtest.h"
#include "testing/server/fault_answers.h"
#include "testing/support/log_capture.h"
#include "testing/support/sanitizer_build.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Sync {
namespace {

using namespace std::chrono_literals;
using Testing::TestResponse;
namespace Fault = Testing::FaultAnswers;

// Peak resident memory of this process so far, in bytes.
std::size_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

struct FaultCase {
  const char* name;
  std::function<TestResponse()> answer;
  bool quick_retry;
  std::string log_fragment;  // of the failure's line
  // The request time-out: what the faults that stall must outlast, patience
  // for the others.
  std::chrono::milliseconds timeout = Testing::Scaled(std::chrono::seconds(1));
};

TEST(CertificateSyncFaultTest, WorkerSurvivesEveryServerFaultAndRetriesAsItsRulesSay) {
  SyncTestEnvironment env;
  Testing::LogCapture log;
  auto sleeper = std::make_shared<Shared::Hosting::ManualWorkerSleeper>(/*auto_advance=*/false);
  CertificateSyncHost host = env.MakeHost();
  host.delay = Shared::Hosting::WorkerThreadDelay(sleeper);
  auto key_host = host.key_host;
  // A short request time-out, so stalls pass it quickly; a longer one for
  // the huge answers, so they meet the size limit first.
  auto timeout = std::make_shared<std::atomic<std::chrono::milliseconds>>(1s);
  host.create_client = [key_host, timeout](const Shared::Configuration::ClientConfig& config,
                                           std::string_view agent_id) {
    return Http::AgentVarnelHttpClient::CreateForMutualTls(config, agent_id, config.ServerUrl, timeout->load(),
                                                           key_host);
  };
  Testing::TestGrantedCertificate row;
  row.primary_dns_name = "www.example.test";
  env.Routes().Grant(row);
  auto service = std::make_shared<CertificateSyncService>(log.Logger(), env.ConfPath().string(), std::move(host));

  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::vector<FaultCase> cases = {
      {"huge chunked JSON", [] { return Fault::ChunkedFill(std::size_t{100} << 20, '['); }, true,
       "manifest request failed: network I/O failed", Testing::Scaled(60s)},
      {"huge close-delimited JSON", [] { return Fault::CloseDelimitedFill(std::size_t{100} << 20, ' '); }, true,
       "manifest request failed: network I/O failed", Testing::Scaled(60s)},
      {"reset mid-body", [] { return Fault::ResetMidBody(50'000, 10'000); }, true, "retrying in 1 minute"},
      {"stall before the headers", [] { return Fault::Stall(30s, false); }, true, "request timed out", 1s},
      {"stall after the headers", [] { return Fault::Stall(30s, true); }, true, "request timed out", 1s},
      {"trickle slower than the time-out", [] { return Fault::Trickle(std::string(400, ' ') + "[]", 1, 20ms); }, true,
       "request timed out", 1s},
      {"HTTP 500", [] { return TestResponse::Error(500, "internal"); }, false, "(HTTP 500)"},
      {"HTTP 502 with HTML", [] { return TestResponse::Text(502, "<html>bad gateway</html>", "text/html"); }, true,
       "(HTTP 502)"},
      {"HTTP 504", [] { return TestResponse::Empty(504); }, true, "(HTTP 504)"},
      {"truncated JSON", [] { return TestResponse::Json(200, R"([{"primary_dns_name": "www.exa)"); }, false,
       "unhandled sync error"},
      {"deeply nested JSON", [&] { return Fault::Chunked(200, deep); }, false, "unhandled sync error"},
      {"HTML with status 200", [] { return TestResponse::Text(200, "<html>login</html>", "text/html"); }, false,
       "unhandled sync error"},
      {"JSON object instead of rows", [] { return TestResponse::Json(200, R"({"rows": []})"); }, false,
       "unhandled sync error"},
      {"rows of the wrong types", [] { return TestResponse::Json(200, R"([1, "two", null])"); }, false,
       "unhandled sync error"},
  };

  const std::size_t resident_before = PeakResidentBytes();
  env.Routes().SetManifestResponse(cases[0].answer());
  timeout->store(cases[0].timeout);
  service->Start(std::stop_token());
  ASSERT_TRUE(sleeper->WaitForRequests(1));
  sleeper->Advance(3s);  // start-up jitter
  ASSERT_TRUE(sleeper->WaitForRequests(2));
  ASSERT_TRUE(sleeper->WaitForSleepers(1));
  sleeper->Advance(2s);  // first delay
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const FaultCase& c = cases[i];
    SCOPED_TRACE(c.name);
    // The cycle may take its whole request time-out before it fails.
    ASSERT_TRUE(sleeper->WaitForRequests(3 + i, c.timeout + Testing::Scaled(30s))) << log.Joined();
    const std::chrono::milliseconds wait = sleeper->Requests().back();
    EXPECT_EQ(wait, c.quick_retry ? std::chrono::milliseconds(1min) : std::chrono::milliseconds(5min))
        << log.Joined();
    EXPECT_TRUE(service->IsRunning());
    const std::vector<std::string> lines = log.Lines();
    EXPECT_FALSE(log.Contains("sync: complete")) << log.Joined();
    EXPECT_TRUE(log.Contains(c.quick_retry ? "WARN: sync: retrying in 1 minute" : "sync: cycle ended"))
        << log.Joined();
    EXPECT_TRUE(log.Contains(c.log_fragment)) << log.Joined();
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
      EXPECT_LT(line.size(), 1000u) << line;
    }
    // The next cycle meets the next fault (or, after the last, a sound server).
    if (i + 1 < cases.size()) {
      env.Routes().SetManifestResponse(cases[i + 1].answer());
      timeout->store(cases[i + 1].timeout);
    } else {
      env.Routes().SetManifestResponse(std::nullopt);
    }
    log.Clear();
    ASSERT_TRUE(sleeper->WaitForSleepers(1));
    sleeper->Advance(wait);
  }
  ASSERT_TRUE(sleeper->WaitForRequests(3 + cases.size(), Testing::Scaled(30s)));
  EXPECT_TRUE(log.Contains("sync: complete; next run in 5 minutes")) << log.Joined();
  EXPECT_TRUE(std::filesystem::exists(env.DeployDir("www.example.test")));
  // Answers are capped at 16 MiB and may cost twice that while they grow.
  // Sanitizer runtimes keep freed memory in quarantine: no bound there.
  if (!Testing::kSanitizerBuild) {
    EXPECT_LT(PeakResidentBytes() - resident_before, std::size_t{48} << 20);
  }
  service->Stop();
}

}  // namespace
}  // namespace Varnel::Agent::Sync
