/*
 * Runs one mesh tick. When the monotonic inventory interval has passed, it collects the network
 * inventory, refreshes the gateway baseline and publishes the inventory only if its SHA-256 hash
 * changed. It then fetches the plan, logs skipped or dropped entries once per plan, runs the due
 * entries, saves the run history once and uploads the results. A stage string follows the tick so
 * a failure can be described by where it happened. The last inventory hash and time and the last
 * reported plan facts persist across ticks, so ticks must run one at a time.
 */
#include "tovrin/mesh/tovrin_mesh_cycle_service.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "shared/base/hex_text.h"
#include "shared/hosting/sync_over_async.h"
#include "tovrin/contracts/tovrin_mesh_json_context.h"
#include "tovrin/mesh/tovrin_mesh_iteration_failure.h"

namespace Varnel::Tovrin::Mesh {
namespace {

constexpr std::string_view kZeroGuid = "00000000-0000-0000-0000-000000000000";

}  // namespace

TovrinMeshCycleService::TovrinMeshCycleService(TovrinMeshCycleDependencies dependencies)
    : deps_(std::move(dependencies)) {
  // Only the logger and the clock get defaults. The other dependencies are used without a null
  // check, so the caller must supply them.
  if (!deps_.logger) deps_.logger = Shared::Diagnostics::NullLogger::Instance();
  if (!deps_.clock) deps_.clock = std::make_shared<SystemTovrinMeshClock>();
}

void TovrinMeshCycleService::RunTick(std::stop_token stop) {
  // RunTickAsync does the work. The tests expect the process-wide gate depth to be one while a
  // probe runs and zero after the tick, including when a stop rethrows.
  Shared::Hosting::SyncOverAsync::Run([&] { RunTickAsync(stop); });
}

bool TovrinMeshCycleService::InventoryDue() const {
  // The inventory is due on the first tick, when no time is stored yet, or once the steady-clock
  // age reaches the interval. A wall-clock step moves neither side of this comparison.
  return !last_inventory_ || deps_.clock->SteadyNow() - *last_inventory_ >= deps_.config->InventoryInterval();
}

void TovrinMeshCycleService::RunTickAsync(std::stop_token stop) {
  std::string stage = "startup";
  std::size_t plan_entry_count = 0;
  std::size_t probe_count = 0;
  std::size_t published_count = 0;
  std::vector<Contracts::TovrinProbeResultItem> probe_results;
  try {
    if (InventoryDue()) {
      stage = "network inventory";
      const Contracts::TovrinNetworkInventoryRequest inventory = deps_.inventory_collector->CollectAsync(stop);
      deps_.gateway_baseline->RefreshAsync(inventory, stop);
      std::string hash = ComputeNetworkInventoryHash(inventory);
      // On the first tick the stored hash is empty, so the comparison is unequal and the inventory
      // is published.
      if (hash != last_inventory_hash_) {
        deps_.transport->PublishNetworkInventoryAsync(inventory, stop);
        // The hash is kept only after a successful publish, so a failed publish is retried on the
        // next due tick.
        last_inventory_hash_ = std::move(hash);
      }
      // This time is set last, so a failure anywhere in this pass leaves the inventory due and the
      // whole pass repeats on the next tick.
      last_inventory_ = deps_.clock->SteadyNow();
    }
    stage = "measurement plan";
    const std::shared_ptr<const Contracts::TovrinMeasurementPlanResponse> plan =
        deps_.transport->FetchMeasurementPlanAsync(stop);
    // The plan may have no entries list. That counts as zero and skips probing and upload.
    plan_entry_count = plan->entries ? plan->entries->size() : 0;
    ReportSkippedEntries(plan);
    if (plan_entry_count > 0) {
      stage = "probe execution";
      probe_results = RunDueEntriesAsync(*plan->entries, stop);
      probe_count = probe_results.size();
      if (probe_count > 0) {
        stage = "probe upload";
        deps_.transport->PublishProbeResultsAsync(Contracts::TovrinProbeResultBatchRequest{probe_results}, stop);
        published_count = probe_results.size();
      }
    }
    // The issue is cleared only after every stage of the tick succeeded.
    if (deps_.status_reporter) deps_.status_reporter->ClearTovrinMeshIssue();
    deps_.logger->LogInformation("Tovrin mesh tick: plan entries {PlanEntries}, probes run {ProbeCount}, published "
                                 "{PublishedCount}, path round id(s) {PathRoundIds}.",
                                 plan_entry_count, probe_count, published_count,
                                 FormatPublishedPathRoundIds(probe_results));
  } catch (const std::exception& failure) {
    // A failure while stopping propagates with no warning and no status change. Any other failure
    // is described with the current stage and reported, and the tick then returns normally.
    if (stop.stop_requested()) throw;
    const std::string reason = TovrinMeshIterationFailure::Describe(failure, stage);
    deps_.logger->LogWarning("Tovrin mesh iteration failed: {Reason}", reason);
    if (deps_.status_reporter) deps_.status_reporter->SetTovrinMeshIssue(reason);
  }
}

std::vector<Contracts::TovrinProbeResultItem> TovrinMeshCycleService::RunDueEntriesAsync(
    const std::vector<Contracts::TovrinMeasurementPlanEntry>& entries, std::stop_token stop) {
  std::vector<Contracts::TovrinProbeResultItem> results;
  try {
    results = deps_.plan_executor->ExecuteDueEntriesAsync(entries, stop);
  } catch (const std::exception&) {
    // Keep the runs recorded before the failure or the stop. The tick
    // reports the first failure; a failed save leaves the history changed,
    // so the next tick (or the history's destructor) tries again.
    try {
      deps_.plan_executor->SaveRunHistory();
    } catch (const std::exception&) {
    }
    throw;
  }
  // One write per tick, of every record the tick made. A failure ends the
  // tick at this stage with its results dropped, like a failed probe.
  deps_.plan_executor->SaveRunHistory();
  return results;
}

void TovrinMeshCycleService::ReportSkippedEntries(
    const std::shared_ptr<const Contracts::TovrinMeasurementPlanResponse>& shared_plan) {
  // This is a pointer-identity check. The transport hands back the same object for an unchanged
  // plan, so a repeat skips every check below.
  if (shared_plan == reported_plan_) return;
  reported_plan_ = shared_plan;
  const Contracts::TovrinMeasurementPlanResponse& plan = *shared_plan;
  if (plan.dropped_entries > 0 &&
      !(reported_drops_ && reported_drops_->first == plan.plan_hash && reported_drops_->second == plan.dropped_entries)) {
    deps_.logger->LogWarning("Tovrin measurement plan entries dropped: {Count} past the first {Limit} were not read",
                             plan.dropped_entries, Contracts::TovrinMeshJsonContext::kMaxPlanEntries);
    reported_drops_.emplace(plan.plan_hash, plan.dropped_entries);
  }
  if (plan.rejected_entries.empty()) return;
  // A cached plan comes back on every tick: its refusals are logged once.
  if (reported_rejections_ && reported_rejections_->first == plan.plan_hash &&
      reported_rejections_->second == plan.rejected_entries) {
    return;
  }
  const Contracts::TovrinRejectedPlanEntry& first = plan.rejected_entries.front();
  // The total counts every entry the plan had. For example, 2 rejected, 1 read and 0 dropped gives
  // "2 of 3".
  const std::size_t total =
      plan.rejected_entries.size() + (plan.entries ? plan.entries->size() : 0) + plan.dropped_entries;
  deps_.logger->LogWarning(
      "Tovrin measurement plan entries skipped: {Count} of {Total} could not be read (entry {Index}: {Reason})",
      plan.rejected_entries.size(), total, first.index, first.reason);
  // An empty rejection list returns earlier without updating this, so later plans are compared
  // against the last plan that had refusals.
  reported_rejections_.emplace(plan.plan_hash, plan.rejected_entries);
}

std::string TovrinMeshCycleService::ComputeNetworkInventoryHash(
    const Contracts::TovrinNetworkInventoryRequest& inventory) {
  const std::string wire = Contracts::TovrinMeshJsonContext::Serialize(inventory);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 yields 32 bytes, which ToUpperHex turns into 64 characters.
  EVP_Digest(wire.data(), wire.size(), digest, &length, EVP_sha256(), nullptr);
  return Shared::Base::ToUpperHex(std::span<const std::uint8_t>(digest, length));
}

std::string TovrinMeshCycleService::FormatPublishedPathRoundIds(
    const std::vector<Contracts::TovrinProbeResultItem>& results) {
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> seen;
  for (const auto& result : results) {
    // Only results whose key starts with "path:" and that carry a usable round id are listed.
    if (!result.test_key || !result.test_key->starts_with("path:")) continue;
    if (!result.path_round_id || result.path_round_id->empty() || *result.path_round_id == kZeroGuid) continue;
    std::string id = *result.path_round_id;
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Ids are lowercased before deduplication, so ids that differ only in case count once, and the
    // first occurrence keeps its place. For example, rounds a, b, a give "a, b".
    if (seen.insert(id).second) ids.push_back(std::move(id));
  }
  if (ids.empty()) return "none";
  return fmt::format("{}", fmt::join(ids, ", "));
}

}  // namespace Varnel::Tovrin::Mesh
