// ICMP echo bursts: requests sent one after another to one target and
// reduced to a median round-trip time and a loss percentage.
//
// The probe runner uses bursts of 10 requests of 3000 ms; the gateway
// measurement a single request of 2000 ms. Single failed requests count as
// lost and never fail the burst; only a stop request leaves a burst, as
// CanceledError. Each burst opens its own sender, so one measurer may serve
// several threads at once.
#ifndef VARNEL_TOVRIN_PROBE_ICMP_RTT_MEASURER_H_
#define VARNEL_TOVRIN_PROBE_ICMP_RTT_MEASURER_H_

#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "tovrin/probe/icmp_echo_sender.h"

namespace Varnel::Tovrin::Probe {

struct IcmpBurstResult {
  std::optional<double> RttMs;  // median of the answered requests
  double LossPercent = 100;     // one decimal
  int Sent = 0;                 // requests the burst was asked to send
  int Received = 0;             // requests counted as answered

  friend bool operator==(const IcmpBurstResult&, const IcmpBurstResult&) = default;
};

class IcmpRttMeasurer {
 public:
  // Bounds on what one burst may be asked for; larger requests are refused
  // with ArgumentError.
  static constexpr int kMaxRequests = 100;
  static constexpr int kMaxTimeoutMs = 60'000;

  // `sender_factory` defaults to the raw-socket sender.
  explicit IcmpRttMeasurer(IcmpEchoSenderFactory sender_factory = CreateRawIcmpEchoSender);

  // A blank target, a count of 0 or less or a time-out of 0 or less answers
  // at once with loss 100 and nothing sent (Sent is the count when positive).
  IcmpBurstResult MeasureBurstAsync(std::string_view target, int count, int timeout_ms, std::stop_token stop) const;

  // The RTT of a burst of one request.
  std::optional<double> MeasureRttMsAsync(std::string_view target, int timeout_ms, std::stop_token stop) const;

  // (sent - received) * 100 / sent to one decimal, ties to the even digit;
  // 100 when nothing was sent, 0 when nothing was lost.
  static double ComputeLossPercent(int sent, int received);
  // Middle value, or the mean of the two middle values; nothing when empty.
  static std::optional<double> MedianRttMs(std::vector<double> times);

 private:
  IcmpEchoSenderFactory sender_factory_;
};

}  // namespace Varnel::Tovrin::Probe

#endif  // VARNEL_TOVRIN_PROBE_ICMP_RTT_MEASURER_H_
