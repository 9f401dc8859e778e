/*
 * Carries out one plan entry and returns one probe result. RunAsync checks the stop token, refuses
 * bad targets and ports (logging the reason), then picks a Run*Async method by protocol. Each of
 * those wraps its work in Guarded, which turns any exception into the protocol's FailureResult, or
 * into CanceledError once the token has fired. Results are assembled by BuildResult; traceroute
 * results go through BuildTracerouteResult, which adds the path-key fields, a new trace id and the
 * hops. The constructor fills in null seams so later calls can use the clock, logger and trace-id
 * source without checks.
 */
#include "tovrin/probe/probe_runner.h"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "shared/base/ascii_text.h"
#include "shared/crypto/guid_text.h"
#include "shared/base/hex_text.h"
#include "shared/diagnostics/errors.h"
#include "tovrin/probe/host_resolver.h"
#include "tovrin/probe/probe_target.h"
#include "tovrin/probe/socket_probes.h"
#include "tovrin/probe/traceroute_output_parser.h"
#include "tovrin/probe/traceroute_reachability_evaluator.h"
#include "tovrin/probe/probe_canceled.h"

namespace Varnel::Tovrin::Probe {
namespace {

using Contracts::TovrinMeasurementPlanEntry;
using Contracts::TovrinPathDirectionKind;
using Contracts::TovrinProbeResultItem;
using Contracts::TovrinProbeStatusKind;
using Contracts::TovrinProtocolKind;
using Contracts::TovrinTracerouteHopItem;
using Shared::Diagnostics::CanceledError;
using Shared::Diagnostics::InvalidStateError;

// The protocols whose port RefusalOf range-checks.
bool UsesPort(TovrinProtocolKind kind) {
  return kind == TovrinProtocolKind::Tcp || kind == TovrinProtocolKind::Udp || kind == TovrinProtocolKind::Http ||
         kind == TovrinProtocolKind::Https;
}

// The protocols whose target text goes through ProbeTarget::Refusal. Any other kind skips refusal
// and ends in RunAsync's default branch.
bool ProbesTarget(TovrinProtocolKind kind) {
  return kind == TovrinProtocolKind::Icmp || kind == TovrinProtocolKind::Traceroute ||
         kind == TovrinProtocolKind::Dns || UsesPort(kind);
}

// Only reached after RefusalOf has rejected ports outside 1 to 65535 for TCP and UDP, so the
// narrowing cast keeps the value. With no port, TCP falls back to 443 and UDP to 53.
std::uint16_t PortOr(const TovrinMeasurementPlanEntry& entry, std::uint16_t fallback) {
  return entry.target_port ? static_cast<std::uint16_t>(*entry.target_port) : fallback;
}

// Runs one probe; any failure becomes `failure`, unless the stop token
// fired, which ends the probe with CanceledError.
template <typename Probe>
TovrinProbeResultItem Guarded(const std::stop_token& stop, const TovrinProbeResultItem& failure, Probe&& probe) {
  // `failure` is built by the caller before the probe runs. catch(...) also catches a
  // CanceledError thrown from inside the probe, which is then rethrown as a fresh one only because
  // the token has fired.
  try {
    return probe();
  } catch (...) {
    // Checked only on failure: a socket or lookup that broke because of the stop reports
    // cancellation, not an unreachable target. A probe that finishes despite a late stop still
    // returns its result.
    if (stop.stop_requested()) throw CanceledError(std::string(kProbeCanceledMessage));
    return failure;
  }
}

// A missing host becomes the empty string, which ProbeTarget::Refusal then judges like any other
// text.
std::string TargetOf(const TovrinMeasurementPlanEntry& entry) { return entry.target_host.value_or(std::string()); }

}  // namespace

// Null seams get defaults so BuildResult, BuildTracerouteResult and RunAsync can call them
// directly. The HTTP client factory stays null; RunHttpAsync handles that case.
ProbeRunner::ProbeRunner(ProbeRunnerOptions options) : options_(std::move(options)) {
  if (!options_.new_trace_id) options_.new_trace_id = Shared::Crypto::NewRandomGuid;
  if (!options_.clock) options_.clock = Contracts::TovrinUtcNow;
  if (!options_.logger) options_.logger = Shared::Diagnostics::NullLogger::Instance();
}

// The port check applies only when a port is given. For example, a TCP entry with port 0 yields
// "target port 0 is outside 1 to 65535.", while an absent port later takes the default.
std::optional<std::string> ProbeRunner::RefusalOf(const TovrinMeasurementPlanEntry& entry) {
  if (!ProbesTarget(entry.protocol_kind)) return std::nullopt;
  if (std::optional<std::string> refusal = ProbeTarget::Refusal(TargetOf(entry))) return refusal;
  if (UsesPort(entry.protocol_kind) && entry.target_port && (*entry.target_port < 1 || *entry.target_port > 65535)) {
    return fmt::format("target port {} is outside 1 to 65535.", *entry.target_port);
  }
  return std::nullopt;
}

// Cancellation is checked before anything is logged or opened, so a stopped caller never sees a
// refusal warning.
TovrinProbeResultItem ProbeRunner::RunAsync(const TovrinMeasurementPlanEntry& entry, std::stop_token stop) {
  if (stop.stop_requested()) throw CanceledError(std::string(kProbeCanceledMessage));
  if (std::optional<std::string> refusal = RefusalOf(entry)) {
    options_.logger->LogWarning("Reachability probe refused: {TestKey} ({Protocol}): {Reason}", entry.test_key,
                                Contracts::TovrinProtocolKindJsonConverter::Write(entry.protocol_kind), *refusal);
    // A refused ICMP entry reports what a burst with every request lost would: Unreachable with
    // 100 percent loss and no RTT.
    if (entry.protocol_kind == TovrinProtocolKind::Icmp) {
      return BuildResult(entry, TovrinProbeStatusKind::Unreachable, std::nullopt, 100.0);
    }
    return FailureResult(entry);
  }
  switch (entry.protocol_kind) {
    case TovrinProtocolKind::Icmp: return RunIcmpAsync(entry, stop);
    case TovrinProtocolKind::Tcp: return RunTcpAsync(entry, stop);
    case TovrinProtocolKind::Dns: return RunDnsAsync(entry, stop);
    case TovrinProtocolKind::Http:
    case TovrinProtocolKind::Https: return RunHttpAsync(entry, stop);
    case TovrinProtocolKind::Udp: return RunUdpAsync(entry, stop);
    case TovrinProtocolKind::Traceroute: return RunTracerouteAsync(entry, stop);
    // Kinds not listed above end in Error without any probe.
    default: return BuildResult(entry, TovrinProbeStatusKind::Error);
  }
}

// ICMP falls to the default Error here. Only RunAsync's refusal path gives ICMP its
// Unreachable-with-loss form. A failed traceroute still goes through BuildTracerouteResult, so it
// carries the path fields and a trace id, but no hops.
TovrinProbeResultItem ProbeRunner::FailureResult(const TovrinMeasurementPlanEntry& entry) const {
  switch (entry.protocol_kind) {
    case TovrinProtocolKind::Tcp: return BuildResult(entry, TovrinProbeStatusKind::Unreachable);
    case TovrinProtocolKind::Dns: return BuildResult(entry, TovrinProbeStatusKind::DnsFailure);
    case TovrinProtocolKind::Traceroute:
      return BuildTracerouteResult(entry, TovrinProbeStatusKind::Error, {}, std::nullopt, std::nullopt);
    default: return BuildResult(entry, TovrinProbeStatusKind::Error);
  }
}

// Any reply counts as success. For example, a burst with 7 of 10 replies is Success with the
// burst's own RTT and loss figures; zero replies is Unreachable.
TovrinProbeResultItem ProbeRunner::RunIcmpAsync(const TovrinMeasurementPlanEntry& entry, std::stop_token stop) const {
  return Guarded(stop, FailureResult(entry), [&] {
    const IcmpBurstResult burst = options_.icmp.MeasureBurstAsync(TargetOf(entry), kIcmpBurstCount, kIcmpTimeoutMs, stop);
    const TovrinProbeStatusKind status =
        burst.Received > 0 ? TovrinProbeStatusKind::Success : TovrinProbeStatusKind::Unreachable;
    return BuildResult(entry, status, burst.RttMs, burst.LossPercent);
  });
}

// ConnectTcp returns the connect time in milliseconds. Any exception from it (refused, timed out)
// becomes Unreachable through Guarded.
TovrinProbeResultItem ProbeRunner::RunTcpAsync(const TovrinMeasurementPlanEntry& entry, std::stop_token stop) const {
  return Guarded(stop, FailureResult(entry), [&] {
    const double rtt = ConnectTcp(TargetOf(entry), PortOr(entry, kDefaultTcpPort), kTcpConnectTimeout, stop);
    return BuildResult(entry, TovrinProbeStatusKind::Success, rtt);
  });
}

// LookUpHost's return value is the RTT. Any exception becomes DnsFailure.
TovrinProbeResultItem ProbeRunner::RunDnsAsync(const TovrinMeasurementPlanEntry& entry, std::stop_token stop) const {
  return Guarded(stop, FailureResult(entry), [&] {
    return BuildResult(entry, TovrinProbeStatusKind::Success, LookUpHost(TargetOf(entry), stop));
  });
}

// A new client is made for each probe. A missing factory throws InvalidStateError, which Guarded
// turns into Error. The RTT covers only Send, not client creation. A non-success answer still
// records its RTT, with status Error.
TovrinProbeResultItem ProbeRunner::RunHttpAsync(const TovrinMeasurementPlanEntry& entry, std::stop_token stop) const {
  return Guarded(stop, FailureResult(entry), [&] {
    if (!options_.http_client_factory) throw InvalidStateError("No HTTP client is configured for probes.");
    std::unique_ptr<Shared::Http::IHttpClient> client = options_.http_client_factory();
    Shared::Http::HttpRequest request;
    request.method = "GET";
    request.url = BuildProbeUrl(entry.protocol_kind == TovrinProtocolKind::Https, TargetOf(entry), entry.target_port);
    const auto start = std::chrono::steady_clock::now();
    const Shared::Http::HttpResponse response = client->Send(request, stop);
    const double rtt = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return BuildResult(entry, response.IsSuccess() ? TovrinProbeStatusKind::Success : TovrinProbeStatusKind::Error,
                       rtt);
  });
}

// No answer is awaited, so success means the datagram was sent. The RTT is the fixed 1.0, whatever
// the send took.
TovrinProbeResultItem ProbeRunner::RunUdpAsync(const TovrinMeasurementPlanEntry& entry, std::stop_token stop) const {
  return Guarded(stop, FailureResult(entry), [&] {
    SendUdpDatagram(TargetOf(entry), PortOr(entry, kDefaultUdpPort), stop);
    return BuildResult(entry, TovrinProbeStatusKind::Success, 1.0);
  });
}

TovrinProbeResultItem ProbeRunner::RunTracerouteAsync(const TovrinMeasurementPlanEntry& entry,
                                                      std::stop_token stop) const {
  return Guarded(stop, FailureResult(entry), [&] {
    const std::string target = TargetOf(entry);
    const std::optional<std::string> output = options_.traceroute.RunAsync(target, kTracerouteMaxHops, stop);
    // No output or blank output skips parsing and gives the traceroute failure result.
    if (!output || Shared::Base::IsBlank(*output)) return FailureResult(entry);
    std::vector<TovrinTracerouteHopItem> hops = TracerouteOutputParser::Parse(*output, kTracerouteProbesPerHop);
    // The hash covers every parsed hop, silent "*" hops included, so a change in which hops answer
    // changes the hash.
    std::optional<std::string> path_hash = ComputePathHash(hops);
    // Hop addresses are compared against this normalized text, so a name target is matched by its
    // first IPv4 address.
    const std::string normalized = NormalizeTracerouteTargetHostAsync(target, stop);
    const bool reached = TracerouteReachabilityEvaluator::ReachedDestination(hops, normalized, kTracerouteMaxHops);
    std::optional<double> loss;
    // The extra ICMP loss burst runs only for "path:" entries with a non-blank target; other
    // traceroutes leave loss empty.
    if (IsPathTraceEntry(entry) && !Shared::Base::IsBlank(target)) {
      loss = options_.icmp.MeasureBurstAsync(target, kIcmpBurstCount, kIcmpTimeoutMs, stop).LossPercent;
    }
    return BuildTracerouteResult(entry, reached ? TovrinProbeStatusKind::Success : TovrinProbeStatusKind::Unreachable,
                                 std::move(hops), std::move(path_hash), loss);
  });
}

// The timestamp is taken when the result is built, which is after the probe has finished.
TovrinProbeResultItem ProbeRunner::BuildResult(const TovrinMeasurementPlanEntry& entry, TovrinProbeStatusKind status,
                                               std::optional<double> rtt_ms, std::optional<double> loss_percent,
                                               std::optional<std::string> path_hash) const {
  TovrinProbeResultItem result;
  result.timestamp_utc = options_.clock();
  result.test_key = entry.test_key;
  result.protocol_kind = entry.protocol_kind;
  result.ip_version_kind = entry.ip_version_kind;
  result.status_kind = status;
  result.target_host = entry.target_host;
  result.rtt_ms = rtt_ms;
  result.loss_percent = loss_percent;
  result.path_hash = std::move(path_hash);
  return result;
}

TovrinProbeResultItem ProbeRunner::BuildTracerouteResult(const TovrinMeasurementPlanEntry& entry,
                                                         TovrinProbeStatusKind status,
                                                         std::vector<TovrinTracerouteHopItem> hops,
                                                         std::optional<std::string> path_hash,
                                                         std::optional<double> loss_percent) const {
  // A destination RTT is looked up only on Success; Unreachable and Error results never carry one.
  const std::optional<double> rtt = status == TovrinProbeStatusKind::Success
                                        ? TracerouteReachabilityEvaluator::ResolveDestinationRttMs(hops)
                                        : std::nullopt;
  TovrinProbeResultItem result = BuildResult(entry, status, rtt, loss_percent, std::move(path_hash));
  // A missing or non-"path:" test key parses to empty fields, so such results carry no peer id or
  // direction.
  const PathTestKey key = ParsePathTestKey(result.test_key.value_or(std::string()));
  result.target_agent_id = key.peer_agent_id;
  result.path_direction_kind = key.direction;
  result.path_round_id = entry.path_round_id;
  // Every traceroute result, failures included, gets a new trace id.
  result.trace_id = options_.new_trace_id();
  result.hops = std::move(hops);
  return result;
}

bool ProbeRunner::IsPathTraceEntry(const TovrinMeasurementPlanEntry& entry) {
  return entry.test_key && entry.test_key->starts_with("path:");
}

// The key is split on every colon. For "path:<id>:return" the segments are "path", "<id>" and
// "return"; segments after the third are ignored. The peer id is whatever TryParseGuidDigits makes
// of the second segment. A third segment other than "return" (in any case) means Outbound; with no
// third segment the direction stays empty.
PathTestKey ProbeRunner::ParsePathTestKey(std::string_view key) {
  PathTestKey parsed;
  if (key.size() < 5 || !key.starts_with("path:")) return parsed;
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = key.find(':', start);
    // A trailing colon gives an empty last segment, so "path:<id>:" still yields a direction of
    // Outbound.
    segments.push_back(key.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (segments.size() >= 2) parsed.peer_agent_id = Shared::Crypto::TryParseGuidDigits(segments[1]);
  if (segments.size() >= 3) {
    parsed.direction = Shared::Base::EqualsIgnoreCase(segments[2], "return") ? TovrinPathDirectionKind::Return
                                                                                      : TovrinPathDirectionKind::Outbound;
  }
  return parsed;
}

// For example, hops "a" and "*" are joined as "a>*". The 32-byte SHA-256 becomes 64 hex digits, of
// which the first 16 are kept. The hop order matters: the same addresses in another order give a
// different hash.
std::optional<std::string> ProbeRunner::ComputePathHash(const std::vector<TovrinTracerouteHopItem>& hops) {
  if (hops.empty()) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < hops.size(); ++i) {
    if (i > 0) joined += '>';
    joined += hops[i].hop_ip;
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // EVP_Digest returns 1 on success; anything else ends the probe as a failure through Guarded.
  if (EVP_Digest(joined.data(), joined.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw InvalidStateError("The path hash could not be computed.");
  }
  return Shared::Base::ToUpperHex(digest).substr(0, 16);
}

// Blank input gives an empty string and an IP literal is returned as is. Otherwise the name is
// resolved for any family and the first IPv4 address is taken. A failed lookup, or one with only
// IPv6 answers, falls back to the name itself, so the evaluator then compares hop addresses with
// the name.
std::string ProbeRunner::NormalizeTracerouteTargetHostAsync(std::string_view target, std::stop_token stop) {
  if (Shared::Base::IsBlank(target)) return std::string();
  if (ProbeTarget::IsIpLiteral(target)) return std::string(target);
  try {
    for (const ResolvedAddress& address : ResolveHost(target, AF_UNSPEC, kProbeNameLookupTimeout, stop)) {
      if (address.family == AF_INET) return address.text;
    }
  } catch (const CanceledError&) {
    throw;
  } catch (const std::exception&) {
    // A lookup that failed because of the stop is reported as cancellation, not as a fallback to
    // the name.
    if (stop.stop_requested()) throw CanceledError(std::string(kProbeCanceledMessage));
  }
  return std::string(target);
}

std::string ProbeRunner::BuildProbeUrl(bool https, std::string_view host, std::optional<std::int32_t> port) {
  std::string url = https ? "https://" : "http://";
  url += ProbeTarget::UrlHost(host);
  if (port) url += ":" + std::to_string(*port);
  return url + "/";
}

}  // namespace Varnel::Tovrin::Probe
