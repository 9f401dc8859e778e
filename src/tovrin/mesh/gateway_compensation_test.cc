/*
 * Tests gateway compensation, the baseline provider and the runner wrapper together. A manual
 * clock drives the steady and wall time separately. The fake measurement answers from a queue and
 * records each gateway it is asked about. A table checks each compensation rule, and the provider
 * tests check trimming, gateway changes, failed samples and ageing.
 */
#include <gtest/gtest.h>

#include "shared/diagnostics/errors.h"
#include "testing/support/log_capture.h"
#include "tovrin/mesh/gateway_compensated_probe_runner.h"
#include "tovrin/mesh/gateway_rtt_baseline_provider.h"
#include "tovrin/mesh/testing/mesh_test_doubles.h"

namespace Varnel::Tovrin::Mesh {
namespace {

using Contracts::TovrinProbeResultItem;
using Contracts::TovrinProbeStatusKind;
using Contracts::TovrinProtocolKind;
using Contracts::TovrinUtcTime;
using std::chrono::minutes;
using std::chrono::seconds;
using Testing::ManualTovrinMeshClock;

std::shared_ptr<ManualTovrinMeshClock> NewClock() {
  return std::make_shared<ManualTovrinMeshClock>(TovrinUtcTime(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1)));
}

Contracts::TovrinNetworkInventoryRequest WithGateway(std::optional<std::string> gateway) {
  Contracts::TovrinNetworkInventoryRequest inventory;
  inventory.gateway_ipv4 = std::move(gateway);
  return inventory;
}

// A provider whose measurement answers from a queue and counts calls.
struct Baseline {
  // The clock starts at 2025-01-01T00:00:00 UTC.
  std::shared_ptr<ManualTovrinMeshClock> clock = NewClock();
  std::vector<std::optional<double>> answers;
  std::vector<std::string> measured;
  Varnel::Testing::LogCapture log;
  // Each call pops the front answer, so a test must queue one answer per expected measurement. The
  // call also checks that the provider asks for kSampleCount samples.
  GatewayRttBaselineProvider provider{clock, log.Logger(), [this](std::string_view gateway, int samples, std::stop_token) {
                                        EXPECT_EQ(samples, 3);
                                        measured.emplace_back(gateway);
                                        std::optional<double> answer = answers.front();
                                        answers.erase(answers.begin());
                                        return answer;
                                      }};
};

// Loss and trace id are set so the table can check they survive every copy.
TovrinProbeResultItem Result(TovrinProtocolKind protocol, TovrinProbeStatusKind status, std::optional<double> rtt) {
  TovrinProbeResultItem result;
  result.test_key = "k";
  result.protocol_kind = protocol;
  result.status_kind = status;
  result.rtt_ms = rtt;
  result.loss_percent = 10;
  result.trace_id = "trace";
  return result;
}

TEST(GatewayCompensationTest, CompensationTable) {
  struct Case {
    const char* name;
    TovrinProbeResultItem result;
    std::optional<double> baseline;  // measured 0 s ago unless `age` says otherwise
    seconds age;
    TovrinProbeStatusKind status;
    std::optional<double> rtt;
    bool marked;
  };
  using P = TovrinProtocolKind;
  using S = TovrinProbeStatusKind;
  // With a 15-minute maximum age, 900 s is still fresh and 901 s is not; the stale case keeps the
  // raw 12.0 ms.
  const Case cases[] = {
      {"icmp success minus a fresh baseline", Result(P::Icmp, S::Success, 12.0), 2.5, seconds(0), S::Success, 9.5, false},
      {"icmp below the baseline", Result(P::Icmp, S::Success, 2.0), 2.5, seconds(0), S::Error, std::nullopt, true},
      {"icmp equal to the baseline", Result(P::Icmp, S::Success, 2.5), 2.5, seconds(0), S::Error, std::nullopt, true},
      {"baseline at its maximum age", Result(P::Icmp, S::Success, 12.0), 2.5, seconds(900), S::Success, 9.5, false},
      {"baseline a second too old", Result(P::Icmp, S::Success, 12.0), 2.5, seconds(901), S::Success, 12.0, false},
      {"no baseline", Result(P::Icmp, S::Success, 12.0), std::nullopt, seconds(0), S::Success, 12.0, false},
      {"icmp unreachable passes", Result(P::Icmp, S::Unreachable, 1.0), 2.5, seconds(0), S::Unreachable, 1.0, false},
      {"icmp timeout with zero rtt passes", Result(P::Icmp, S::Timeout, 0.0), 2.5, seconds(0), S::Timeout, 0.0, false},
      {"tcp zero rtt", Result(P::Tcp, S::Success, 0.0), std::nullopt, seconds(0), S::Error, std::nullopt, true},
      {"dns negative rtt", Result(P::Dns, S::Success, -1.0), 2.5, seconds(0), S::Error, std::nullopt, true},
      {"http positive rtt is not compensated", Result(P::Http, S::Success, 12.0), 2.5, seconds(0), S::Success, 12.0,
       false},
      {"success without rtt passes", Result(P::Icmp, S::Success, std::nullopt), 2.5, seconds(0), S::Success,
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    Baseline b;
    // Without a refresh the provider holds no baseline, which is the "no baseline" case.
    if (c.baseline) {
      b.answers = {c.baseline};
      b.provider.RefreshAsync(WithGateway("192.0.2.1"), {});
    }
    // Advancing after the measurement sets the baseline's age.
    b.clock->Advance(c.age);
    const TovrinProbeResultItem out =
        GatewayCompensatedProbeRunner::ApplyGatewayCompensation(c.result, b.provider, minutes(15), *b.log.Logger());
    EXPECT_EQ(out.status_kind, c.status) << c.name;
    EXPECT_EQ(out.rtt_ms, c.rtt) << c.name;
    EXPECT_EQ(out.error_phase_kind, c.marked ? std::optional<std::string>("gateway_compensation") : std::nullopt)
        << c.name;
    EXPECT_EQ(out.loss_percent, 10) << c.name;
    EXPECT_EQ(out.trace_id, "trace") << c.name;
  }
}

TEST(GatewayCompensationTest, BaselineFollowsTheInventoryGateway) {
  Baseline b;
  // The answers are used in order: 4.0 for the first gateway, none on its repeat, 0.0 and then 3.0
  // for the new gateway. The fifth answer is never asked for.
  b.answers = {4.0, std::nullopt, 0.0, 3.0, std::nullopt};
  // The padded gateway is trimmed before it is measured and stored.
  b.provider.RefreshAsync(WithGateway(" 192.0.2.1 "), {});
  EXPECT_EQ(b.provider.CurrentRttMs(), 4.0);
  EXPECT_EQ(b.provider.GatewayIpv4(), "192.0.2.1");
  EXPECT_TRUE(b.log.Contains("Gateway RTT baseline measured: 192.0.2.1 median 4.0 ms (3 traceroute/ping samples)."));
  // Same gateway, no sample: the earlier baseline stays, and ages out.
  b.clock->Advance(minutes(10));
  b.provider.RefreshAsync(WithGateway("192.0.2.1"), {});
  // The failed sample keeps the earlier 4.0 ms of the same gateway.
  EXPECT_EQ(b.provider.CurrentRttMs(), 4.0);
  EXPECT_TRUE(b.log.Contains("Gateway RTT baseline unavailable for 192.0.2.1; ICMP compensation disabled until next "
                             "inventory cycle."));
  // Ten plus six minutes makes the baseline 16 minutes old, past the 15-minute limit.
  b.clock->Advance(minutes(6));
  EXPECT_FALSE(b.provider.IsFresh(minutes(15)));
  // A new gateway clears the baseline before it is measured; 0 ms is no sample.
  b.provider.RefreshAsync(WithGateway("192.0.2.254"), {});
  EXPECT_EQ(b.provider.CurrentRttMs(), std::nullopt);
  b.provider.RefreshAsync(WithGateway("192.0.2.254"), {});
  EXPECT_EQ(b.provider.CurrentRttMs(), 3.0);
  EXPECT_TRUE(b.provider.IsFresh(minutes(15)));
  // No gateway: cleared without measuring.
  b.provider.RefreshAsync(WithGateway("  "), {});
  EXPECT_EQ(b.provider.CurrentRttMs(), std::nullopt);
  // A blank gateway clears without measuring, so four measurements were made, not five.
  EXPECT_EQ(b.measured.size(), 4u);
}

TEST(GatewayCompensationTest, BaselineAgeIgnoresStepsOfTheWallClock) {
  Baseline b;
  b.answers = {2.0};
  b.provider.RefreshAsync(WithGateway("192.0.2.1"), {});
  // The wall clock jumps back five hours while steady time moves on 16 minutes; age follows steady
  // time, so the baseline is stale.
  b.clock->StepWallClock(-std::chrono::hours(5));
  b.clock->Advance(minutes(16));
  EXPECT_FALSE(b.provider.IsFresh(minutes(15)));
  Baseline c;
  c.answers = {2.0};
  c.provider.RefreshAsync(WithGateway("192.0.2.1"), {});
  // A five-hour forward jump of the wall clock alone does not age the baseline.
  c.clock->StepWallClock(std::chrono::hours(5));
  EXPECT_TRUE(c.provider.IsFresh(minutes(15)));
}

TEST(GatewayCompensationTest, RunnerWrapsTheInnerRunner) {
  Baseline b;
  b.answers = {2.5};
  b.provider.RefreshAsync(WithGateway("192.0.2.1"), {});
  auto inner = std::make_shared<Testing::ScriptedProbeRunner>();
  inner->rtt_ms = 12.0;
  // An aliasing pointer with an empty owner points at b.provider without owning it, so nothing is
  // deleted and `b` must outlive `runner`.
  auto baseline = std::shared_ptr<IGatewayRttBaselineProvider>(std::shared_ptr<void>(), &b.provider);
  GatewayCompensatedProbeRunner runner(inner, baseline, std::make_shared<Testing::FixedTovrinMeshConfig>(), nullptr);
  Contracts::TovrinMeasurementPlanEntry entry;
  entry.test_key = "icmp";
  // The inner runner's 12.0 ms minus the 2.5 ms baseline gives 9.5 ms.
  EXPECT_EQ(runner.RunAsync(entry, {}).rtt_ms, 9.5);
  // A cancellation thrown by the inner runner reaches the caller unchanged.
  inner->before_result = [](const auto&, std::stop_token) { throw Shared::Diagnostics::CanceledError("stop"); };
  EXPECT_THROW(runner.RunAsync(entry, {}), Shared::Diagnostics::CanceledError);
}

}  // namespace
}  // namespace Varnel::Tovrin::Mesh
