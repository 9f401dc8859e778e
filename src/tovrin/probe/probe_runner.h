// Carries out one entry of the measurement plan and turns what it observed
// into one probe result: an ICMP echo burst, a TCP connection, a name
// lookup, an HTTP(S) GET, a UDP datagram or a traceroute.
//
// A failed probe ends in its protocol's failure status ("unreachable" for
// TCP, "dns_failure" for DNS, "error" for HTTP, UDP and traceroute; ICMP
// reports its loss). A target that is not a host name or IP address, or a
// port outside 1 to 65535, is refused before any socket, program or URL sees
// it: the entry gets its failure result and the reason is logged. A stop
// request ends a probe with CanceledError instead of a result.
//
// The runner holds no mutable state: one instance serves every entry and may
// be called from several threads at once. Its collaborators are seams for
// tests (HTTP client factory, echo sender, traceroute program, clock, GUIDs).
#ifndef VARNEL_TOVRIN_PROBE_PROBE_RUNNER_H_
#define VARNEL_TOVRIN_PROBE_PROBE_RUNNER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/diagnostics/logger.h"
#include "shared/http/http_client.h"
#include "tovrin/probe/i_probe_runner.h"
#include "tovrin/probe/icmp_rtt_measurer.h"
#include "tovrin/probe/traceroute_executor.h"

namespace Varnel::Tovrin::Probe {

// A fresh HTTP client for one probe: GET of "http://" and "https://" URLs,
// the system's trusted roots and host-name check, no client certificate, a
// 10-second request time-out and a bounded answer.
using ProbeHttpClientFactory = std::function<std::unique_ptr<Shared::Http::IHttpClient>()>;

struct ProbeRunnerOptions {
  // Null: HTTP and HTTPS probes end in "error".
  ProbeHttpClientFactory http_client_factory;
  IcmpRttMeasurer icmp{};
  TracerouteExecutor traceroute{};
  std::function<Contracts::TovrinUtcTime()> clock = Contracts::TovrinUtcNow;
  std::function<std::string()> new_trace_id;  // null: random GUIDs
  std::shared_ptr<Shared::Diagnostics::ILogger> logger;  // null: nothing logged
};

// The fields a path test key ("path:<peer id as 32 hex digits>[:<direction>]")
// carries.
struct PathTestKey {
  std::optional<std::string> peer_agent_id;
  std::optional<Contracts::TovrinPathDirectionKind> direction;
  friend bool operator==(const PathTestKey&, const PathTestKey&) = default;
};

class ProbeRunner final : public IProbeRunner {
 public:
  static constexpr int kIcmpBurstCount = 10;
  static constexpr int kIcmpTimeoutMs = 3000;
  static constexpr int kTracerouteMaxHops = 30;
  static constexpr int kTracerouteProbesPerHop = 3;
  static constexpr std::uint16_t kDefaultTcpPort = 443;
  static constexpr std::uint16_t kDefaultUdpPort = 53;

  explicit ProbeRunner(ProbeRunnerOptions options = {});

  Contracts::TovrinProbeResultItem RunAsync(const Contracts::TovrinMeasurementPlanEntry& entry,
                                            std::stop_token stop) override;

  // The common result: time of making, the entry's test key, kinds and
  // target, and the given status and figures.
  Contracts::TovrinProbeResultItem BuildResult(const Contracts::TovrinMeasurementPlanEntry& entry,
                                               Contracts::TovrinProbeStatusKind status,
                                               std::optional<double> rtt_ms = std::nullopt,
                                               std::optional<double> loss_percent = std::nullopt,
                                               std::optional<std::string> path_hash = std::nullopt) const;
  // A traceroute result: the common fields, the path fields of the test key,
  // the entry's round id, a new trace id, the hops and, on success, the
  // destination's RTT.
  Contracts::TovrinProbeResultItem BuildTracerouteResult(const Contracts::TovrinMeasurementPlanEntry& entry,
                                                         Contracts::TovrinProbeStatusKind status,
                                                         std::vector<Contracts::TovrinTracerouteHopItem> hops,
                                                         std::optional<std::string> path_hash,
                                                         std::optional<double> loss_percent) const;

  // Whether the test key begins with "path:".
  static bool IsPathTraceEntry(const Contracts::TovrinMeasurementPlanEntry& entry);
  static PathTestKey ParsePathTestKey(std::string_view key);
  // The first 16 upper-case hex digits of the SHA-256 of the hop addresses
  // joined by ">"; nothing without hops.
  static std::optional<std::string> ComputePathHash(const std::vector<Contracts::TovrinTracerouteHopItem>& hops);
  // The text hops are compared against: an IP literal unchanged, a name's
  // first IPv4 address, or the name itself when it has none.
  static std::string NormalizeTracerouteTargetHostAsync(std::string_view target, std::stop_token stop);
  // "<scheme>://<host>[:<port>]/", IPv6 literals in brackets.
  static std::string BuildProbeUrl(bool https, std::string_view host, std::optional<std::int32_t> port);
  // Why the entry may not be probed, or nothing.
  static std::optional<std::string> RefusalOf(const Contracts::TovrinMeasurementPlanEntry& entry);

 private:
  Contracts::TovrinProbeResultItem RunIcmpAsync(const Contracts::TovrinMeasurementPlanEntry& entry,
                                                std::stop_token stop) const;
  Contracts::TovrinProbeResultItem RunTcpAsync(const Contracts::TovrinMeasurementPlanEntry& entry,
                                               std::stop_token stop) const;
  Contracts::TovrinProbeResultItem RunDnsAsync(const Contracts::TovrinMeasurementPlanEntry& entry,
                                               std::stop_token stop) const;
  Contracts::TovrinProbeResultItem RunHttpAsync(const Contracts::TovrinMeasurementPlanEntry& entry,
                                                std::stop_token stop) const;
  Contracts::TovrinProbeResultItem RunUdpAsync(const Contracts::TovrinMeasurementPlanEntry& entry,
                                               std::stop_token stop) const;
  Contracts::TovrinProbeResultItem RunTracerouteAsync(const Contracts::TovrinMeasurementPlanEntry& entry,
                                                      std::stop_token stop) const;
  // The failure result of the entry's protocol.
  Contracts::TovrinProbeResultItem FailureResult(const Contracts::TovrinMeasurementPlanEntry& entry) const;

  ProbeRunnerOptions options_;
};

}  // namespace Varnel::Tovrin::Probe

#endif  // VARNEL_TOVRIN_PROBE_PROBE_RUNNER_H_
