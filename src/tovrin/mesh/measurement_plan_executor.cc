/*
 * Schedules and runs the due entries of a measurement plan on each ExecuteDueEntriesAsync call,
 * throttling them through the run history by ProbeThrottleKey or by a per-country key. A call
 * first drops old history records and groups triangulation entries by case-folded country. It then
 * scans the plan once: plain entries run in place and are recorded at once, each country group
 * runs one randomly picked member at its first member's position, and due path entries are
 * collected and run afterwards in test-key order. Every probe goes through RunProbeAsync, which
 * logs around the probe runner; the stop token is checked before each probe, and a record is
 * written only after its probe returned.
 */
#include "tovrin/mesh/measurement_plan_executor.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

#include "shared/base/ascii_text.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Tovrin::Mesh {
namespace {

using Contracts::TovrinMeasurementPlanEntry;
using Contracts::TovrinProbeResultItem;
using Contracts::TovrinProbeStatusKind;
using Contracts::TovrinProtocolKind;

constexpr std::string_view kZeroGuid = "00000000-0000-0000-0000-000000000000";

// An absent code counts as blank, so an entry without a country code is never grouped.
bool IsBlank(const std::optional<std::string>& text) { return !text || Shared::Base::IsBlank(*text); }

// Folds only ASCII A-Z, independent of locale, so "DE" and "de" match; every other byte passes
// unchanged.
std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// A round id counts only when present, non-empty and not kZeroGuid; otherwise a path entry is
// throttled by its test key alone and logged with "n/a".
bool HasRoundId(const std::optional<std::string>& round_id) {
  return round_id && !round_id->empty() && *round_id != kZeroGuid;
}

// Raises short, zero and negative intervals to kMinimumInterval: 10 s becomes 60 s, while 3600 s
// stays 3600 s.
std::chrono::seconds IntervalOf(const TovrinMeasurementPlanEntry& entry) {
  return std::max(std::chrono::seconds(entry.interval_seconds), MeasurementPlanExecutor::kMinimumInterval);
}

// Default RandomIndexSource. The generator is seeded once and shared by every executor in the
// process, so the mutex serialises draws made from any thread; callers pass a count of at least 1.
std::size_t ProcessRandomIndex(std::size_t count) {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

// Called just before each probe, so a stop requested during one probe keeps the next from
// starting.
void ThrowIfStopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw Shared::Diagnostics::CanceledError("The measurement plan run was cancelled.");
}

}  // namespace

// A null logger, history or random source is replaced by the no-op logger, a new in-memory history
// or ProcessRandomIndex; probe_runner and clock are stored as passed.
MeasurementPlanExecutor::MeasurementPlanExecutor(std::shared_ptr<Probe::IProbeRunner> probe_runner,
                                                 std::shared_ptr<ITovrinMeshClock> clock,
                                                 std::shared_ptr<Shared::Diagnostics::ILogger> logger,
                                                 std::shared_ptr<ITovrinMeshProbeRunHistory> history,
                                                 RandomIndexSource random)
    : probe_runner_(std::move(probe_runner)),
      clock_(std::move(clock)),
      logger_(logger ? std::move(logger) : Shared::Diagnostics::NullLogger::Instance()),
      probe_run_history_(history ? std::move(history) : std::make_shared<InMemoryTovrinMeshProbeRunHistory>()),
      random_(random ? std::move(random) : RandomIndexSource(&ProcessRandomIndex)) {}

// Path entries with a round id get the round appended, so each new round has its own record and is
// due at once: key "path:peer" with round "Ab-Cd" gives "path:peer@abcd". Other entries use the
// test key unchanged.
std::optional<std::string> MeasurementPlanExecutor::ProbeThrottleKey(const TovrinMeasurementPlanEntry& entry) {
  if (!entry.test_key) return std::nullopt;
  if (IsPathAnalysisEntry(entry) && HasRoundId(entry.path_round_id)) {
    std::string digits;
    for (char c : *entry.path_round_id) {
      if (c != '-') digits.push_back(c);
    }
    return *entry.test_key + "@" + AsciiLower(digits);
  }
  return *entry.test_key;
}

// Either the section kind or a "path:" key prefix makes a path entry, so a triangulation entry
// keyed "path:..." is treated as a path entry.
bool MeasurementPlanExecutor::IsPathAnalysisEntry(const TovrinMeasurementPlanEntry& entry) {
  return Contracts::TovrinMeasurementPlanSectionKinds::IsPathTraceSection(entry.section_kind) ||
         (entry.test_key && entry.test_key->starts_with("path:"));
}

// Only triangulation-bootstrap entries with a non-blank country are grouped; the others fall
// through to plain handling.
bool MeasurementPlanExecutor::IsTriangulationCountryGrouped(const TovrinMeasurementPlanEntry& entry) {
  return entry.section_kind == Contracts::TovrinMeasurementPlanSectionKinds::kTriangulationBootstrap &&
         !IsBlank(entry.triangulation_country_code);
}

std::vector<std::pair<std::string, std::vector<TovrinMeasurementPlanEntry>>>
MeasurementPlanExecutor::GroupTriangulationEntriesByCountry(const std::vector<TovrinMeasurementPlanEntry>& entries) {
  std::vector<std::pair<std::string, std::vector<TovrinMeasurementPlanEntry>>> groups;
  // Maps the folded country to its index in groups, so members "de", "DE", "de" form one group
  // named "de", with members in plan order.
  std::map<std::string, std::size_t> index_by_folded;
  for (const TovrinMeasurementPlanEntry& entry : entries) {
    if (!IsTriangulationCountryGrouped(entry)) continue;
    const std::string& country = *entry.triangulation_country_code;
    const auto [it, inserted] = index_by_folded.try_emplace(AsciiLower(country), groups.size());
    if (inserted) groups.emplace_back(country, std::vector<TovrinMeasurementPlanEntry>{});
    groups[it->second].second.push_back(entry);
  }
  return groups;
}

// Due when the key has no record or at least interval has passed since its record: with interval
// 60 s, a record 59 s old is not due and one 60 s old is.
bool MeasurementPlanExecutor::IsDueAt(const std::string& key, std::chrono::seconds interval) const {
  const std::optional<Contracts::TovrinUtcTime> last = probe_run_history_->TryGetLastRunUtc(key);
  if (!last) return true;
  const Contracts::TovrinUtcTime now = clock_->UtcNow();
  // A record from the future means the clock was set back: run now rather
  // than wait for the clock to catch up.
  if (*last > now) return true;
  return now - *last >= interval;
}

bool MeasurementPlanExecutor::IsDue(const TovrinMeasurementPlanEntry& entry) const {
  const std::optional<std::string> key = ProbeThrottleKey(entry);
  // An entry whose key cannot be recorded is never due, since no record could throttle it.
  if (!key || !ITovrinMeshProbeRunHistory::IsRecordableKey(*key)) return false;
  return IsDueAt(*key, IntervalOf(entry));
}

// Drops records older than the plan's largest interval, never less than kMinimumRetention: with
// one 48 h entry the cutoff is now minus 48 h, so a 47 h old record stays and a 49 h old one goes.
void MeasurementPlanExecutor::DropExpiredRuns(const std::vector<TovrinMeasurementPlanEntry>& entries) {
  std::chrono::seconds largest = kMinimumRetention;
  for (const TovrinMeasurementPlanEntry& entry : entries) largest = std::max(largest, IntervalOf(entry));
  probe_run_history_->DropRunsBefore(clock_->UtcNow() - largest);
}

void MeasurementPlanExecutor::WarnUnusableKey(const TovrinMeasurementPlanEntry& entry) const {
  logger_->LogWarning("Reachability probe skipped: plan entry for {Target} has no usable test key.",
                      FormatTarget(entry));
}

void MeasurementPlanExecutor::SaveRunHistory() { probe_run_history_->SaveIfChanged(); }

std::vector<TovrinProbeResultItem> MeasurementPlanExecutor::ExecuteDueEntriesAsync(
    const std::vector<TovrinMeasurementPlanEntry>& entries, std::stop_token stop) {
  std::vector<TovrinProbeResultItem> results;
  DropExpiredRuns(entries);
  const auto groups = GroupTriangulationEntriesByCountry(entries);
  // Folded country -> its group, for the groups not yet looked at.
  std::map<std::string, std::size_t, std::less<>> pending;
  // Each group is listed once and removed when its first member is met, so the group runs at most
  // once per call, at that member's position.
  for (std::size_t i = 0; i < groups.size(); ++i) pending.emplace(AsciiLower(groups[i].first), i);
  std::vector<TovrinMeasurementPlanEntry> due_path;

  for (const TovrinMeasurementPlanEntry& entry : entries) {
    // The path check comes first, so it wins for entries that are also country-grouped
    // triangulation entries.
    if (IsPathAnalysisEntry(entry)) {
      const std::optional<std::string> key = ProbeThrottleKey(entry);
      if (!key || !ITovrinMeshProbeRunHistory::IsRecordableKey(*key)) {
        WarnUnusableKey(entry);
      } else if (IsDue(entry)) {
        due_path.push_back(entry);
      }
      continue;
    }
    if (IsTriangulationCountryGrouped(entry)) {
      const std::string folded = AsciiLower(*entry.triangulation_country_code);
      const auto found = pending.find(folded);
      // Later members of a group already handled find nothing here and are skipped.
      if (found == pending.end()) continue;
      const auto group = groups.begin() + static_cast<std::ptrdiff_t>(found->second);
      pending.erase(found);
      // The key uses the spelling of the first member met, which is also the group's name: members
      // "de" and "DE" share "triangulation:country:de".
      const std::string key = std::string(kTriangulationKeyPrefix) + *entry.triangulation_country_code;
      if (!ITovrinMeshProbeRunHistory::IsRecordableKey(key)) {
        WarnUnusableKey(entry);
        continue;
      }
      // The group waits for its longest member interval: members at 30, 120 and 10 s give max(60,
      // 30, 120, 60) = 120 s.
      std::chrono::seconds interval = kMinimumInterval;
      for (const auto& member : group->second) interval = std::max(interval, IntervalOf(member));
      if (!IsDueAt(key, interval)) continue;
      // The modulo keeps the index inside the group even if a supplied source returns count or
      // more.
      const TovrinMeasurementPlanEntry& picked = group->second[random_(group->second.size()) % group->second.size()];
      ThrowIfStopped(stop);
      results.push_back(RunProbeAsync(picked, stop));
      // Recorded under the country key, not the picked member's test key, so throttling is per
      // country.
      probe_run_history_->RecordRunUtc(key, clock_->UtcNow());
      continue;
    }
    const std::optional<std::string> key = ProbeThrottleKey(entry);
    if (!key || !ITovrinMeshProbeRunHistory::IsRecordableKey(*key)) {
      WarnUnusableKey(entry);
      continue;
    }
    if (!IsDue(entry)) continue;
    ThrowIfStopped(stop);
    results.push_back(RunProbeAsync(entry, stop));
    // Recording right after the probe means a later duplicate of this key in the same plan is no
    // longer due in this call.
    probe_run_history_->RecordRunUtc(*key, clock_->UtcNow());
  }

  // Path probes run after all plain and triangulation probes, so their results come last.
  std::vector<TovrinProbeResultItem> path_results = RunDuePathAnalysisEntriesAsync(std::move(due_path), stop);
  results.insert(results.end(), std::make_move_iterator(path_results.begin()),
                 std::make_move_iterator(path_results.end()));
  return results;
}

std::vector<TovrinProbeResultItem> MeasurementPlanExecutor::RunDuePathAnalysisEntriesAsync(
    std::vector<TovrinMeasurementPlanEntry> due_path, std::stop_token stop) {
  std::vector<TovrinProbeResultItem> results;
  // With nothing due, no batch line is logged.
  if (due_path.empty()) return results;
  // Stable, so entries with equal test keys keep their plan order.
  std::stable_sort(due_path.begin(), due_path.end(),
                   [](const auto& a, const auto& b) { return a.test_key.value_or("") < b.test_key.value_or(""); });
  std::vector<std::string> round_ids;
  std::set<std::string, std::less<>> seen;
  // Collects distinct formatted round ids in their order after sorting, for the batch log line.
  for (const auto& entry : due_path) {
    std::string id = FormatPathRoundId(entry.path_round_id);
    if (seen.insert(id).second) round_ids.push_back(std::move(id));
  }
  logger_->LogInformation("Reachability path trace batch starting: {EntryCount} due entries, path round id(s) "
                          "{PathRoundIds}",
                          due_path.size(), fmt::format("{}", fmt::join(round_ids, ", ")));
  for (const auto& entry : due_path) {
    ThrowIfStopped(stop);
    results.push_back(RunProbeAsync(entry, stop));
    // Every entry here passed the recordable-key check during the scan, so the key is present.
    probe_run_history_->RecordRunUtc(*ProbeThrottleKey(entry), clock_->UtcNow());
  }
  return results;
}

TovrinProbeResultItem MeasurementPlanExecutor::RunProbeAsync(const TovrinMeasurementPlanEntry& entry,
                                                             std::stop_token stop) {
  const bool path = IsPathAnalysisEntry(entry);
  const std::string test_key = entry.test_key.value_or("");
  const std::string target = FormatTarget(entry);
  const std::string round_id = FormatPathRoundId(entry.path_round_id);
  if (path) {
    logger_->LogInformation("Reachability path trace starting: {TestKey} ({Protocol}) to {Target}, path round id "
                            "{PathRoundId}",
                            test_key, FormatProtocol(entry.protocol_kind), target, round_id);
  } else {
    logger_->LogInformation("Reachability probe starting: {TestKey} ({Protocol}) to {Target}", test_key,
                            FormatProtocol(entry.protocol_kind), target);
  }
  // If the runner throws, the exception leaves before the finish line is logged and before the
  // caller records the run.
  TovrinProbeResultItem result = probe_runner_->RunAsync(entry, stop);
  // One decimal place: 12.34 becomes "12.3 ms"; a missing RTT gives "n/a".
  const std::string rtt = result.rtt_ms ? fmt::format("{:.1f} ms", *result.rtt_ms) : std::string("n/a");
  if (path) {
    // The finish line reports the protocol carried by the result, not the entry's.
    logger_->LogInformation("Reachability path trace finished: {TestKey} ({Protocol}) to {Target}: {Status}, RTT "
                            "{Rtt}, path round id {PathRoundId}",
                            test_key, FormatProtocol(result.protocol_kind), target, FormatStatus(result.status_kind),
                            rtt, round_id);
  } else {
    logger_->LogInformation("Reachability probe finished: {TestKey} ({Protocol}) to {Target}: {Status}, RTT {Rtt}",
                            test_key, FormatProtocol(result.protocol_kind), target, FormatStatus(result.status_kind),
                            rtt);
  }
  return result;
}

std::string MeasurementPlanExecutor::FormatTarget(const TovrinMeasurementPlanEntry& entry) {
  const std::string host = entry.target_host.value_or("");
  // A port is shown only when present and positive: 443 gives "host:443", while 0 or none gives
  // the host alone.
  if (entry.target_port && *entry.target_port > 0) return fmt::format("{}:{}", host, *entry.target_port);
  return host;
}

std::string MeasurementPlanExecutor::FormatPathRoundId(const std::optional<std::string>& round_id) {
  // Lowercased but keeps its dashes, unlike the suffix in the throttle key.
  return HasRoundId(round_id) ? AsciiLower(*round_id) : std::string("n/a");
}

std::string MeasurementPlanExecutor::FormatProtocol(TovrinProtocolKind kind) {
  switch (kind) {
    case TovrinProtocolKind::Icmp: return "icmp";
    case TovrinProtocolKind::Tcp: return "tcp";
    case TovrinProtocolKind::Dns: return "dns";
    case TovrinProtocolKind::Http: return "http";
    case TovrinProtocolKind::Https: return "https";
    case TovrinProtocolKind::Tls: return "tls";
    case TovrinProtocolKind::Udp: return "udp";
    case TovrinProtocolKind::Traceroute: return "traceroute";
  }
  // Reached for values outside the listed enumerators, such as a cast 42.
  return "unknown";
}

std::string MeasurementPlanExecutor::FormatStatus(TovrinProbeStatusKind kind) {
  switch (kind) {
    case TovrinProbeStatusKind::Success: return "success";
    case TovrinProbeStatusKind::Timeout: return "timeout";
    case TovrinProbeStatusKind::Unreachable: return "unreachable";
    case TovrinProbeStatusKind::DnsFailure: return "dns_failure";
    case TovrinProbeStatusKind::TlsFailure: return "tls_failure";
    case TovrinProbeStatusKind::Error: return "error";
  }
  // Reached for values outside the listed status enumerators.
  return "unknown";
}

}  // namespace Varnel::Tovrin::Mesh
