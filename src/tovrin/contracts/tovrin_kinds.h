// The mesh's kind enumerations with their fixed snake_case texts, and the
// readers and writers every JSON document of the mesh uses for them.
//
// Readers are lenient about blanks and letter case (the text is trimmed and
// lower-cased before it is matched) and strict about everything else: a
// missing text or a word outside the set throws JsonError naming the kind.
// Stateless; any thread.
#ifndef VARNEL_TOVRIN_CONTRACTS_TOVRIN_KINDS_H_
#define VARNEL_TOVRIN_CONTRACTS_TOVRIN_KINDS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Varnel::Tovrin::Contracts {

enum class TovrinProtocolKind : std::int32_t {
  Icmp = 0,
  Tcp = 1,
  Dns = 2,
  Http = 3,
  Https = 4,
  Tls = 5,
  Udp = 6,
  Traceroute = 7,
};

enum class TovrinIpVersionKind : std::int32_t { Ipv4 = 0, Ipv6 = 1 };

enum class TovrinProbeStatusKind : std::int32_t {
  Success = 0,
  Timeout = 1,
  Unreachable = 2,
  DnsFailure = 3,
  TlsFailure = 4,
  Error = 5,
};

enum class TovrinPathDirectionKind : std::int32_t { Outbound = 0, Return = 1 };

class SnakeEnum {
 public:
  SnakeEnum() = delete;

  // Matches `text` (absent counts as missing), trimmed and lower-cased,
  // against `texts` in member order and returns the index of the match.
  // Missing or empty: JsonError "<label> is required."; no match: JsonError
  // "<label> must be one of: <texts joined by ", ">.".
  static int Read(const std::optional<std::string_view>& text, std::string_view label,
                  std::span<const std::string_view> texts);

  // "dns_failure" -> "DnsFailure": split at "_", empty parts dropped, each
  // part's first character upper-cased, joined.
  static std::string PascalFromSnake(std::string_view text);
};

// One converter per kind: Read takes the JSON string's text (absent for a
// JSON null) and throws JsonError as SnakeEnum::Read does; Write gives the
// kind's text.
struct TovrinProtocolKindJsonConverter {
  static constexpr std::string_view kLabel = "protocol kind";
  static TovrinProtocolKind Read(const std::optional<std::string_view>& text);
  // The member's name lower-cased; a value outside the set writes "icmp".
  static std::string_view Write(TovrinProtocolKind kind);
};

struct TovrinIpVersionKindJsonConverter {
  static constexpr std::string_view kLabel = "ip version";
  static TovrinIpVersionKind Read(const std::optional<std::string_view>& text);
  // "ipv6" for the value 1, "ipv4" for any other value.
  static std::string_view Write(TovrinIpVersionKind kind);
};

struct TovrinProbeStatusKindJsonConverter {
  static constexpr std::string_view kLabel = "status kind";
  static TovrinProbeStatusKind Read(const std::optional<std::string_view>& text);
  // "dns_failure", "tls_failure", else the member's name lower-cased; a value
  // outside the set writes "error".
  static std::string_view Write(TovrinProbeStatusKind kind);
};

struct TovrinPathDirectionKindJsonConverter {
  static constexpr std::string_view kLabel = "path direction";
  static TovrinPathDirectionKind Read(const std::optional<std::string_view>& text);
  // "return" for the value 1, "outbound" for any other value.
  static std::string_view Write(TovrinPathDirectionKind kind);
};

}  // namespace Varnel::Tovrin::Contracts

#endif  // VARNEL_TOVRIN_CONTRACTS_TOVRIN_KINDS_H_
