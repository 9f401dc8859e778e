/*
 * Tests MeasurementPlanExecutor through a Fixture that joins a manual clock, a scripted probe
 * runner, an in-memory history, a fixed random pick and a log capture. Two tables cover due-ness
 * and throttle-key classification. Scenario tests cover run order within a tick, triangulation
 * picking and group intervals, the process-wide generator, cancellation mid-tick, skipping
 * unusable keys together with retention, and log formatting. Each case builds its own Fixture, so
 * history and clock never carry over between cases.
 */
#include "tovrin/mesh/measurement_plan_executor.h"

#include <set>

#include <gtest/gtest.h>

#include "shared/diagnostics/errors.h"
#include "testing/support/log_capture.h"
#include "tovrin/mesh/testing/mesh_test_doubles.h"

namespace Varnel::Tovrin::Mesh {
namespace {

using Contracts::TovrinMeasurementPlanEntry;
using Contracts::TovrinUtcTime;
using std::chrono::seconds;
using Testing::ManualTovrinMeshClock;
using Testing::ScriptedProbeRunner;

// Their lowercase dash-free forms appear in the expected throttle keys, e.g.
// "path:a@bbbbbbbb00004000800000000000000b".
constexpr std::string_view kRoundA = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr std::string_view kRoundB = "bbbbbbbb-0000-4000-8000-00000000000b";

// Defaults to the 60 s minimum interval, so advancing the clock by 60 s makes an entry due again.
TovrinMeasurementPlanEntry Plain(std::string key, int interval = 60) {
  TovrinMeasurementPlanEntry entry;
  entry.test_key = std::move(key);
  entry.target_host = "192.0.2.1";
  entry.interval_seconds = interval;
  return entry;
}

// The traceroute protocol alone does not make a path entry; the "path:" key prefix that callers
// pass does.
TovrinMeasurementPlanEntry Path(std::string key, std::optional<std::string_view> round, int interval = 60) {
  TovrinMeasurementPlanEntry entry = Plain(std::move(key), interval);
  entry.protocol_kind = Contracts::TovrinProtocolKind::Traceroute;
  if (round) entry.path_round_id = std::string(*round);
  return entry;
}

// The section kind string must equal kTriangulationBootstrap for IsTriangulationCountryGrouped to
// hold, as the "triangulation" table case shows.
TovrinMeasurementPlanEntry Triangulation(std::string key, std::string country, int interval = 60) {
  TovrinMeasurementPlanEntry entry = Plain(std::move(key), interval);
  entry.section_kind = "triangulation_bootstrap";
  entry.triangulation_country_code = std::move(country);
  return entry;
}

struct Fixture {
  std::shared_ptr<ManualTovrinMeshClock> clock = std::make_shared<ManualTovrinMeshClock>(
      TovrinUtcTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1)));
  std::shared_ptr<ScriptedProbeRunner> runner = std::make_shared<ScriptedProbeRunner>();
  std::shared_ptr<InMemoryTovrinMeshProbeRunHistory> history = std::make_shared<InMemoryTovrinMeshProbeRunHistory>();
  // Returned by the injected random source for every group, whatever its size.
  std::size_t pick = 0;
  Varnel::Testing::LogCapture log;
  MeasurementPlanExecutor executor{runner, clock, log.Logger(), history, [this](std::size_t) { return pick; }};

  // Returns the test keys of the results in run order; a default stop token never requests a stop.
  std::vector<std::string> Run(const std::vector<TovrinMeasurementPlanEntry>& entries, std::stop_token stop = {}) {
    std::vector<std::string> keys;
    for (const auto& result : executor.ExecuteDueEntriesAsync(entries, stop)) keys.push_back(*result.test_key);
    return keys;
  }
};

TEST(MeasurementPlanExecutorTest, DueTable) {
  struct Case {
    const char* name;
    int interval;
    std::optional<std::chrono::seconds> last_run_ago;  // negative: in the future
    bool due;
  };
  const Case cases[] = {
      {"never ran", 60, std::nullopt, true},
      {"59 s ago", 60, seconds(59), false},
      {"60 s ago", 60, seconds(60), true},
      {"interval 10 is raised to 60", 10, seconds(30), false},
      {"interval 0 is raised to 60", 0, seconds(59), false},
      {"negative interval is raised to 60", -5, seconds(60), true},
      {"long interval", 3600, seconds(3599), false},
      {"record in the future after a clock step back", 60, seconds(-600), true},
  };
  // A fresh Fixture per case, so the Run after IsDue sees the same history that IsDue saw.
  for (const Case& c : cases) {
    Fixture f;
    const TovrinMeasurementPlanEntry entry = Plain("tcp:x", c.interval);
    if (c.last_run_ago) f.history->RecordRunUtc("tcp:x", f.clock->UtcNow() - *c.last_run_ago);
    EXPECT_EQ(f.executor.IsDue(entry), c.due) << c.name;
    // Run must agree with IsDue: one probe when due, none otherwise.
    EXPECT_EQ(f.Run({entry}).size(), c.due ? 1u : 0u) << c.name;
  }
}

TEST(MeasurementPlanExecutorTest, ThrottleKeysAndClassification) {
  struct Case {
    const char* name;
    TovrinMeasurementPlanEntry entry;
    std::optional<std::string> key;
    bool path;
    bool triangulation;
  };
  TovrinMeasurementPlanEntry by_section = Plain("trace-1");
  by_section.section_kind = "path_analysis";
  by_section.path_round_id = std::string(kRoundA);
  TovrinMeasurementPlanEntry zero_round = Path("path:peer", "00000000-0000-0000-0000-000000000000");
  TovrinMeasurementPlanEntry blank_country = Triangulation("tri", "  ");
  TovrinMeasurementPlanEntry tri_path = Triangulation("path:peer", "DE");
  TovrinMeasurementPlanEntry no_key = Plain("x");
  no_key.test_key.reset();
  // "blank country is plain" shows a whitespace-only country disables grouping; "path key beats
  // triangulation" shows both flags true, which ExecuteDueEntriesAsync resolves as a path entry.
  const Case cases[] = {
      {"path with round", Path("path:peer", kRoundA), "path:peer@aaaaaaaa000040008000" "00000000000a", true, false},
      {"path by section kind", by_section, "trace-1@aaaaaaaa00004000800000000000000a", true, false},
      {"path without round", Path("path:peer", std::nullopt), "path:peer", true, false},
      {"path with the zero round", zero_round, "path:peer", true, false},
      {"plain", Plain("icmp:1"), "icmp:1", false, false},
      {"triangulation", Triangulation("tri", "DE"), "tri", false, true},
      {"blank country is plain", blank_country, "tri", false, false},
      {"path key beats triangulation", tri_path, "path:peer", true, true},
      {"no test key", no_key, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MeasurementPlanExecutor::ProbeThrottleKey(c.entry), c.key) << c.name;
    EXPECT_EQ(MeasurementPlanExecutor::IsPathAnalysisEntry(c.entry), c.path) << c.name;
    EXPECT_EQ(MeasurementPlanExecutor::IsTriangulationCountryGrouped(c.entry), c.triangulation) << c.name;
  }
}

TEST(MeasurementPlanExecutorTest, RunOrderPathBatchAndPlainThrottlingWithinATick) {
  Fixture f;
  const std::vector<TovrinMeasurementPlanEntry> plan = {
      Path("path:b", kRoundA), Plain("plain:1"), Path("path:a", kRoundB), Plain("plain:1"), Plain("plain:2"),
      Path("path:a", kRoundB)};
  // Path entries run last in test-key order; both "path:a" entries were due
  // at scan time; the second "plain:1" is no longer due once the first ran.
  EXPECT_EQ(f.Run(plan), (std::vector<std::string>{"plain:1", "plain:2", "path:a", "path:a", "path:b"}));
  // path:a (kRoundB) sorts before path:b (kRoundA), so kRoundB is listed first and the repeated
  // round only once.
  EXPECT_EQ(f.log.Count("Reachability path trace batch starting: 3 due entries, path round id(s) " +
                        std::string(kRoundB) + ", " + std::string(kRoundA)),
            1u);
  // Path runs are recorded under the key with the round suffix.
  EXPECT_TRUE(f.history->TryGetLastRunUtc("path:a@bbbbbbbb00004000800000000000000b"));
  // Nothing is due 30 s later; a new round of path:b is due at once.
  f.clock->Advance(seconds(30));
  EXPECT_TRUE(f.Run(plan).empty());
  // A different round gives a throttle key with no record yet, so it runs at once.
  EXPECT_EQ(f.Run({Path("path:b", kRoundB)}), (std::vector<std::string>{"path:b"}));
}

TEST(MeasurementPlanExecutorTest, TriangulationRunsOneRandomMemberPerCountryAndInterval) {
  // The fixed pick selects tri:1, tri:2 or tri:3, since members stay in plan order. The DE group
  // runs at tri:1's position, "plain" runs next, and FR is a group of its own.
  for (std::size_t pick : {0u, 1u, 2u}) {
    Fixture f;
    f.pick = pick;
    const std::vector<TovrinMeasurementPlanEntry> plan = {Triangulation("tri:1", "de", 30), Plain("plain"),
                                                         Triangulation("tri:2", "DE", 120),
                                                         Triangulation("tri:3", "de", 10), Triangulation("fr:1", "FR")};
    const std::string picked = "tri:" + std::to_string(pick + 1);
    EXPECT_EQ(f.Run(plan), (std::vector<std::string>{picked, "plain", "fr:1"})) << pick;
    // Recorded under the first spelling met; neither the other spelling nor the member's key gets
    // a record.
    EXPECT_TRUE(f.history->TryGetLastRunUtc("triangulation:country:de"));
    EXPECT_FALSE(f.history->TryGetLastRunUtc("triangulation:country:DE"));
    EXPECT_FALSE(f.history->TryGetLastRunUtc(picked));
    // The group's interval is its largest member's (120 s).
    f.clock->Advance(seconds(90));
    // After 90 s, plain and fr:1 (60 s) are due again, but the DE group (120 s) is not.
    EXPECT_EQ(f.Run(plan), (std::vector<std::string>{"plain", "fr:1"}));
    f.clock->Advance(seconds(30));
    // After 120 s in all, the group is due and, with the same pick, runs the same member first.
    EXPECT_EQ(f.Run(plan).front(), picked);
  }
}

TEST(MeasurementPlanExecutorTest, ProcessGeneratorPicksEveryMemberEventually) {
  auto clock = std::make_shared<ManualTovrinMeshClock>(TovrinUtcTime(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1)));
  auto runner = std::make_shared<ScriptedProbeRunner>();
  // Null logger, history and random source take the defaults, so the process-wide generator picks
  // among three case variants of one country.
  MeasurementPlanExecutor executor(runner, clock, nullptr, nullptr);
  const std::vector<TovrinMeasurementPlanEntry> plan = {Triangulation("a", "NL"), Triangulation("b", "nl"),
                                                       Triangulation("c", "Nl")};
  std::set<std::string> seen;
  // One group probe per tick, 60 s apart, so the group is due every tick; the chance a given
  // member is never picked in 200 ticks is (2/3)^200.
  for (int tick = 0; tick < 200 && seen.size() < 3; ++tick) {
    for (const auto& result : executor.ExecuteDueEntriesAsync(plan, {})) seen.insert(*result.test_key);
    clock->Advance(seconds(60));
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(MeasurementPlanExecutorTest, StopMidTickRecordsOnlyProbesThatRanToTheirEnd) {
  Fixture f;
  std::stop_source stop;
  // The second probe asks for the stop and is then cancelled, as a real
  // probe is; the third never starts.
  f.runner->before_result = [&](const TovrinMeasurementPlanEntry& entry, std::stop_token) {
    if (*entry.test_key == "b") {
      stop.request_stop();
      throw Shared::Diagnostics::CanceledError("cancelled");
    }
  };
  // The exception from b leaves the scan, so c and the path entry are never reached.
  EXPECT_THROW(f.Run({Plain("a"), Plain("b"), Plain("c"), Path("path:x", kRoundA)}, stop.get_token()),
               Shared::Diagnostics::CanceledError);
  // b threw before returning a result, so only a counts as run and only a is recorded.
  EXPECT_EQ(f.runner->RanKeys(), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(f.history->TryGetLastRunUtc("a"));
  for (const char* key : {"b", "c", "path:x@aaaaaaaa00004000800000000000000a"}) {
    EXPECT_FALSE(f.history->TryGetLastRunUtc(key)) << key;
  }

  // A stop between two probes ends the run before the next, whatever its kind.
  const std::vector<std::vector<TovrinMeasurementPlanEntry>> plans = {
      {Plain("a"), Plain("b")},
      {Path("path:a", kRoundA), Path("path:b", kRoundA)},
      {Plain("a"), Triangulation("b", "DE")},
      {Triangulation("a", "FR"), Triangulation("b", "DE")},
  };
  for (const auto& plan : plans) {
    Fixture g;
    std::stop_source stop_between;
    // Each probe requests a stop, so the check before the next probe throws and exactly one probe
    // runs, whether the second entry is plain, path or triangulation.
    g.runner->before_result = [&](const TovrinMeasurementPlanEntry&, std::stop_token) { stop_between.request_stop(); };
    EXPECT_THROW(g.Run(plan, stop_between.get_token()), Shared::Diagnostics::CanceledError);
    EXPECT_EQ(g.runner->RanKeys().size(), 1u) << *plan[1].test_key;
  }
}

TEST(MeasurementPlanExecutorTest, UnusableKeysAreSkippedAndOldRecordsDropped) {
  Fixture f;
  TovrinMeasurementPlanEntry no_key = Plain("x");
  no_key.test_key.reset();
  // Retention is the largest plan interval, 48 h here: stale (49 h) is dropped, while long (47 h)
  // and recent (23 h) stay.
  f.history->RecordRunUtc("stale", f.clock->UtcNow() - std::chrono::hours(49));
  f.history->RecordRunUtc("recent", f.clock->UtcNow() - std::chrono::hours(23));
  f.history->RecordRunUtc("long", f.clock->UtcNow() - std::chrono::hours(47));
  // Three entries lack a recordable key (none, a tab, a line break), each logging one warning.
  // "long" last ran 47 h ago against its 48 h interval, so it is not due.
  EXPECT_EQ(f.Run({no_key, Plain("tab\tkey"), Path("path:\n", std::nullopt), Plain("ok"), Plain("long", 48 * 3600)}),
            (std::vector<std::string>{"ok"}));
  EXPECT_EQ(f.log.Count("has no usable test key"), 3u);
  EXPECT_FALSE(f.history->TryGetLastRunUtc("stale"));
  EXPECT_TRUE(f.history->TryGetLastRunUtc("recent"));
  EXPECT_TRUE(f.history->TryGetLastRunUtc("long"));
}

TEST(MeasurementPlanExecutorTest, LogLinesAndFormatting) {
  Fixture f;
  // Formatted to one decimal place, as "12.3 ms".
  f.runner->rtt_ms = 12.34;
  TovrinMeasurementPlanEntry tcp = Plain("tcp:1");
  tcp.protocol_kind = Contracts::TovrinProtocolKind::Tcp;
  tcp.target_port = 443;
  f.Run({tcp, Path("path:z", kRoundA)});
  EXPECT_TRUE(f.log.Contains("Reachability probe starting: tcp:1 (tcp) to 192.0.2.1:443"));
  EXPECT_TRUE(f.log.Contains("Reachability probe finished: tcp:1 (tcp) to 192.0.2.1:443: success, RTT 12.3 ms"));
  EXPECT_TRUE(f.log.Contains("Reachability path trace finished: path:z (traceroute) to 192.0.2.1: success, RTT 12.3 "
                             "ms, path round id " + std::string(kRoundA)));
  TovrinMeasurementPlanEntry port0 = Plain("p");
  port0.target_port = 0;
  // A zero port is left out of the target.
  EXPECT_EQ(MeasurementPlanExecutor::FormatTarget(port0), "192.0.2.1");
  EXPECT_EQ(MeasurementPlanExecutor::FormatPathRoundId(std::nullopt), "n/a");
  // A value outside the enumeration maps to "unknown".
  EXPECT_EQ(MeasurementPlanExecutor::FormatProtocol(static_cast<Contracts::TovrinProtocolKind>(42)), "unknown");
  EXPECT_EQ(MeasurementPlanExecutor::FormatStatus(Contracts::TovrinProbeStatusKind::DnsFailure), "dns_failure");
}

}  // namespace
}  // namespace Varnel::Tovrin::Mesh
