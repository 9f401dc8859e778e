// Whether a parsed trace reached its target, and the destination's RTT.
// Stateless; any thread.
#ifndef VARNEL_TOVRIN_PROBE_TRACEROUTE_REACHABILITY_EVALUATOR_H_
#define VARNEL_TOVRIN_PROBE_TRACEROUTE_REACHABILITY_EVALUATOR_H_

#include <optional>
#include <string_view>
#include <vector>

#include "tovrin/contracts/tovrin_mesh_records.h"

namespace Varnel::Tovrin::Probe {

class TracerouteReachabilityEvaluator {
 public:
  TracerouteReachabilityEvaluator() = delete;

  // False without hops and when the trace used `max_hops` hops or more;
  // otherwise whether the last hop is the target.
  static bool ReachedDestination(const std::vector<Contracts::TovrinTracerouteHopItem>& hops, std::string_view target,
                                 int max_hops);
  // The last hop's RTT when present and above 0.
  static std::optional<double> ResolveDestinationRttMs(const std::vector<Contracts::TovrinTracerouteHopItem>& hops);
  // Equal texts, or two IP literals of the same address; never for a blank
  // or "*" hop or a blank target.
  static bool HopIpMatchesTarget(std::string_view hop_ip, std::string_view target);
};

}  // namespace Varnel::Tovrin::Probe

#endif  // VARNEL_TOVRIN_PROBE_TRACEROUTE_REACHABILITY_EVALUATOR_H_
