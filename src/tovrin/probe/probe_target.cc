/*
 * Implements the target checks. IP literals are recognised with inet_pton and accepted before any
 * other test. Everything else must pass the length, leading-dash and character checks, and each
 * refusal message quotes the host through Shown().
 */
#include "tovrin/probe/probe_target.h"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace Varnel::Tovrin::Probe {
namespace {

// "[", ":", "@", "/", whitespace and control characters fall outside this set, which is what
// refuses bracketed IPv6 and URL-like input.
bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// The text quoted for a message: printable ASCII kept, anything else "?",
// and at most 64 characters.
std::string Shown(std::string_view host) {
  std::string shown;
  // Non-printable bytes become "?", so a newline in a host cannot break the log line that quotes
  // it.
  for (const char c : host.substr(0, 64)) shown += (c >= 0x20 && c < 0x7F) ? c : '?';
  if (host.size() > 64) shown += "...";
  return shown;
}

}  // namespace

bool ProbeTarget::IsIpv4Literal(std::string_view host) {
  // The caps match the longest textual forms, 15 characters for dotted IPv4 and 45 for IPv6, so
  // long input is rejected without being copied.
  if (host.empty() || host.size() > 15) return false;
  in_addr address{};
  return inet_pton(AF_INET, std::string(host).c_str(), &address) == 1;
}

bool ProbeTarget::IsIpv6Literal(std::string_view host) {
  if (host.empty() || host.size() > 45) return false;
  in6_addr address{};
  return inet_pton(AF_INET6, std::string(host).c_str(), &address) == 1;
}

std::optional<std::string> ProbeTarget::Refusal(std::string_view host) {
  if (host.empty()) return std::string("target host is missing.");
  // Checked before the length limit, so the 253-character rule applies only to names.
  if (IsIpLiteral(host)) return std::nullopt;
  if (host.size() > kMaxHostLength) {
    return fmt::format("target host \"{}\" is longer than {} characters.", Shown(host), kMaxHostLength);
  }
  if (host.front() == '-') return fmt::format("target host \"{}\" begins with \"-\".", Shown(host));
  for (const char c : host) {
    if (!IsHostNameChar(c)) {
      return fmt::format("target host \"{}\" is not a host name or IP address.", Shown(host));
    }
  }
  return std::nullopt;
}

std::string ProbeTarget::UrlHost(std::string_view host) {
  if (IsIpv6Literal(host)) return "[" + std::string(host) + "]";
  return std::string(host);
}

}  // namespace Varnel::Tovrin::Probe
