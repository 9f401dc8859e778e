// The output of `traceroute -I -n -q 3` (anything the program or a host in
// the path can make it print). The first byte sets the probes per hop; every
// hop the parser gives has a sane number, a loss share within 0..100 and a
// time above 0 when it has one; the gateway lookup runs over the hops.
#include <cmath>

#include "fuzz/fuzz_support.h"
#include "tovrin/probe/traceroute_output_parser.h"

using namespace Varnel;
using Tovrin::Probe::TracerouteOutputParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int probes = static_cast<int>(static_cast<std::int8_t>(data[0]));
  const std::string_view output = Fuzz::AsText(data + 1, size - 1);
  Fuzz::RefusalsAllowed([&] {
    const auto hops = TracerouteOutputParser::Parse(output, probes);
    for (const auto& hop : hops) {
      if (hop.loss_percent && !(*hop.loss_percent >= 0 && *hop.loss_percent <= 100)) __builtin_trap();
      if (hop.rtt_ms && !(*hop.rtt_ms > 0 && std::isfinite(*hop.rtt_ms))) __builtin_trap();
    }
    TracerouteOutputParser::ResolveGatewayHopRtt(hops, hops.empty() ? std::string_view("10.0.0.1") : hops.front().hop_ip);
  });
  return 0;
}
