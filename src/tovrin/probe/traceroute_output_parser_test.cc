/*
 * Checks the parser against captured and hand-written traceroute text in one table, then covers
 * the probe-count default, the 32-bit hop-number limit, linear time on long lines and the gateway
 * RTT choice. It also checks the reachability evaluator's rules for reaching the destination, the
 * destination RTT and address matching. Each table case is parsed with 3 probes per hop and
 * compared field by field, with RTTs compared as doubles and loss compared exactly.
 */
#include "tovrin/probe/traceroute_output_parser.h"

#include <gtest/gtest.h>


#include "shared/diagnostics/errors.h"
#include "tovrin/probe/traceroute_reachability_evaluator.h"

namespace Varnel::Tovrin::Probe {
namespace {

using Contracts::TovrinTracerouteHopItem;

// Output of `traceroute -I -n -q 3 -w 2 -m 30` on this machine, through a
// router namespace to a host namespace (198.18.0.0/15 test addresses).
constexpr std::string_view kTwoHops =
    "traceroute to 198.19.0.2 (198.19.0.2), 30 hops max, 60 byte packets\n"
    " 1  198.18.0.1  0.082 ms  0.006 ms  0.010 ms\n"
    " 2  198.19.0.2  0.015 ms  0.019 ms  0.006 ms\n";
// To an address nobody holds behind the router: silent hops, then the
// router's host-unreachable answers after one lost probe.
constexpr std::string_view kHostUnreachable =
    "traceroute to 198.19.0.99 (198.19.0.99), 30 hops max, 60 byte packets\n"
    " 1  198.18.0.1  0.102 ms  0.008 ms  0.006 ms\n"
    " 2  * * *\n"
    " 3  * * *\n"
    " 4  * * *\n"
    " 5  * * *\n"
    " 6  * * *\n"
    " 7  * 198.18.0.1  1050.570 ms !H  1050.501 ms !H\n";
// Into a route the router silently drops.
constexpr std::string_view kSilent =
    "traceroute to 198.20.0.7 (198.20.0.7), 5 hops max, 60 byte packets\n"
    " 1  * * *\n"
    " 2  * * *\n"
    " 3  * * *\n"
    " 4  * * *\n"
    " 5  * * *\n";

// Builds a hop with the two trailing optional fields empty; the table test checks that parsing
// leaves them empty too.
TovrinTracerouteHopItem Hop(int index, std::string ip, std::optional<double> rtt, double loss) {
  return {index, std::move(ip), rtt, loss, std::nullopt, std::nullopt};
}

// Puts '\r' before every '\n', so each fixture is also run as CR LF text.
std::string WithCrLf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

struct ParseCase {
  std::string name;
  std::string output;
  std::vector<TovrinTracerouteHopItem> hops;
};

TEST(TracerouteOutputParserTest, FixtureTable) {
  // Medians of three: hop 1's 0.082, 0.006 and 0.010 give 0.010, and hop 2's 0.015, 0.019 and
  // 0.006 give 0.015.
  const std::vector<TovrinTracerouteHopItem> two_hops = {Hop(1, "198.18.0.1", 0.010, 0),
                                                         Hop(2, "198.19.0.2", 0.015, 0)};
  std::vector<TovrinTracerouteHopItem> unreachable = {Hop(1, "198.18.0.1", 0.008, 0)};
  // In "* * *" no star is followed by "ms", so there are no tokens: no RTT and all three probes
  // lost.
  for (int i = 2; i <= 6; ++i) unreachable.push_back(Hop(i, "*", std::nullopt, 100));
  unreachable.push_back(Hop(7, "*", (1050.570 + 1050.501) / 2, 33.3));
  std::vector<TovrinTracerouteHopItem> silent;
  for (int i = 1; i <= 5; ++i) silent.push_back(Hop(i, "*", std::nullopt, 100));

  // In the hand-written cases, a lone star without "ms" is no token (5.123 and 5.001 give 5.062,
  // one lost), and a fourth time is ignored. A 0.000 time is lost, and the cut "0.0" lacks "ms",
  // so it is lost too. The IPv6 word becomes "*" while its three times count, and "..." is the
  // responder with its "ms" unmatched.
  const std::vector<ParseCase> cases = {
      {"two hops", std::string(kTwoHops), two_hops},
      {"two hops, CR LF", WithCrLf(kTwoHops), two_hops},
      {"host unreachable", std::string(kHostUnreachable), unreachable},
      {"host unreachable, CR LF", WithCrLf(kHostUnreachable), unreachable},
      {"silent", std::string(kSilent), silent},
      {"header only", "traceroute to 198.19.0.2 (198.19.0.2), 30 hops max, 60 byte packets\n", {}},
      {"empty", "", {}},
      {"two times and a lone star", " 3  10.0.0.1  5.123 ms  5.001 ms *\n", {Hop(3, "10.0.0.1", 5.062, 33.3)}},
      {"four times keep three", " 4  10.0.0.2  1 ms  2 ms  3 ms  100 ms\n", {Hop(4, "10.0.0.2", 2, 0)}},
      {"one time, two lost", " 5  10.0.0.3  7.5 ms\n", {Hop(5, "10.0.0.3", 7.5, 66.7)}},
      {"zero time is lost", " 6  10.0.0.4  0.000 ms  2.000 ms  4.000 ms\n", {Hop(6, "10.0.0.4", 3, 33.3)}},
      {"IPv6 responder is not an address", " 7  2001:db8::1  1.0 ms  2.0 ms  3.0 ms\n",
       {Hop(7, "*", 2, 0)}},
      {"hop number alone", "12\n13 \n", {}},
      {"garbage", "\x01\x02 ms ms * ms\n-1 x\nabc 1 2 3\n 8  ... ms\n", {Hop(8, "...", std::nullopt, 100)}},
      {"truncated last line", " 1  198.18.0.1  0.082 ms  0.0", {Hop(1, "198.18.0.1", 0.082, 66.7)}},
      {"no final line break", " 9  1.2.3.4  1 ms  1 ms  1 ms", {Hop(9, "1.2.3.4", 1, 0)}},
  };
  for (const ParseCase& c : cases) {
    const std::vector<TovrinTracerouteHopItem> hops = TracerouteOutputParser::Parse(c.output, 3);
    ASSERT_EQ(hops.size(), c.hops.size()) << c.name;
    for (std::size_t i = 0; i < hops.size(); ++i) {
      EXPECT_EQ(hops[i].hop_index, c.hops[i].hop_index) << c.name;
      EXPECT_EQ(hops[i].hop_ip, c.hops[i].hop_ip) << c.name;
      ASSERT_EQ(hops[i].rtt_ms.has_value(), c.hops[i].rtt_ms.has_value()) << c.name << " hop " << i;
      if (hops[i].rtt_ms) {
        EXPECT_DOUBLE_EQ(*hops[i].rtt_ms, *c.hops[i].rtt_ms) << c.name;
      }
      // Exact equality: the expected 33.3 and 66.7 hold only while the computed loss lands on
      // those same doubles.
      EXPECT_EQ(hops[i].loss_percent, c.hops[i].loss_percent) << c.name;
      EXPECT_FALSE(hops[i].reverse_hostname.has_value());
      EXPECT_FALSE(hops[i].asn.has_value());
    }
  }
}

TEST(TracerouteOutputParserTest, ProbesPerHopOfZeroMeansThreeAndHugeCountsStayCheap) {
  // 0 falls back to 3 probes, so one time out of three leaves 66.7 lost.
  EXPECT_EQ(TracerouteOutputParser::Parse(" 1  10.0.0.1  1 ms\n", 0)[0].loss_percent, 66.7);
  // Loss is computed, not padded out, so a huge count costs nothing.
  EXPECT_EQ(TracerouteOutputParser::Parse(" 1  10.0.0.1  1 ms\n", 2'000'000'000)[0].loss_percent, 100.0);
}

TEST(TracerouteOutputParserTest, HopNumberBeyond32BitsFailsTheParse) {
  // The second line throws, and nothing is returned even though the first line parsed; 2147483647
  // is the largest hop number accepted.
  EXPECT_THROW(TracerouteOutputParser::Parse(" 1  10.0.0.1  1 ms\n 99999999999  10.0.0.2  1 ms\n", 3),
               Shared::Diagnostics::FormatError);
  EXPECT_EQ(TracerouteOutputParser::Parse(" 2147483647  10.0.0.2  1 ms\n", 3)[0].hop_index, 2147483647);
}

// Endless or hostile output is parsed in time linear in its length.
TEST(TracerouteOutputParserTest, LongGarbageLinesAreLinear) {
  std::string output = " 1  " + std::string(64 * 1024, '7') + "\n 2  " + std::string(64 * 1024, '*') + "\n";
  for (int i = 0; i < 2000; ++i) output += " 3  1.1.1.1  1 ms  2 ms  3 ms\n";
  const auto start = std::chrono::steady_clock::now();
  const std::vector<TovrinTracerouteHopItem> hops = TracerouteOutputParser::Parse(output, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(hops.size(), 2002u);
}

TEST(TracerouteOutputParserTest, GatewayHopIsPreferredOverEarlierAnswers) {
  const std::vector<TovrinTracerouteHopItem> hops = {Hop(1, "10.0.0.1", 0.4, 0), Hop(2, "192.168.1.1", 0.9, 0)};
  // The gateway hop wins although hop 1 answered first; an unknown gateway falls back to hop 1's
  // 0.4.
  EXPECT_EQ(TracerouteOutputParser::ResolveGatewayHopRtt(hops, "192.168.1.1"), 0.9);
  EXPECT_EQ(TracerouteOutputParser::ResolveGatewayHopRtt(hops, "192.168.9.9"), 0.4);
  // No hop with an RTT, or no hops at all, gives nothing.
  EXPECT_EQ(TracerouteOutputParser::ResolveGatewayHopRtt({Hop(1, "*", std::nullopt, 100)}, "10.0.0.1"),
            std::nullopt);
  EXPECT_EQ(TracerouteOutputParser::ResolveGatewayHopRtt({}, "10.0.0.1"), std::nullopt);
}

TEST(TracerouteReachabilityEvaluatorTest, ReachedDestination) {
  std::vector<TovrinTracerouteHopItem> twelve;
  for (int i = 1; i <= 11; ++i) twelve.push_back(Hop(i, "10.0.0." + std::to_string(i), 1, 0));
  twelve.push_back(Hop(12, "198.51.100.9", 4.5, 0));
  // Twelve hops under a limit of 30 end at the target; with a limit of 12 the same trace counts as
  // out of hops even though its last hop is the target.
  EXPECT_TRUE(TracerouteReachabilityEvaluator::ReachedDestination(twelve, "198.51.100.9", 30));
  EXPECT_EQ(TracerouteReachabilityEvaluator::ResolveDestinationRttMs(twelve), 4.5);
  EXPECT_FALSE(TracerouteReachabilityEvaluator::ReachedDestination(twelve, "198.51.100.8", 30));
  EXPECT_FALSE(TracerouteReachabilityEvaluator::ReachedDestination(twelve, "198.51.100.9", 12));
  EXPECT_FALSE(TracerouteReachabilityEvaluator::ReachedDestination({}, "198.51.100.9", 30));
  // A name that could not be resolved never matches a numeric hop.
  EXPECT_FALSE(TracerouteReachabilityEvaluator::ReachedDestination(twelve, "unresolved.invalid", 30));
}

TEST(TracerouteReachabilityEvaluatorTest, HopIpMatchesTarget) {
  // Equal "*" or blank texts never match. IPv6 forms match by bytes whatever their letter case or
  // zero groups. An IPv4 address and its IPv4-mapped IPv6 form differ in family and do not match.
  const struct {
    std::string hop, target;
    bool match;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", true},   {"*", "*", false},          {"", "", false},
      {"10.0.0.1", "", false},          {"2001:db8::1", "2001:DB8:0::1", true},
      {"10.0.0.1", "10.0.0.2", false},  {"host", "host", true},     {"10.0.0.1", "::ffff:10.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TracerouteReachabilityEvaluator::HopIpMatchesTarget(c.hop, c.target), c.match) << c.hop << " / " << c.target;
  }
}

}  // namespace
}  // namespace Varnel::Tovrin::Probe
