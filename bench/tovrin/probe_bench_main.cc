// Compares the mesh's ICMP echo bursts with iputils `ping` against the same
// peer in a namespace chain this program builds (needs root), and measures
// how fast traceroute output is parsed. See README.md.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/process/child_process.h"
#include "tovrin/probe/icmp_rtt_measurer.h"
#include "tovrin/probe/testing/network_namespace_rig.h"
#include "tovrin/probe/traceroute_output_parser.h"

namespace {

using Varnel::Tovrin::Probe::IcmpRttMeasurer;
using Varnel::Tovrin::Probe::TracerouteOutputParser;
using Rig = Varnel::Tovrin::Probe::Testing::NetworkNamespaceRig;
using Clock = std::chrono::steady_clock;

// MedianRttMs returns an optional; when it gives no value the result is 0, and that 0 then enters
// the per-round list like any measured median.
double Median(std::vector<double> values) { return IcmpRttMeasurer::MedianRttMs(std::move(values)).value_or(0); }

// The per-reply times ("time=0.045 ms") of `ping -n -c <count> -i 0 <target>`.
std::vector<double> PingTimes(int count, std::string_view target) {
  Varnel::Shared::Process::ChildProcessSpec child_launch;
  child_launch.program = "ping";
  // `-i 0` sends the ten requests with no wait between them, as a burst; `-W 3` caps the wait for
  // each reply at 3 seconds.
  child_launch.arguments = {"-n", "-c", std::to_string(count), "-i", "0", "-W", "3", std::string(target)};
  // The C locale keeps the decimal point a '.', which strtod in the loop below expects.
  child_launch.set_variables = {{"LC_ALL", "C"}};
  const auto result = Varnel::Shared::Process::RunChildProcess(child_launch);
  std::vector<double> times;
  std::size_t at = 0;
  // Each "time=" marks one reply. The offset skips its 5 characters and strtod reads the number
  // that follows, so "time=0.045 ms" gives 0.045. A lost reply prints no such field, so the
  // vector's size is the reply count.
  while ((at = result.standard_output.find("time=", at)) != std::string::npos) {
    at += 5;
    times.push_back(std::strtod(result.standard_output.c_str() + at, nullptr));
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi turns a non-numeric or negative argument into 0 or less, and max raises that to 1 round;
  // with no argument there are 20.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  // When the chain cannot be built, the reason goes to stderr and the exit status is 1, before
  // anything is measured.
  if (auto reason = Rig::SkipReason()) {
    std::fprintf(stderr, "%s\n", reason->c_str());
    return 1;
  }
  Rig rig = Rig::CreateChain();
  rig.RunIn('a', [&] {
    for (std::string_view target : {Rig::kRouterNearA, Rig::kAddressB}) {
      std::vector<double> ours_medians, ping_medians;
      double ours_seconds = 0, ping_seconds = 0;
      int ours_lost = 0, ping_lost = 0;
      // Each round runs one burst of ours, then one ping run, back to back, so both see the same
      // network state.
      for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        // The timed span covers constructing a new measurer as well as the burst of 10.
        const auto burst = IcmpRttMeasurer().MeasureBurstAsync(target, 10, 3000, {});
        ours_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        ours_medians.push_back(burst.RttMs.value_or(0));
        ours_lost += 10 - burst.Received;
        start = Clock::now();
        // Ping's timed span includes starting the child process, so its burst time carries process
        // start-up.
        const std::vector<double> times = PingTimes(10, target);
        ping_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        ping_medians.push_back(Median(times));
        ping_lost += 10 - static_cast<int>(times.size());
      }
      // Both figures are medians of the per-round medians; the ratio prints 0 when ping's median
      // is 0.
      const double ours = Median(ours_medians), ping = Median(ping_medians);
      // Burst time is the mean per round in ms, for example 0.4 s over 20 rounds gives 1000 * 0.4
      // / 20 = 20 ms.
      std::printf("%-12s bursts of 10 x %d: median RTT ours %.4f ms, ping %.4f ms (ratio %.2f); "
                  "burst time ours %.2f ms, ping %.2f ms; lost ours %d, ping %d\n",
                  std::string(target).c_str(), rounds, ours, ping, ping > 0 ? ours / ping : 0.0,
                  1000 * ours_seconds / rounds, 1000 * ping_seconds / rounds, ours_lost, ping_lost);
    }
  });

  // The synthetic trace has a header line and 30 hop lines, each with a time, a lost probe "*" and
  // a "!H" flag. It is 68 + 9 * 41 + 21 * 43 = 1340 bytes.
  std::string output = "traceroute to 198.19.0.2 (198.19.0.2), 30 hops max, 60 byte packets\n";
  for (int hop = 1; hop <= 30; ++hop) {
    output += " " + std::to_string(hop) + "  198.18.0." + std::to_string(hop) + "  0.082 ms  * 0.010 ms !H\n";
  }
  const int parses = 20000;
  const auto start = Clock::now();
  std::size_t hops = 0;
  // The hop counts are summed and printed, so every parse result is consumed.
  for (int i = 0; i < parses; ++i) hops += TracerouteOutputParser::Parse(output, 3).size();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Throughput is bytes times parses over seconds. For example, 20000 parses of 1340 bytes in 0.5
  // s gives 53.6 MB/s and 25 us each.
  std::printf("parser: %d parses of a 30-hop trace (%zu bytes) in %.3f s: %.1f us each, %.1f MB/s (%zu hops)\n",
              parses, output.size(), seconds, 1e6 * seconds / parses,
              static_cast<double>(output.size()) * parses / seconds / 1e6, hops);
  return 0;
}
