/*
 * Tests the mesh tick service against a scripted transport, a manual clock and fixed network
 * sources. The tests cover the failure-reason table, the inventory cadence on the monotonic clock,
 * probe upload and round-id logging, per-stage failure reporting and retry, when the run history
 * is written, once-per-plan logging of skipped entries, stop handling and the gate slot. The Tick
 * fixture wires a real collector, baseline provider and plan executor. Each test therefore drives
 * the service only through RunTick and the fields of the doubles.
 */
#include "tovrin/mesh/tovrin_mesh_cycle_service.h"

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "shared/diagnostics/errors.h"
#include "shared/hosting/sync_over_async.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "tovrin/mesh/file_tovrin_mesh_probe_run_history.h"
#include "tovrin/mesh/testing/mesh_test_doubles.h"
#include "tovrin/mesh/tovrin_mesh_iteration_failure.h"

namespace Varnel::Tovrin::Mesh {
namespace {

namespace D = Shared::Diagnostics;
using Contracts::TovrinMeasurementPlanEntry;
using Contracts::TovrinUtcTime;
using std::chrono::minutes;
using std::chrono::seconds;

// Each HTTP status, wrapped cause and error type maps to one fixed reason. Most reasons end with
// the stage in parentheses, while the timeout, cancel, I/O and fallback reasons embed it as
// "during S".
TEST(TovrinMeshIterationFailureTest, ReasonTable) {
  struct Case {
    std::shared_ptr<const D::Error> failure;
    std::string reason;
  };
  // A timeout wrapped in an HTTP error is described like a cancel, not like an HTTP failure.
  const auto timeout_inside = std::make_shared<D::HttpRequestError>("x", std::nullopt,
                                                                    std::make_shared<D::TimeoutError>("t"));
  const auto refused_inside = std::make_shared<D::HttpRequestError>(
      "x", std::nullopt, std::make_shared<D::SocketError>(D::SocketErrorKind::kConnectionRefused, "r"));
  const Case cases[] = {
      {std::make_shared<D::HttpRequestError>("x", 401), "client certificate was rejected for tovrin requests (stage: S)"},
      {std::make_shared<D::HttpRequestError>("x", 403), "client certificate was rejected for tovrin requests (stage: S)"},
      {std::make_shared<D::HttpRequestError>("x", 404),
       "tovrin API is not available on this varnel (update the hub) (stage: S)"},
      {std::make_shared<D::HttpRequestError>("x", 500),
       "varnel tovrin handler failed (check hub logs and database migrations) (stage: S)"},
      {std::make_shared<D::HttpRequestError>("x", 503), "varnel is not ready for tovrin requests (retry shortly) (stage: S)"},
      {std::make_shared<D::HttpRequestError>("x", 418), "varnel returned HTTP 418 for tovrin request (stage: S)"},
      {refused_inside, "could not reach the varnel (stage: S)"},
      {timeout_inside, "varnel did not respond in time during S; check hub reachability and try again"},
      {std::make_shared<D::JsonError>("x"), "tovrin response could not be read (stage: S)"},
      {std::make_shared<D::CanceledError>("x"), "varnel did not respond in time during S; check hub reachability and try again"},
      {std::make_shared<D::IoError>("x"), "connection to the varnel was interrupted during S"},
      {std::make_shared<D::InvalidStateError>("REFLECTION-BASED SERIALIZATION is off"),
       "tovrin request payload could not be encoded on this agent build (stage: S); report to support"},
      {std::make_shared<D::InvalidStateError>("other"), "varnel request was rejected or unavailable during S"},
      {std::make_shared<D::FormatError>("x"), "varnel request was rejected or unavailable during S"},
  };
  for (const Case& c : cases) EXPECT_EQ(TovrinMeshIterationFailure::Describe(*c.failure, "S"), c.reason);
  // An exception outside the diagnostics error types falls to the generic rejected-or-unavailable
  // reason.
  EXPECT_EQ(TovrinMeshIterationFailure::Describe(std::runtime_error("x"), "S"),
            "varnel request was rejected or unavailable during S");
}

// A transport whose every stage can fail, recording what it was asked.
class ScriptedTransport final : public ITovrinMeshTransport {
 public:
  // Each method appends its name before running its failure hook, so a call that fails is still
  // recorded.
  std::vector<std::string> calls;
  std::string plan_hash = "h";
  std::vector<TovrinMeasurementPlanEntry> entries;
  std::vector<Contracts::TovrinRejectedPlanEntry> rejected;
  // A hook that is set runs inside the matching method, and throwing from it fails that stage.
  std::function<void()> fail_inventory, fail_plan, fail_results;
  std::vector<Contracts::TovrinProbeResultBatchRequest> batches;

  std::size_t dropped = 0;

  std::shared_ptr<const Contracts::TovrinMeasurementPlanResponse> FetchMeasurementPlanAsync(std::stop_token) override {
    calls.push_back("plan");
    if (fail_plan) fail_plan();
    // A fresh object is returned on each fetch, so the service's pointer-identity shortcut never
    // fires here. The plan-hash comparisons are what these tests exercise.
    return std::make_shared<const Contracts::TovrinMeasurementPlanResponse>(
        Contracts::TovrinMeasurementPlanResponse{plan_hash, entries, rejected, dropped});
  }
  void PublishProbeResultsAsync(const Contracts::TovrinProbeResultBatchRequest& batch, std::stop_token) override {
    calls.push_back("results");
    if (fail_results) fail_results();
    // This is reached only when the hook did not throw, so batches holds only uploads that
    // succeeded.
    batches.push_back(batch);
  }
  void PublishNetworkInventoryAsync(const Contracts::TovrinNetworkInventoryRequest&, std::stop_token) override {
    calls.push_back("inventory");
    if (fail_inventory) fail_inventory();
  }
};

class FixedEgress final : public IPublicEgressResolver {
 public:
  std::optional<std::string> ResolveAsync(const std::optional<std::string>&, std::stop_token) override {
    // No public egress is ever resolved.
    return std::nullopt;
  }
};

class OneEthernetInterface final : public INetworkInterfaceSource {
 public:
  std::vector<NetworkInterfaceInfo> ListInterfaces() const override {
    // The same single interface is returned on every call.
    return {{"eth0", true, {"10.0.0.5"}, {"10.0.0.1"}}};
  }
};

struct Tick {
  // Time moves only when a test advances or steps it, so every record made within one tick carries
  // the same instant.
  std::shared_ptr<Testing::ManualTovrinMeshClock> clock = std::make_shared<Testing::ManualTovrinMeshClock>(
      TovrinUtcTime(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1)));
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<Testing::ScriptedProbeRunner> runner = std::make_shared<Testing::ScriptedProbeRunner>();
  std::shared_ptr<Testing::RecordingStatusReporter> status = std::make_shared<Testing::RecordingStatusReporter>();
  int gateway_measurements = 0;
  Varnel::Testing::LogCapture log;
  std::shared_ptr<TovrinMeshCycleService> service;

  // `history` null: the executor's in-memory history.
  explicit Tick(std::shared_ptr<ITovrinMeshProbeRunHistory> history = nullptr) {
    TovrinMeshCycleDependencies deps;
    deps.config = std::make_shared<Testing::FixedTovrinMeshConfig>();
    deps.transport = transport;
    deps.inventory_collector = std::make_shared<NetworkInventoryCollector>(
        std::make_shared<FixedEgress>(), std::make_shared<OneEthernetInterface>(), [this] { return clock->UtcNow(); });
    deps.gateway_baseline = std::make_shared<GatewayRttBaselineProvider>(
        clock, nullptr, [this](std::string_view, int, std::stop_token) {
          ++gateway_measurements;
          return std::optional<double>(1.0);
        });
    deps.plan_executor = std::make_shared<MeasurementPlanExecutor>(runner, clock, nullptr, std::move(history));
    deps.logger = log.Logger();
    deps.status_reporter = status;
    deps.clock = clock;
    service = std::make_shared<TovrinMeshCycleService>(std::move(deps));
  }
};

// Every entry gets the same target; only the key and the optional round id vary.
TovrinMeasurementPlanEntry Entry(std::string key, std::optional<std::string> round = std::nullopt) {
  TovrinMeasurementPlanEntry entry;
  entry.test_key = std::move(key);
  entry.target_host = "192.0.2.1";
  entry.path_round_id = std::move(round);
  return entry;
}

TEST(TovrinMeshCycleServiceTest, InventoryCadenceFollowsTheMonotonicClock) {
  Tick t;
  t.service->RunTick({});
  EXPECT_EQ(t.transport->calls, (std::vector<std::string>{"inventory", "plan"}));
  EXPECT_EQ(t.gateway_measurements, 1);
  EXPECT_TRUE(t.log.Contains("Tovrin mesh tick: plan entries 0, probes run 0, published 0, path round id(s) none."));
  // A wall clock set back or forward does not move the cadence.
  t.clock->StepWallClock(-std::chrono::hours(2));
  t.clock->Advance(minutes(14));
  // After 14 steady minutes, with the wall clock set back and then forward, nothing is collected.
  // One more minute makes it due, so the fixed config's interval is over 14 and at most 15
  // minutes.
  t.service->RunTick({});
  t.clock->StepWallClock(std::chrono::hours(5));
  t.service->RunTick({});
  EXPECT_EQ(t.gateway_measurements, 1);
  t.clock->Advance(minutes(1));
  t.service->RunTick({});
  EXPECT_EQ(t.gateway_measurements, 2);
  EXPECT_EQ(std::count(t.transport->calls.begin(), t.transport->calls.end(), "inventory"), 2);
}

TEST(TovrinMeshCycleServiceTest, RunsDueEntriesUploadsAndReportsRoundIds) {
  Tick t;
  const std::string round_a = "aaaaaaaa-0000-4000-8000-00000000000a";
  const std::string round_b = "bbbbbbbb-0000-4000-8000-00000000000b";
  // Round a appears on two path keys and round b also on an icmp key, while path:4 has no round
  // id. All five results upload, and the log lists a then b once each.
  t.transport->entries = {Entry("path:1", round_a), Entry("path:2", round_b), Entry("path:3", round_a),
                          Entry("icmp:1", round_b), Entry("path:4")};
  t.service->RunTick({});
  ASSERT_EQ(t.transport->batches.size(), 1u);
  EXPECT_EQ(t.transport->batches[0].results.size(), 5u);
  EXPECT_TRUE(t.log.Contains("Tovrin mesh tick: plan entries 5, probes run 5, published 5, path round id(s) " +
                             round_a + ", " + round_b + "."));
  EXPECT_EQ(t.status->Calls(), (std::vector<std::string>{"clear"}));
  // Nothing due on the next tick: no upload.
  t.clock->Advance(seconds(30));
  t.service->RunTick({});
  EXPECT_EQ(t.transport->batches.size(), 1u);
  EXPECT_TRUE(t.log.Contains("Tovrin mesh tick: plan entries 5, probes run 0, published 0, path round id(s) none."));
}

TEST(TovrinMeshCycleServiceTest, FailedStagesAreReportedAndRetried) {
  Tick t;
  t.transport->fail_inventory = [] { throw D::HttpRequestError("x", 503); };
  // The inventory stage fails first, so the plan is never fetched.
  t.service->RunTick({});
  EXPECT_EQ(t.transport->calls, (std::vector<std::string>{"inventory"}));
  const std::string reason = "varnel is not ready for tovrin requests (retry shortly) (stage: network inventory)";
  EXPECT_TRUE(t.log.Contains("Tovrin mesh iteration failed: " + reason));
  EXPECT_EQ(t.status->Calls(), (std::vector<std::string>{"set:" + reason}));

  t.transport->fail_inventory = nullptr;
  t.transport->fail_plan = [] {
    throw D::HttpRequestError("x", std::nullopt,
                              std::make_shared<D::SocketError>(D::SocketErrorKind::kConnectionRefused, "r"));
  };
  t.service->RunTick({});  // the inventory pass is repeated after its failure
  // The count is two because the failed pass never stored an inventory time.
  EXPECT_EQ(std::count(t.transport->calls.begin(), t.transport->calls.end(), "inventory"), 2);
  EXPECT_EQ(t.status->Calls().back(), "set:could not reach the varnel (stage: measurement plan)");

  t.transport->fail_plan = nullptr;
  t.transport->entries = {Entry("icmp:1")};
  // Probes run but the upload throws, so the reason names the probe upload stage.
  t.transport->fail_results = [] { throw D::HttpRequestError("x", 418); };
  t.service->RunTick({});
  EXPECT_EQ(t.status->Calls().back(), "set:varnel returned HTTP 418 for tovrin request (stage: probe upload)");

  t.transport->fail_results = nullptr;
  t.transport->entries = {Entry("icmp:2")};
  // A new key runs and uploads, and the successful tick clears the issue.
  t.service->RunTick({});
  EXPECT_EQ(t.status->Calls().back(), "clear");
}

// The history file's content, empty when there is none.
std::string ReadHistoryFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<TovrinMeasurementPlanEntry> NumberedEntries(std::size_t count) {
  std::vector<TovrinMeasurementPlanEntry> entries;
  for (std::size_t i = 0; i < count; ++i) entries.push_back(Entry("icmp:" + std::to_string(i)));
  return entries;
}

// A tick writes the history file once, after its probes: never while they
// run, however many are due, and then with every record of the tick.
TEST(TovrinMeshCycleServiceTest, RunHistoryIsSavedOnceAfterTheTicksProbes) {
  Varnel::Testing::TempDir dir;
  auto history = std::make_shared<FileTovrinMeshProbeRunHistory>(dir.Path().string());
  Tick t(history);
  constexpr std::size_t kCount = 200;
  t.transport->entries = NumberedEntries(kCount);
  std::string before_tick;
  std::size_t changed_during_probes = 0;
  // Runs before each probe result and counts any change of the file while probes are still
  // running.
  t.runner->before_result = [&](const TovrinMeasurementPlanEntry&, std::stop_token) {
    if (ReadHistoryFile(history->Path()) != before_tick) ++changed_during_probes;
  };
  for (int tick = 0; tick < 2; ++tick) {  // a first tick, then one with every entry due again
    before_tick = ReadHistoryFile(history->Path());
    t.service->RunTick({});
    EXPECT_EQ(changed_during_probes, 0u) << "tick " << tick;
    const auto saved = FileTovrinMeshProbeRunHistory::Parse(ReadHistoryFile(history->Path()));
    ASSERT_EQ(saved.size(), kCount) << "tick " << tick;
    // The manual clock stands still during the tick, so every record carries the tick's time.
    for (const auto& [key, time] : saved) EXPECT_EQ(time, t.clock->UtcNow()) << key;
    t.clock->Advance(minutes(2));
  }
  EXPECT_EQ(t.transport->batches.size(), 2u);
  EXPECT_EQ(t.status->Calls(), (std::vector<std::string>{"clear", "clear"}));
}

// A tick that fails or is stopped mid-plan still saves the runs it recorded.
TEST(TovrinMeshCycleServiceTest, RunsRecordedBeforeAFailureOrAStopAreSaved) {
  for (const bool stopping : {false, true}) {
    Varnel::Testing::TempDir dir;
    auto history = std::make_shared<FileTovrinMeshProbeRunHistory>(dir.Path().string());
    Tick t(history);
    std::stop_source stop;
    t.transport->entries = NumberedEntries(3);
    // The third entry fails, either as a plain I/O failure or as a cancel thrown after requesting
    // stop.
    t.runner->before_result = [&](const TovrinMeasurementPlanEntry& entry, std::stop_token) {
      if (entry.test_key != "icmp:2") return;
      if (!stopping) throw D::IoError("probe failed");
      stop.request_stop();
      throw D::CanceledError("stopped");
    };
    if (stopping) {
      // With stop requested, the service rethrows the cancel instead of reporting it.
      EXPECT_THROW(t.service->RunTick(stop.get_token()), D::CanceledError);
    } else {
      t.service->RunTick({});
    }
    const auto saved = FileTovrinMeshProbeRunHistory::Parse(ReadHistoryFile(history->Path()));
    // The first two entries ran before the failure and reached the file through the save on the
    // failure path.
    EXPECT_EQ(saved.size(), 2u) << "stopping " << stopping;
    EXPECT_TRUE(saved.contains("icmp:0") && saved.contains("icmp:1")) << "stopping " << stopping;
  }
}

// A save that fails fails the tick at the probe execution stage, as a failed
// write always did: reported, results dropped; the next tick saves again.
TEST(TovrinMeshCycleServiceTest, AFailedHistorySaveIsReportedAndRetried) {
  Varnel::Testing::TempDir dir;
  auto history = std::make_shared<FileTovrinMeshProbeRunHistory>(dir.Path().string());
  Tick t(history);
  t.transport->entries = NumberedEntries(3);
  std::filesystem::create_directory(history->Path());  // the rename over a directory fails
  t.service->RunTick({});
  // The save failure is described at the probe execution stage. The upload never runs, so no batch
  // is sent.
  const std::string reason = "connection to the varnel was interrupted during probe execution";
  EXPECT_TRUE(t.log.Contains("Tovrin mesh iteration failed: " + reason)) << t.log.Joined();
  EXPECT_EQ(t.status->Calls(), (std::vector<std::string>{"set:" + reason}));
  EXPECT_TRUE(t.transport->batches.empty());

  std::filesystem::remove(history->Path());
  t.clock->Advance(seconds(30));  // nothing due: the records stayed in memory
  t.service->RunTick({});
  EXPECT_EQ(t.status->Calls().back(), "clear");
  // The three records kept in memory from the failed tick are written by this tick's save.
  EXPECT_EQ(FileTovrinMeshProbeRunHistory::Parse(ReadHistoryFile(history->Path())).size(), 3u);
}

TEST(TovrinMeshCycleServiceTest, PlanEntriesThatCouldNotBeReadAreLoggedOncePerPlan) {
  Tick t;
  t.transport->entries = {Entry("icmp:1")};
  const std::string line_a =
      "Tovrin measurement plan entries skipped: 2 of 3 could not be read (entry 0: protocol kind is required.)";
  const std::string line_b =
      "Tovrin measurement plan entries skipped: 1 of 2 could not be read (entry 1: ip version is required.)";
  struct Case {
    std::string plan_hash;
    std::vector<Contracts::TovrinRejectedPlanEntry> rejected;
    std::size_t line_a_count;
    std::size_t line_b_count;
  } cases[] = {
      {"h", {{0, "protocol kind is required."}, {2, "ip version is required."}}, 1, 0},
      {"h", {{0, "protocol kind is required."}, {2, "ip version is required."}}, 1, 0},  // the cached plan again
      {"h2", {{1, "ip version is required."}}, 1, 1},
      {"h2", {}, 1, 1},
      {"h", {{0, "protocol kind is required."}, {2, "ip version is required."}}, 2, 1},
  };
  // First, h logs line a. The same h with the same refusals then logs nothing. h2 logs line b, and
  // h2 with no refusals returns before any comparison. Finally h differs from the stored h2
  // refusals, so line a is logged a second time.
  for (const Case& c : cases) {
    t.transport->plan_hash = c.plan_hash;
    t.transport->rejected = c.rejected;
    // One minute between ticks makes the single readable entry due each time, as the batch count
    // at the end confirms.
    t.clock->Advance(minutes(1));
    t.service->RunTick({});
    EXPECT_EQ(t.log.Count(line_a), c.line_a_count) << c.plan_hash << "\n" << t.log.Joined();
    EXPECT_EQ(t.log.Count(line_b), c.line_b_count) << c.plan_hash << "\n" << t.log.Joined();
  }
  // The readable entry still ran on every tick, and no tick failed.
  EXPECT_EQ(t.transport->batches.size(), std::size(cases));
  EXPECT_FALSE(t.log.Contains("iteration failed"));
}

TEST(TovrinMeshCycleServiceTest, PlanEntriesPastTheLimitAreLoggedOncePerPlan) {
  Tick t;
  t.transport->entries = {Entry("icmp:1")};
  t.transport->dropped = 7;
  // The limit in the text is TovrinMeshJsonContext::kMaxPlanEntries as the service formats it.
  const std::string line = "Tovrin measurement plan entries dropped: 7 past the first 10000 were not read";
  for (int tick = 0; tick < 3; ++tick) {
    t.clock->Advance(minutes(1));
    t.service->RunTick({});
  }
  // The hash and the count stay the same across all three ticks, so only the first tick warns.
  EXPECT_EQ(t.log.Count(line), 1u) << t.log.Joined();
  EXPECT_EQ(t.transport->batches.size(), 3u);
}

TEST(TovrinMeshCycleServiceTest, StopDuringATickIsNeitherLoggedNorReported) {
  Tick t;
  std::stop_source stop;
  t.transport->entries = {Entry("icmp:1"), Entry("icmp:2")};
  // The first probe requests the stop and throws a cancel, so no result is uploaded.
  t.runner->before_result = [&](const TovrinMeasurementPlanEntry&, std::stop_token) {
    stop.request_stop();
    throw D::CanceledError("stopped");
  };
  EXPECT_THROW(t.service->RunTick(stop.get_token()), D::CanceledError);
  EXPECT_TRUE(t.status->Calls().empty());
  EXPECT_FALSE(t.log.Contains("iteration failed"));
  EXPECT_EQ(std::count(t.transport->calls.begin(), t.transport->calls.end(), "results"), 0);
  // The gate slot is released even though the tick ended with an exception.
  EXPECT_EQ(Shared::Hosting::CatalogueDbConcurrencyGate::Depth(), 0);
}

TEST(TovrinMeshCycleServiceTest, TickHoldsOneGateSlotForItsWholeLength) {
  Tick t;
  t.transport->entries = {Entry("icmp:1")};
  int depth_during_probe = -1;
  t.runner->before_result = [&](const TovrinMeasurementPlanEntry&, std::stop_token) {
    depth_during_probe = Shared::Hosting::CatalogueDbConcurrencyGate::Depth();
  };
  t.service->RunTick({});
  // Exactly one slot is held inside the tick, and it is given back afterwards.
  EXPECT_EQ(depth_during_probe, 1);
  EXPECT_EQ(Shared::Hosting::CatalogueDbConcurrencyGate::Depth(), 0);
}

TEST(TovrinMeshCycleServiceTest, InventoryHashIsUpperHexSha256OfTheWireForm) {
  Contracts::TovrinNetworkInventoryRequest inventory;
  const std::string hash = TovrinMeshCycleService::ComputeNetworkInventoryHash(inventory);
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // A change to any serialized field changes the digest.
  inventory.collected_at_utc += seconds(1);
  EXPECT_NE(TovrinMeshCycleService::ComputeNetworkInventoryHash(inventory), hash);
}

}  // namespace
}  // namespace Varnel::Tovrin::Mesh
