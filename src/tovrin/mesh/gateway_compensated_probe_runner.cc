/*
 * Wraps a probe runner so that each result passes through gateway compensation before it is
 * returned. RunAsync runs the inner probe and uses the config's inventory interval as the
 * baseline's maximum age. ApplyGatewayCompensation subtracts a fresh, positive gateway median from
 * a successful ICMP round-trip time. Any success whose time ends up not above zero becomes an
 * error. The static helpers return copies and leave their input untouched.
 */
#include "tovrin/mesh/gateway_compensated_probe_runner.h"

#include <cmath>

namespace Varnel::Tovrin::Mesh {

using Contracts::TovrinProbeResultItem;
using Contracts::TovrinProbeStatusKind;

// Only a null logger is replaced, with NullLogger; the other three pointers are used in RunAsync
// without a null check.
GatewayCompensatedProbeRunner::GatewayCompensatedProbeRunner(std::shared_ptr<Probe::IProbeRunner> inner,
                                                             std::shared_ptr<IGatewayRttBaselineProvider> baseline,
                                                             std::shared_ptr<ITovrinMeshConfig> config,
                                                             std::shared_ptr<Shared::Diagnostics::ILogger> logger)
    : inner_(std::move(inner)),
      baseline_(std::move(baseline)),
      config_(std::move(config)),
      logger_(logger ? std::move(logger) : Shared::Diagnostics::NullLogger::Instance()) {}

TovrinProbeResultItem GatewayCompensatedProbeRunner::RunAsync(const Contracts::TovrinMeasurementPlanEntry& entry,
                                                              std::stop_token stop) {
  // Exceptions from the inner runner, such as cancellation, propagate unchanged.
  return ApplyGatewayCompensation(inner_->RunAsync(entry, stop), *baseline_, config_->InventoryInterval(), *logger_);
}

TovrinProbeResultItem GatewayCompensatedProbeRunner::ApplyGatewayCompensation(
    const TovrinProbeResultItem& result, const IGatewayRttBaselineProvider& baseline,
    std::chrono::milliseconds max_age, Shared::Diagnostics::ILogger& logger) {
  // This check covers every protocol; `!(x > 0)` also catches NaN. For example, a TCP success with
  // 0.0 ms becomes an error even when there is no baseline.
  if (result.rtt_ms && !(*result.rtt_ms > 0)) return MarkGatewayCompensationFailure(result, logger);
  const std::optional<double> gateway = baseline.CurrentRttMs();
  // If any condition fails, the result is returned as it is; an HTTP success of 12.0 ms stays
  // 12.0.
  if (result.protocol_kind == Contracts::TovrinProtocolKind::Icmp && result.status_kind == TovrinProbeStatusKind::Success &&
      result.rtt_ms && *result.rtt_ms > 0 && baseline.IsFresh(max_age) && gateway && *gateway > 0) {
    const std::string test_key = result.test_key.value_or("");
    // A raw 12.0 ms minus a 2.5 ms baseline gives 9.5 ms.
    const double adjusted = *result.rtt_ms - *gateway;
    // A raw 2.0 or 2.5 ms against a 2.5 ms baseline gives -0.5 or 0, and both are rejected.
    if (!(adjusted > 0)) {
      logger.LogDebug("ICMP RTT for {TestKey} rejected after gateway compensation ({RawRtt:F1} ms - {GatewayRtt:F1} "
                      "ms).",
                      test_key, *result.rtt_ms, *gateway);
      return MarkGatewayCompensationFailure(result, logger);
    }
    // Logs only a change of at least 0.05 ms, the smallest one the F1 format can show.
    if (std::fabs(adjusted - *result.rtt_ms) >= 0.05) {
      logger.LogDebug("ICMP RTT for {TestKey} compensated: {RawRtt:F1} ms - {GatewayRtt:F1} ms = {AdjustedRtt:F1} ms.",
                      test_key, *result.rtt_ms, *gateway, adjusted);
    }
    return CopyWithRtt(result, adjusted);
  }
  return result;
}

TovrinProbeResultItem GatewayCompensatedProbeRunner::CopyWithRtt(const TovrinProbeResultItem& result, double rtt) {
  TovrinProbeResultItem copy = result;
  copy.rtt_ms = rtt;
  return copy;
}

TovrinProbeResultItem GatewayCompensatedProbeRunner::MarkGatewayCompensationFailure(
    const TovrinProbeResultItem& result, Shared::Diagnostics::ILogger& logger) {
  // Only successes are rewritten, so a timeout carrying 0.0 ms passes through with its own status.
  if (result.status_kind != TovrinProbeStatusKind::Success) return result;
  logger.LogDebug("ICMP RTT for {TestKey} rejected: non-positive RTT after gateway compensation.",
                  result.test_key.value_or(""));
  TovrinProbeResultItem copy = result;
  // Status becomes Error and the time is cleared; loss, trace id and the other fields are copied
  // unchanged.
  copy.status_kind = TovrinProbeStatusKind::Error;
  copy.rtt_ms.reset();
  copy.error_phase_kind = std::string(kErrorPhase);
  return copy;
}

}  // namespace Varnel::Tovrin::Mesh
