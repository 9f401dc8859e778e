/*
 * Measures round-trip time to the gateway over several samples and returns their median. Each
 * sample first tries a five-hop traceroute, read for the gateway's hop, and falls back to one echo
 * request. Only values above zero are kept, and IcmpRttMeasurer reduces them to the median. A
 * gateway that ProbeTarget refuses never reaches either program.
 */
#include "tovrin/probe/gateway_rtt_measurer.h"

#include "shared/configuration/case_insensitive.h"
#include "shared/diagnostics/errors.h"
#include "tovrin/probe/probe_target.h"
#include "tovrin/probe/traceroute_output_parser.h"

namespace Varnel::Tovrin::Probe {
namespace {

using Shared::Diagnostics::ArgumentError;
using Shared::Diagnostics::CanceledError;

}  // namespace

GatewayRttMeasurer::GatewayRttMeasurer(TracerouteExecutor traceroute, IcmpRttMeasurer icmp)
    : traceroute_(std::move(traceroute)), icmp_(std::move(icmp)) {}

std::optional<double> GatewayRttMeasurer::MeasureMedianRttMsAsync(std::string_view gateway, int samples,
                                                                  std::stop_token stop) const {
  if (Shared::Configuration::IsBlank(gateway) || samples <= 0) return std::nullopt;
  // 0 samples gives nothing, 20 are accepted and 21 throw ArgumentError.
  if (samples > kMaxSamples) throw ArgumentError("A gateway measurement may take at most 20 samples.");
  std::vector<double> kept;
  for (int i = 0; i < samples; ++i) {
    // The stop is checked before each sample, so stopping between samples throws instead of
    // returning a median over the samples taken so far.
    if (stop.stop_requested()) throw CanceledError("The gateway measurement was cancelled.");
    const std::optional<double> value = MeasureOnceAsync(gateway, stop);
    // Missing, zero and negative values are dropped. For example, with 3 samples giving 1.2,
    // nothing and 0.9, the median is taken over {1.2, 0.9}.
    if (value && *value > 0) kept.push_back(*value);
  }
  if (kept.empty()) return std::nullopt;
  return Median(std::move(kept));
}

std::optional<double> GatewayRttMeasurer::MeasureOnceAsync(std::string_view gateway, std::stop_token stop) const {
  const std::optional<double> traced = MeasureViaTracerouteAsync(gateway, stop);
  // A traceroute value of 0 or less counts as no answer, so the echo request decides the sample.
  if (traced && *traced > 0) return traced;
  return MeasureViaPingAsync(gateway, stop);
}

std::optional<double> GatewayRttMeasurer::MeasureViaTracerouteAsync(std::string_view gateway,
                                                                    std::stop_token stop) const {
  // The gateway comes from the host's routing table; anything that is not an
  // address or host name never reaches the program.
  if (ProbeTarget::Refusal(gateway)) return std::nullopt;
  const std::optional<std::string> output = traceroute_.RunAsync(gateway, kTracerouteMaxHops, stop);
  if (!output || Shared::Configuration::IsBlank(*output)) return std::nullopt;
  try {
    // A parse that throws FormatError means this sample has no traceroute value, and the echo
    // fallback is tried instead.
    return TracerouteOutputParser::ResolveGatewayHopRtt(TracerouteOutputParser::Parse(*output, 3), gateway);
  } catch (const Shared::Diagnostics::FormatError&) {
    return std::nullopt;
  }
}

std::optional<double> GatewayRttMeasurer::MeasureViaPingAsync(std::string_view gateway, std::stop_token stop) const {
  if (ProbeTarget::Refusal(gateway)) return std::nullopt;
  return icmp_.MeasureRttMsAsync(gateway, kPingTimeoutMs, std::move(stop));
}

double GatewayRttMeasurer::Median(std::vector<double> values) {
  // The only caller passes a non-empty list, so the 0.0 default is not reached from
  // MeasureMedianRttMsAsync.
  return IcmpRttMeasurer::MedianRttMs(std::move(values)).value_or(0.0);
}

}  // namespace Varnel::Tovrin::Probe
