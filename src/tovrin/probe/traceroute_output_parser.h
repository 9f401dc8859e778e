// Turns the text of `traceroute -I -n -q 3` into hop records.
//
// A hop line starts (after blanks) with the hop number and blanks; the rest
// starts with the first responder's dotted IPv4 address or "*" (a word of
// its own; an IPv6 responder counts as "*") and holds
// one "<time> ms" or "* ms" token per probe. Header lines and other lines
// contribute nothing; carriage returns at line ends are ignored. The parser
// is hand-written, linear in the text and allocates per hop only. Stateless;
// any thread.
#ifndef VARNEL_TOVRIN_PROBE_TRACEROUTE_OUTPUT_PARSER_H_
#define VARNEL_TOVRIN_PROBE_TRACEROUTE_OUTPUT_PARSER_H_

#include <optional>
#include <string_view>
#include <vector>

#include "tovrin/contracts/tovrin_mesh_records.h"

namespace Varnel::Tovrin::Probe {

class TracerouteOutputParser {
 public:
  TracerouteOutputParser() = delete;

  // One hop per hop line: the first `probes_per_hop` tokens count (3 when 0
  // or less; missing ones are lost), `rtt_ms` is the median of the valid
  // times (numbers above 0), `loss_percent` the share of the rest. A hop
  // number beyond the 32-bit range throws FormatError.
  static std::vector<Contracts::TovrinTracerouteHopItem> Parse(std::string_view output, int probes_per_hop);

  // The RTT of the first hop at `gateway` with a time above 0, else of the
  // first hop with a time above 0, else nothing.
  static std::optional<double> ResolveGatewayHopRtt(const std::vector<Contracts::TovrinTracerouteHopItem>& hops,
                                                    std::string_view gateway);
};

}  // namespace Varnel::Tovrin::Probe

#endif  // VARNEL_TOVRIN_PROBE_TRACEROUTE_OUTPUT_PARSER_H_
