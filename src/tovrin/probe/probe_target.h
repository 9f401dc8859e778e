// Checks on the targets the server names in a measurement plan, made before
// any program, socket or URL sees them.
//
// A target must be an IP address literal (IPv4 dotted or IPv6, without
// brackets) or a host name of letters, digits, "-", "_" and "." of at most
// 253 characters that does not begin with "-" (which a program would take
// for an option). Stateless; any thread.
#ifndef VARNEL_TOVRIN_PROBE_PROBE_TARGET_H_
#define VARNEL_TOVRIN_PROBE_PROBE_TARGET_H_

#include <optional>
#include <string>
#include <string_view>

namespace Varnel::Tovrin::Probe {

class ProbeTarget {
 public:
  ProbeTarget() = delete;

  static constexpr std::size_t kMaxHostLength = 253;

  // Why `host` may not be probed, or nothing when it may.
  static std::optional<std::string> Refusal(std::string_view host);

  static bool IsIpv4Literal(std::string_view host);
  static bool IsIpv6Literal(std::string_view host);
  static bool IsIpLiteral(std::string_view host) { return IsIpv4Literal(host) || IsIpv6Literal(host); }

  // The host as it stands in a URL: IPv6 literals in brackets.
  static std::string UrlHost(std::string_view host);
};

}  // namespace Varnel::Tovrin::Probe

#endif  // VARNEL_TOVRIN_PROBE_PROBE_TARGET_H_
