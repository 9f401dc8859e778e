// The mesh's measurement plan from the server, and the scheduling of its
// entries: the plan reader (entries refused one by one), the entries written
// back and read again unchanged, then two scheduling rounds over the kept
// entries with a scripted probe runner and a hand-set clock. The probe-result
// batch and network inventory readers and the ISO time reader get the same
// bytes.
#include <chrono>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "tovrin/contracts/tovrin_mesh_json_context.h"
#include "tovrin/mesh/measurement_plan_executor.h"
#include "tovrin/mesh/testing/mesh_test_doubles.h"

using namespace Varnel;
using Tovrin::Contracts::TovrinMeshJsonContext;

namespace {

bool HasReplacement(const std::string& json) { return json.find("\xEF\xBF\xBD") != std::string::npos; }

void Schedule(const std::vector<Tovrin::Contracts::TovrinMeasurementPlanEntry>& entries) {
  using namespace std::chrono;
  auto clock = std::make_shared<Tovrin::Mesh::Testing::ManualTovrinMeshClock>(
      Tovrin::Contracts::TovrinUtcTime(sys_days(year(2026) / 12 / 14).time_since_epoch()));
  auto runner = std::make_shared<Tovrin::Mesh::Testing::ScriptedProbeRunner>();
  Tovrin::Mesh::MeasurementPlanExecutor executor(runner, clock, nullptr, nullptr, [](std::size_t) { return 0; });
  for (int round = 0; round < 2; ++round) {
    for (const auto& result : executor.ExecuteDueEntriesAsync(entries, {})) {
      TovrinMeshJsonContext::Serialize(result);
    }
    clock->Advance(minutes(1));
  }
  Tovrin::Mesh::MeasurementPlanExecutor::GroupTriangulationEntriesByCountry(entries);
  for (const auto& entry : entries) {
    Tovrin::Mesh::MeasurementPlanExecutor::FormatTarget(entry);
    Tovrin::Mesh::MeasurementPlanExecutor::FormatPathRoundId(entry.path_round_id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = Fuzz::AsText(data, size);
  Fuzz::RefusalsAllowed([&] {
    auto plan = TovrinMeshJsonContext::DeserializeMeasurementPlan(text);
    if (!plan) return;
    auto kept = *plan;
    kept.rejected_entries.clear();
    const std::string again = TovrinMeshJsonContext::Serialize(kept);
    if (!HasReplacement(again) && TovrinMeshJsonContext::DeserializeMeasurementPlan(again) != kept) __builtin_trap();
    if (plan->entries && plan->entries->size() <= 64) Schedule(*plan->entries);
  });
  Fuzz::RefusalsAllowed([&] {
    if (auto batch = TovrinMeshJsonContext::DeserializeProbeResultBatch(text)) TovrinMeshJsonContext::Serialize(*batch);
  });
  Fuzz::RefusalsAllowed([&] {
    if (auto inventory = TovrinMeshJsonContext::DeserializeNetworkInventory(text)) {
      TovrinMeshJsonContext::Serialize(*inventory);
    }
  });
  if (auto time = Tovrin::Contracts::TryParseIsoTime(text)) Tovrin::Contracts::FormatIsoUtc(*time);
  return 0;
}
