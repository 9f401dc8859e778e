/*
 * Tests the text converters of the protocol, probe status, IP version and path direction kinds,
 * and SnakeEnum::PascalFromSnake. Reads are expected to trim surrounding whitespace and match
 * regardless of case. They must throw a JsonError that names the kind when the text is missing,
 * blank or unlisted. Writes must give fixed lower-case snake_case words, even for values outside
 * the enumerators.
 */
#include "tovrin/contracts/tovrin_kinds.h"

#include <gtest/gtest.h>

#include "shared/diagnostics/errors.h"

namespace Varnel::Tovrin::Contracts {
namespace {

using Shared::Diagnostics::JsonError;

// Runs one read and returns the message of the JsonError it throws, or "(no error)" if it returns,
// so a failed expectation prints comparable text; other exception types are not caught.
std::string ReadError(const std::function<void()>& read) {
  try {
    read();
  } catch (const JsonError& error) {
    return error.Message();
  }
  return "(no error)";
}

TEST(TovrinKindsTest, ReadersTrimAndLowerCaseBeforeMatching) {
  EXPECT_EQ(TovrinProtocolKindJsonConverter::Read("  ICMP "), TovrinProtocolKind::Icmp);
  EXPECT_EQ(TovrinProtocolKindJsonConverter::Read("Traceroute"), TovrinProtocolKind::Traceroute);
  EXPECT_EQ(TovrinProbeStatusKindJsonConverter::Read("DNS_FAILURE"), TovrinProbeStatusKind::DnsFailure);
  EXPECT_EQ(TovrinProbeStatusKindJsonConverter::Read("tls_failure\t"), TovrinProbeStatusKind::TlsFailure);
  EXPECT_EQ(TovrinIpVersionKindJsonConverter::Read("IPv6"), TovrinIpVersionKind::Ipv6);
  EXPECT_EQ(TovrinPathDirectionKindJsonConverter::Read("Return"), TovrinPathDirectionKind::Return);
}

// Whitespace-only text counts as missing, like nullopt and the empty string. "dnsfailure" shows
// that the underscore must be present, and "4" shows that a bare number is not an IP version.
TEST(TovrinKindsTest, MissingAndUnlistedWordsNameTheKind) {
  const struct {
    std::function<void()> read;
    std::string message;
  } cases[] = {
      {[] { TovrinProtocolKindJsonConverter::Read(std::nullopt); }, "protocol kind is required."},
      {[] { TovrinProtocolKindJsonConverter::Read("   "); }, "protocol kind is required."},
      {[] { TovrinProtocolKindJsonConverter::Read("quic"); },
       "protocol kind must be one of: icmp, tcp, dns, http, https, tls, udp, traceroute."},
      {[] { TovrinProbeStatusKindJsonConverter::Read("dnsfailure"); },
       "status kind must be one of: success, timeout, unreachable, dns_failure, tls_failure, error."},
      {[] { TovrinIpVersionKindJsonConverter::Read("4"); }, "ip version must be one of: ipv4, ipv6."},
      {[] { TovrinPathDirectionKindJsonConverter::Read(""); }, "path direction is required."},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadError(c.read), c.message);
}

TEST(TovrinKindsTest, WritersGiveTheFixedTexts) {
  EXPECT_EQ(TovrinProtocolKindJsonConverter::Write(TovrinProtocolKind::Https), "https");
  EXPECT_EQ(TovrinProtocolKindJsonConverter::Write(TovrinProtocolKind::Traceroute), "traceroute");
  EXPECT_EQ(TovrinProbeStatusKindJsonConverter::Write(TovrinProbeStatusKind::DnsFailure), "dns_failure");
  EXPECT_EQ(TovrinProbeStatusKindJsonConverter::Write(TovrinProbeStatusKind::Unreachable), "unreachable");
  // Values outside the enumerators, 7 and 9 here, are expected to write as "ipv4" and "outbound"
  // instead of failing.
  EXPECT_EQ(TovrinIpVersionKindJsonConverter::Write(static_cast<TovrinIpVersionKind>(7)), "ipv4");
  EXPECT_EQ(TovrinIpVersionKindJsonConverter::Write(TovrinIpVersionKind::Ipv6), "ipv6");
  EXPECT_EQ(TovrinPathDirectionKindJsonConverter::Write(static_cast<TovrinPathDirectionKind>(9)), "outbound");
  EXPECT_EQ(TovrinPathDirectionKindJsonConverter::Write(TovrinPathDirectionKind::Return), "return");
}

TEST(TovrinKindsTest, PascalFromSnake) {
  EXPECT_EQ(SnakeEnum::PascalFromSnake("dns_failure"), "DnsFailure");
  // Leading, doubled and trailing underscores are dropped: "__tls__failure_" splits into "tls" and
  // "failure", each is capitalised, giving "TlsFailure".
  EXPECT_EQ(SnakeEnum::PascalFromSnake("__tls__failure_"), "TlsFailure");
  EXPECT_EQ(SnakeEnum::PascalFromSnake("icmp"), "Icmp");
  EXPECT_EQ(SnakeEnum::PascalFromSnake(""), "");
}

}  // namespace
}  // namespace Varnel::Tovrin::Contracts
