/*
 * Splits traceroute text into lines and turns each hop line into a TovrinTracerouteHopItem.
 * ParseLine reads the hop number and the responder word, and ProbeTokens collects the "<time> ms"
 * tokens from the rest. ValidTime keeps the times above 0, and IcmpRttMeasurer turns them into a
 * median RTT and a loss share of the probes asked for. Each scan only moves forward over its text,
 * so the work grows with the text's length. A line that does not start with a hop number and a
 * blank gives no hop, and a hop number outside the 32-bit range throws FormatError, which ends the
 * whole parse.
 */
#include "tovrin/probe/traceroute_output_parser.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "shared/diagnostics/errors.h"
#include "tovrin/probe/icmp_rtt_measurer.h"

namespace Varnel::Tovrin::Probe {
namespace {

using Contracts::TovrinTracerouteHopItem;
using Shared::Diagnostics::FormatError;

// The six blank characters of the C locale; '\r' from CR LF output counts as blank, so Trim drops
// it.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsDigitOrDot(char c) { return IsDigit(c) || c == '.'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The "(\*|[\d.]+)\s+ms" tokens of `section`, in order, up to `limit`.
std::vector<std::string_view> ProbeTokens(std::string_view section, std::size_t limit) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  // Stops once `limit` tokens are found, so a fourth time on a 3-probe line is never looked at.
  while (i < section.size() && tokens.size() < limit) {
    std::size_t end = i;
    // A star is one character; otherwise the token is the longest run of digits and dots, which
    // may be empty or malformed ("..."), and ValidTime sorts those out.
    if (section[i] == '*') {
      end = i + 1;
    } else {
      while (end < section.size() && IsDigitOrDot(section[end])) ++end;
    }
    // Neither a star nor a digit or dot: step over this one character.
    if (end == i) {
      ++i;
      continue;
    }
    std::size_t after = end;
    while (after < section.size() && IsSpace(section[after])) ++after;
    // At least one blank must separate the token from "ms": "5 ms" gives "5", while "5ms" and "*
    // *" give nothing; after a match the scan resumes just past "ms".
    if (after > end && section.substr(after, 2) == "ms") {
      tokens.push_back(section.substr(i, end - i));
      i = after + 2;
    } else {
      // Every later start inside the same run ends at the same place and
      // fails the same way.
      i = end;
    }
  }
  return tokens;
}

std::optional<double> ValidTime(std::string_view token) {
  if (token == "*" || token.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  // The whole token must parse and be above 0, so "0.000", "1.2.3" and "..." are lost probes; e.g.
  // tokens 0.000, 2.000 and 4.000 keep {2, 4}.
  if (error != std::errc() || end != token.data() + token.size() || !(value > 0)) return std::nullopt;
  return value;
}

std::optional<TovrinTracerouteHopItem> ParseLine(std::string_view line, int probes) {
  std::size_t i = 0;
  while (i < line.size() && IsSpace(line[i])) ++i;
  const std::size_t number_start = i;
  while (i < line.size() && IsDigit(line[i])) ++i;
  // Needs at least one digit followed by a blank, so "12" at the end of a line and "-1 x" give no
  // hop.
  if (i == number_start || i >= line.size() || !IsSpace(line[i])) return std::nullopt;
  const std::string_view number = line.substr(number_start, i - number_start);
  std::int32_t hop_index = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), hop_index);
  if (error != std::errc() || end != number.data() + number.size()) {
    // The run is all digits, so from_chars fails here only on overflow; the quoted number is cut
    // to 20 characters.
    throw FormatError("The traceroute hop number " + std::string(number.substr(0, 20)) + " is out of range.");
  }
  // Trimming also drops a trailing '\r'; a line holding only a number and blanks gives no hop.
  const std::string_view rest = Trim(line.substr(i));
  if (rest.empty()) return std::nullopt;

  TovrinTracerouteHopItem hop;
  hop.hop_index = hop_index;
  std::string_view section = rest;
  std::size_t responder_end = 0;
  // The responder is "*" or a run of digits and dots; the run is not checked to be an address, so
  // "..." is taken as is.
  if (rest.front() == '*') {
    responder_end = 1;
  } else {
    while (responder_end < rest.size() && IsDigitOrDot(rest[responder_end])) ++responder_end;
  }
  // A responder is a whole word: "2001:db8::1" is not the address "2001".
  if (responder_end < rest.size() && !IsSpace(rest[responder_end])) responder_end = 0;
  if (responder_end > 0) {
    hop.hop_ip = std::string(rest.substr(0, responder_end));
    // Without a responder the whole rest stays the section, so a hostname or IPv6 word becomes "*"
    // while its times still count.
    section = Trim(rest.substr(responder_end));
  } else {
    hop.hop_ip = "*";
  }

  std::vector<double> times;
  for (const std::string_view token : ProbeTokens(section, static_cast<std::size_t>(probes))) {
    if (std::optional<double> time = ValidTime(token)) times.push_back(*time);
  }
  const int received = static_cast<int>(times.size());
  hop.rtt_ms = IcmpRttMeasurer::MedianRttMs(std::move(times));
  // Loss is taken from the probes asked for, not the tokens seen, so absent tokens count as lost.
  hop.loss_percent = IcmpRttMeasurer::ComputeLossPercent(probes, received);
  return hop;
}

}  // namespace

std::vector<TovrinTracerouteHopItem> TracerouteOutputParser::Parse(std::string_view output, int probes_per_hop) {
  const int probes = probes_per_hop <= 0 ? 3 : probes_per_hop;
  std::vector<TovrinTracerouteHopItem> hops;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    // The last line needs no line break: at npos the rest of the text is the line and the loop
    // ends.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.empty()) continue;
    if (std::optional<TovrinTracerouteHopItem> hop = ParseLine(line, probes)) hops.push_back(std::move(*hop));
  }
  return hops;
}

std::optional<double> TracerouteOutputParser::ResolveGatewayHopRtt(const std::vector<TovrinTracerouteHopItem>& hops,
                                                                   std::string_view gateway) {
  for (const TovrinTracerouteHopItem& hop : hops) {
    // First pass: the gateway's own hop, skipped when it has no RTT or an RTT of 0.
    if (hop.hop_ip == gateway && hop.rtt_ms && *hop.rtt_ms > 0) return hop.rtt_ms;
  }
  for (const TovrinTracerouteHopItem& hop : hops) {
    // Fallback: the earliest hop that answered, whatever its address.
    if (hop.rtt_ms && *hop.rtt_ms > 0) return hop.rtt_ms;
  }
  return std::nullopt;
}

}  // namespace Varnel::Tovrin::Probe
