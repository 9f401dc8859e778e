// Measures the round-trip time to the host's own IPv4 gateway: several
// samples, each from a short traceroute towards the gateway or, failing
// that, from one echo request, reduced to their median.
//
// Failures of the traceroute program or the echo request leave a sample
// out; only a stop request leaves these functions, as CanceledError.
// Stateless apart from its collaborators (seams for tests); samples run one
// after another on the caller's thread.
#ifndef VARNEL_TOVRIN_PROBE_GATEWAY_RTT_MEASURER_H_
#define VARNEL_TOVRIN_PROBE_GATEWAY_RTT_MEASURER_H_

#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "tovrin/probe/icmp_rtt_measurer.h"
#include "tovrin/probe/traceroute_executor.h"

namespace Varnel::Tovrin::Probe {

class GatewayRttMeasurer {
 public:
  static constexpr int kTracerouteMaxHops = 5;
  static constexpr int kPingTimeoutMs = 2000;
  // More samples than this are refused with ArgumentError.
  static constexpr int kMaxSamples = 20;

  explicit GatewayRttMeasurer(TracerouteExecutor traceroute = TracerouteExecutor(),
                              IcmpRttMeasurer icmp = IcmpRttMeasurer());

  // Median of the samples above 0; nothing for a blank gateway, a count of 0
  // or less, or when no sample yields a value.
  std::optional<double> MeasureMedianRttMsAsync(std::string_view gateway, int samples, std::stop_token stop) const;
  // The traceroute value when above 0, else the echo value.
  std::optional<double> MeasureOnceAsync(std::string_view gateway, std::stop_token stop) const;
  // The gateway's own hop time, else the first hop time above 0.
  std::optional<double> MeasureViaTracerouteAsync(std::string_view gateway, std::stop_token stop) const;
  // One echo request of 2000 ms.
  std::optional<double> MeasureViaPingAsync(std::string_view gateway, std::stop_token stop) const;

  static double Median(std::vector<double> values);

 private:
  TracerouteExecutor traceroute_;
  IcmpRttMeasurer icmp_;
};

}  // namespace Varnel::Tovrin::Probe

#endif  // VARNEL_TOVRIN_PROBE_GATEWAY_RTT_MEASURER_H_
