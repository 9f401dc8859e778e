// The records of the three JSON documents the mesh exchanges with the
// server: the measurement plan (read), the probe-result batch and the
// network inventory (sent). Plain values, set once when made and read
// afterwards; TovrinMeshJsonContext gives their wire form.
//
// GUIDs are held as their 36-character lower-case hyphenated text.
#ifndef VARNEL_TOVRIN_CONTRACTS_TOVRIN_MESH_RECORDS_H_
#define VARNEL_TOVRIN_CONTRACTS_TOVRIN_MESH_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrin/contracts/tovrin_kinds.h"
#include "tovrin/contracts/tovrin_utc_time.h"

namespace Varnel::Tovrin::Contracts {

struct TovrinMeasurementPlanEntry {
  std::optional<std::string> test_key;
  TovrinProtocolKind protocol_kind = TovrinProtocolKind::Icmp;
  TovrinIpVersionKind ip_version_kind = TovrinIpVersionKind::Ipv4;
  std::optional<std::string> target_host;
  std::optional<std::int32_t> target_port;
  std::int32_t interval_seconds = 60;
  std::optional<std::string> section_kind;
  std::optional<std::string> triangulation_country_code;
  std::optional<std::string> path_round_id;

  friend bool operator==(const TovrinMeasurementPlanEntry&, const TovrinMeasurementPlanEntry&) = default;
};

// A plan entry the reader set aside: its position in "entries" and why.
struct TovrinRejectedPlanEntry {
  std::size_t index = 0;
  std::string reason;

  friend bool operator==(const TovrinRejectedPlanEntry&, const TovrinRejectedPlanEntry&) = default;
};

struct TovrinMeasurementPlanResponse {
  std::optional<std::string> plan_hash;
  std::optional<std::vector<TovrinMeasurementPlanEntry>> entries;
  // Not on the wire: entries of "entries" that could not be read, each
  // refused on its own so the rest of the plan still runs.
  std::vector<TovrinRejectedPlanEntry> rejected_entries;
  // Not on the wire: how many entries past the reader's limit were dropped
  // without being read.
  std::size_t dropped_entries = 0;

  friend bool operator==(const TovrinMeasurementPlanResponse&, const TovrinMeasurementPlanResponse&) = default;
};

struct TovrinTracerouteHopItem {
  std::int32_t hop_index = 0;
  std::string hop_ip;
  std::optional<double> rtt_ms;
  std::optional<double> loss_percent;
  std::optional<std::string> reverse_hostname;
  std::optional<std::int32_t> asn;

  friend bool operator==(const TovrinTracerouteHopItem&, const TovrinTracerouteHopItem&) = default;
};

struct TovrinProbeResultItem {
  TovrinUtcTime timestamp_utc{};
  std::optional<std::string> test_key;
  TovrinProtocolKind protocol_kind = TovrinProtocolKind::Icmp;
  TovrinIpVersionKind ip_version_kind = TovrinIpVersionKind::Ipv4;
  TovrinProbeStatusKind status_kind = TovrinProbeStatusKind::Success;
  std::optional<std::string> target_host;
  std::optional<std::string> target_agent_id;
  std::optional<double> rtt_ms;
  std::optional<double> loss_percent;
  std::optional<std::string> error_phase_kind;
  std::optional<std::string> path_hash;
  std::optional<std::string> asn_path;
  std::optional<std::string> trace_id;
  std::optional<std::string> source_agent_id;
  std::optional<TovrinPathDirectionKind> path_direction_kind;
  std::optional<std::string> path_round_id;
  std::optional<std::vector<TovrinTracerouteHopItem>> hops;

  friend bool operator==(const TovrinProbeResultItem&, const TovrinProbeResultItem&) = default;
};

struct TovrinProbeResultBatchRequest {
  std::vector<TovrinProbeResultItem> results;
};

struct TovrinInterfaceSnapshot {
  std::string name;
  std::vector<std::string> addresses;

  friend bool operator==(const TovrinInterfaceSnapshot&, const TovrinInterfaceSnapshot&) = default;
};

struct TovrinNetworkInventoryRequest {
  TovrinUtcTime collected_at_utc{};
  std::optional<std::string> primary_interface_ipv4;
  std::optional<std::string> public_egress_ipv4;
  std::optional<std::string> primary_public_ipv4;
  std::optional<std::string> gateway_ipv4;
  std::optional<std::vector<std::string>> dns_resolvers;
  std::optional<std::vector<std::string>> route_prefixes;
  std::optional<std::vector<TovrinInterfaceSnapshot>> interfaces;

  friend bool operator==(const TovrinNetworkInventoryRequest&, const TovrinNetworkInventoryRequest&) = default;
};

// The section words of a plan entry's "section_kind".
class TovrinMeasurementPlanSectionKinds {
 public:
  TovrinMeasurementPlanSectionKinds() = delete;

  static constexpr std::string_view kPathTrace = "path_trace";
  static constexpr std::string_view kPathAnalysis = "path_analysis";
  static constexpr std::string_view kTriangulationBootstrap = "triangulation_bootstrap";

  // True exactly for "path_trace" and "path_analysis" (case-sensitive).
  static bool IsPathTraceSection(const std::optional<std::string>& section_kind) {
    return section_kind && (*section_kind == kPathTrace || *section_kind == kPathAnalysis);
  }
};

}  // namespace Varnel::Tovrin::Contracts

#endif  // VARNEL_TOVRIN_CONTRACTS_TOVRIN_MESH_RECORDS_H_
