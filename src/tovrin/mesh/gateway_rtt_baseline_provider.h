// The round-trip time to the host's default gateway, measured once per
// inventory pass, which GatewayCompensatedProbeRunner subtracts from ICMP
// results.
//
// A new gateway clears the old baseline before it is measured; a gateway that
// disappears clears it; a measurement without samples keeps the previous
// baseline of the same gateway, which then ages out. Age is measured on the
// monotonic clock, so a step of the system clock never keeps a stale
// baseline alive.
//
// Owned by the mesh runtime; only the mesh worker's thread calls it.
#ifndef VARNEL_TOVRIN_MESH_GATEWAY_RTT_BASELINE_PROVIDER_H_
#define VARNEL_TOVRIN_MESH_GATEWAY_RTT_BASELINE_PROVIDER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "shared/diagnostics/logger.h"
#include "tovrin/mesh/tovrin_mesh_interfaces.h"

namespace Varnel::Tovrin::Mesh {

class IGatewayRttBaselineProvider {
 public:
  virtual ~IGatewayRttBaselineProvider() = default;
  virtual void RefreshAsync(const Contracts::TovrinNetworkInventoryRequest& inventory, std::stop_token stop) = 0;
  virtual bool IsFresh(std::chrono::milliseconds max_age) const = 0;
  virtual std::optional<double> CurrentRttMs() const = 0;
};

// Median round-trip time in ms to `gateway` over `samples` samples, or nothing.
using GatewayMedianMeasurement =
    std::function<std::optional<double>(std::string_view gateway, int samples, std::stop_token stop)>;

class GatewayRttBaselineProvider final : public IGatewayRttBaselineProvider {
 public:
  static constexpr int kSampleCount = 3;

  // `logger` may be null. `measure` null: the probe library's
  // GatewayRttMeasurer.
  GatewayRttBaselineProvider(std::shared_ptr<ITovrinMeshClock> clock,
                             std::shared_ptr<Shared::Diagnostics::ILogger> logger,
                             GatewayMedianMeasurement measure = nullptr);

  void RefreshAsync(const Contracts::TovrinNetworkInventoryRequest& inventory, std::stop_token stop) override;
  bool IsFresh(std::chrono::milliseconds max_age) const override;
  std::optional<double> CurrentRttMs() const override { return current_rtt_ms_; }
  void Clear();

  const std::optional<std::string>& GatewayIpv4() const noexcept { return gateway_ipv4_; }
  const std::optional<Contracts::TovrinUtcTime>& MeasuredAtUtc() const noexcept { return measured_at_utc_; }

 private:
  std::shared_ptr<ITovrinMeshClock> clock_;
  std::shared_ptr<Shared::Diagnostics::ILogger> logger_;
  GatewayMedianMeasurement measure_;
  std::optional<std::string> gateway_ipv4_;
  std::optional<double> current_rtt_ms_;
  std::optional<Contracts::TovrinUtcTime> measured_at_utc_;
  std::optional<std::chrono::steady_clock::time_point> measured_at_steady_;
};

}  // namespace Varnel::Tovrin::Mesh

#endif  // VARNEL_TOVRIN_MESH_GATEWAY_RTT_BASELINE_PROVIDER_H_
