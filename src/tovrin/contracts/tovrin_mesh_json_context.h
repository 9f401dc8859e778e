// The wire form of the mesh's documents: compact JSON, snake_case names in
// the records' order, every property written (absent values as null),
// conservative escaping, GUIDs in their 36-character lower-case form and
// numbers in their shortest round-trip form.
//
// Reading is strict: names match exactly, numbers must be JSON numbers
// (integers must fit 32 bits), GUIDs only in the hyphenated 36-character
// form, comments, trailing commas and nesting deeper than 64 levels are
// refused; unknown properties are ignored and a missing property keeps its
// default. Every refusal throws JsonError. In a measurement plan each entry
// is read on its own: an entry that cannot be read is set aside in
// `rejected_entries` with its reason and the other entries are kept. A plan
// is read as the parser meets it: each entry is built, read and dropped on
// its own, so the whole document never exists as a tree, and entries past
// kMaxPlanEntries are only counted (`dropped_entries`).
//
// Stateless; any thread.
#ifndef VARNEL_TOVRIN_CONTRACTS_TOVRIN_MESH_JSON_CONTEXT_H_
#define VARNEL_TOVRIN_CONTRACTS_TOVRIN_MESH_JSON_CONTEXT_H_

#include <optional>
#include <string>
#include <string_view>

#include "tovrin/contracts/tovrin_mesh_records.h"

namespace Varnel::Tovrin::Contracts {

class TovrinMeshJsonContext {
 public:
  TovrinMeshJsonContext() = delete;

  static constexpr std::size_t kMaxDepth = 64;
  // Far above any real plan; bounds what one plan can cost a tick.
  static constexpr std::size_t kMaxPlanEntries = 10'000;

  static std::string Serialize(const TovrinMeasurementPlanResponse& plan);
  static std::string Serialize(const TovrinProbeResultBatchRequest& batch);
  static std::string Serialize(const TovrinProbeResultItem& result);
  static std::string Serialize(const TovrinNetworkInventoryRequest& inventory);

  // A body that is the JSON null gives nothing.
  static std::optional<TovrinMeasurementPlanResponse> DeserializeMeasurementPlan(std::string_view json);
  static std::optional<TovrinProbeResultBatchRequest> DeserializeProbeResultBatch(std::string_view json);
  static std::optional<TovrinNetworkInventoryRequest> DeserializeNetworkInventory(std::string_view json);
};

}  // namespace Varnel::Tovrin::Contracts

#endif  // VARNEL_TOVRIN_CONTRACTS_TOVRIN_MESH_JSON_CONTEXT_H_
