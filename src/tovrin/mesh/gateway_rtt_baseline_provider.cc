/*
 * Keeps the gateway round-trip baseline. RefreshAsync measures the trimmed inventory gateway
 * through `measure_` and stores a positive median with UTC and steady timestamps. IsFresh judges
 * age on the steady clock only.
 */
#include "tovrin/mesh/gateway_rtt_baseline_provider.h"

#include "shared/base/ascii_text.h"
#include "tovrin/probe/gateway_rtt_measurer.h"

namespace Varnel::Tovrin::Mesh {
GatewayRttBaselineProvider::GatewayRttBaselineProvider(std::shared_ptr<ITovrinMeshClock> clock,
                                                       std::shared_ptr<Shared::Diagnostics::ILogger> logger,
                                                       GatewayMedianMeasurement measure)
    : clock_(std::move(clock)),
      logger_(logger ? std::move(logger) : Shared::Diagnostics::NullLogger::Instance()),
      measure_(measure ? std::move(measure)
                       : GatewayMedianMeasurement([](std::string_view gateway, int samples, std::stop_token stop) {
                           return Probe::GatewayRttMeasurer().MeasureMedianRttMsAsync(gateway, samples, stop);
                         })) {}

void GatewayRttBaselineProvider::RefreshAsync(const Contracts::TovrinNetworkInventoryRequest& inventory,
                                              std::stop_token stop) {
  const std::string gateway(Shared::Base::Trim(inventory.gateway_ipv4.value_or("")));
  // A missing or blank gateway clears every field and measures nothing.
  if (gateway.empty()) {
    Clear();
    return;
  }
  // Clearing before measuring means a failed sample cannot leave the old gateway's value in place.
  if (gateway_ipv4_ != gateway) Clear();
  const std::optional<double> rtt = measure_(gateway, kSampleCount, stop);
  // A non-positive or missing median counts as no sample; the previous value of the same gateway
  // stays and ages out.
  if (rtt && *rtt > 0) {
    gateway_ipv4_ = gateway;
    current_rtt_ms_ = rtt;
    // The UTC time is only for reporting; age is taken from the steady stamp below.
    measured_at_utc_ = clock_->UtcNow();
    measured_at_steady_ = clock_->SteadyNow();
    logger_->LogInformation("Gateway RTT baseline measured: {Gateway} median {RttMs:F1} ms ({SampleCount} "
                            "traceroute/ping samples).",
                            gateway, *rtt, kSampleCount);
    return;
  }
  logger_->LogWarning("Gateway RTT baseline unavailable for {Gateway}; ICMP compensation disabled until next "
                      "inventory cycle.",
                      gateway);
}

bool GatewayRttBaselineProvider::IsFresh(std::chrono::milliseconds max_age) const {
  if (!current_rtt_ms_ || *current_rtt_ms_ <= 0 || !measured_at_steady_) return false;
  // The comparison is inclusive: a baseline exactly `max_age` old is still fresh.
  return clock_->SteadyNow() - *measured_at_steady_ <= max_age;
}

void GatewayRttBaselineProvider::Clear() {
  gateway_ipv4_.reset();
  current_rtt_ms_.reset();
  measured_at_utc_.reset();
  measured_at_steady_.reset();
}

}  // namespace Varnel::Tovrin::Mesh
