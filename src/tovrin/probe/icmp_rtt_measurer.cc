/*
 * Runs an echo burst through one sender made by the factory for that burst. Requests go out one at
 * a time. Replies other than success, and per-request errors, count as lost, while a stop ends the
 * burst as CanceledError. The answered times are then reduced to a median, and the count of sent
 * against answered gives the loss.
 */
#include "tovrin/probe/icmp_rtt_measurer.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "shared/base/ascii_text.h"
#include "shared/diagnostics/errors.h"
#include "tovrin/probe/probe_canceled.h"

namespace Varnel::Tovrin::Probe {
namespace {

using Shared::Diagnostics::ArgumentError;
using Shared::Diagnostics::CanceledError;
using Shared::Diagnostics::Error;
using Shared::Diagnostics::ErrorKind;

}  // namespace

IcmpRttMeasurer::IcmpRttMeasurer(IcmpEchoSenderFactory sender_factory) : sender_factory_(std::move(sender_factory)) {}

IcmpBurstResult IcmpRttMeasurer::MeasureBurstAsync(std::string_view target, int count, int timeout_ms,
                                                   std::stop_token stop) const {
  if (Shared::Base::IsBlank(target) || count <= 0 || timeout_ms <= 0) {
    // A count below zero reports Sent 0 (for example -1 gives 0), and nothing is sent.
    return {std::nullopt, 100, std::max(count, 0), 0};
  }
  // The limits are checked only after the quick return, so a count over 100 with a time-out of 0
  // still returns full loss instead of throwing.
  if (count > kMaxRequests) throw ArgumentError("An echo burst may send at most 100 requests.");
  if (timeout_ms > kMaxTimeoutMs) throw ArgumentError("An echo request may wait at most 60000 ms.");
  std::vector<double> times;
  try {
    // If the factory throws, the outer handlers turn that into a full loss with Sent equal to
    // `count`.
    std::unique_ptr<IIcmpEchoSender> sender = sender_factory_();
    for (int i = 0; i < count; ++i) {
      if (stop.stop_requested()) throw CanceledError(std::string(kProbeCanceledMessage));
      const auto started = std::chrono::steady_clock::now();
      try {
        const IcmpEchoReply reply = sender->Send(target, std::chrono::milliseconds(timeout_ms), stop);
        // A time-out, an unreachable answer or a time-exceeded answer counts as lost.
        if (reply.status != IcmpEchoStatus::kSuccess) continue;
        double time = static_cast<double>(reply.round_trip_ms);
        // An answer faster than a millisecond comes back as 0, so the stopwatch around Send, which
        // includes its name lookup, gives a positive fraction instead.
        if (time <= 0) {
          time = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        }
        if (time > 0) times.push_back(time);
      } catch (const Error& error) {
        // Other per-request failures are swallowed and count as lost, unless they are a
        // cancellation or a stop is pending.
        if (error.Kind() == ErrorKind::kCanceled || stop.stop_requested()) throw;
      } catch (const std::exception&) {
        if (stop.stop_requested()) throw CanceledError(std::string(kProbeCanceledMessage));
      }
    }
  } catch (const Error& error) {
    if (error.Kind() == ErrorKind::kCanceled) throw;
    // A failure that reaches here, such as the factory being unable to open a sender, gives full
    // loss with Received 0.
    return {std::nullopt, 100, count, 0};
  } catch (const std::exception&) {
    return {std::nullopt, 100, count, 0};
  }
  const int received = static_cast<int>(times.size());
  // For example, 7 answers out of 10 give a loss of 30.
  return {MedianRttMs(std::move(times)), ComputeLossPercent(count, received), count, received};
}

std::optional<double> IcmpRttMeasurer::MeasureRttMsAsync(std::string_view target, int timeout_ms,
                                                         std::stop_token stop) const {
  return MeasureBurstAsync(target, 1, timeout_ms, std::move(stop)).RttMs;
}

double IcmpRttMeasurer::ComputeLossPercent(int sent, int received) {
  if (sent <= 0) return 100;
  // The subtraction is done in 64 bits so it cannot overflow, and more answers than requests count
  // as no loss.
  const std::int64_t lost = static_cast<std::int64_t>(sent) - received;
  if (lost <= 0) return 0;
  const double percent = static_cast<double>(lost) * 100.0 / static_cast<double>(sent);
  // The default rounding mode rounds ties to even. For example, 1 lost of 400 is 0.25, scaled to
  // 2.5, rounded to 2, giving 0.2; 2 of 3 is 66.67, giving 66.7.
  return std::nearbyint(percent * 10.0) / 10.0;
}

// The vector is taken by value, so sorting it leaves the caller's copy untouched. For example, {4,
// 1, 3, 10} sorts to 1, 3, 4, 10, and the median is (3 + 4) / 2 = 3.5.
std::optional<double> IcmpRttMeasurer::MedianRttMs(std::vector<double> times) {
  if (times.empty()) return std::nullopt;
  std::sort(times.begin(), times.end());
  const std::size_t middle = times.size() / 2;
  if (times.size() % 2 == 1) return times[middle];
  return (times[middle - 1] + times[middle]) / 2.0;
}

}  // namespace Varnel::Tovrin::Probe
