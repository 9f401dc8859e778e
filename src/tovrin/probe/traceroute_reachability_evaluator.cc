/*
 * Decides from parsed hops whether a trace reached its target: the trace must stop short of the
 * hop limit and its last hop must match the target. A match is exact text first, then equal parsed
 * IPv4 or IPv6 bytes, so different spellings of one address match.
 */
#include "tovrin/probe/traceroute_reachability_evaluator.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>

#include "shared/configuration/case_insensitive.h"

namespace Varnel::Tovrin::Probe {
namespace {

// The family and bytes of an IP literal.
struct IpBytes {
  int family = AF_UNSPEC;
  // Zero-filled, so an IPv4 address leaves the last 12 bytes equal; the defaulted == also compares
  // the family.
  std::array<unsigned char, 16> bytes{};
  friend bool operator==(const IpBytes&, const IpBytes&) = default;
};

std::optional<IpBytes> ParseIp(std::string_view text) {
  // Over 45 characters cannot be an IP literal; the text is copied because inet_pton needs a
  // terminated string.
  if (text.size() > 45) return std::nullopt;
  const std::string value(text);
  IpBytes ip;
  if (inet_pton(AF_INET, value.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, value.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

}  // namespace

bool TracerouteReachabilityEvaluator::ReachedDestination(const std::vector<Contracts::TovrinTracerouteHopItem>& hops,
                                                         std::string_view target, int max_hops) {
  if (hops.empty()) return false;
  // size() is widened to compare with the signed limit; a limit of 0 or less rejects every trace.
  if (static_cast<std::int64_t>(hops.size()) >= max_hops) return false;
  return HopIpMatchesTarget(hops.back().hop_ip, target);
}

std::optional<double> TracerouteReachabilityEvaluator::ResolveDestinationRttMs(
    const std::vector<Contracts::TovrinTracerouteHopItem>& hops) {
  if (hops.empty() || !hops.back().rtt_ms || !(*hops.back().rtt_ms > 0)) return std::nullopt;
  return hops.back().rtt_ms;
}

bool TracerouteReachabilityEvaluator::HopIpMatchesTarget(std::string_view hop_ip, std::string_view target) {
  if (Shared::Configuration::IsBlank(hop_ip) || hop_ip == "*" || Shared::Configuration::IsBlank(target)) return false;
  if (hop_ip == target) return true;
  const std::optional<IpBytes> hop = ParseIp(hop_ip);
  const std::optional<IpBytes> wanted = ParseIp(target);
  return hop && wanted && *hop == *wanted;
}

}  // namespace Varnel::Tovrin::Probe
