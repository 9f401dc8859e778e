// What counts as a public IPv4 address for the mesh's egress lookup.
//
// Only the full dotted quad of four decimal parts (0 to 255, at most three
// digits each) is read; shorthand, octal and hexadecimal forms that the C
// library's classic parser would take are refused, so an answer is always
// uploaded in the canonical form. Non-public: 0/8, 10/8, 100.64/10, 127/8,
// 169.254/16, 172.16/12, 192.168/16, 224/4 (multicast) and 240/4
// (reserved, broadcast included). Stateless; any thread.
#ifndef VARNEL_TOVRIN_MESH_IPV4_NETWORK_CLASSIFICATION_H_
#define VARNEL_TOVRIN_MESH_IPV4_NETWORK_CLASSIFICATION_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Varnel::Tovrin::Mesh {

class Ipv4NetworkClassification {
 public:
  using Octets = std::array<std::uint8_t, 4>;

  Ipv4NetworkClassification() = delete;

  // Trimmed dotted quad -> its octets; nothing otherwise.
  static std::optional<Octets> TryParseIpv4(std::string_view text);
  static bool IsNonPublicIpv4(const Octets& octets);
  static bool IsValidPublicIpv4(std::string_view text);
  // The canonical dotted quad of a valid public address, or nothing.
  static std::optional<std::string> CanonicalPublicIpv4(std::string_view text);
  static std::string Format(const Octets& octets);
};

}  // namespace Varnel::Tovrin::Mesh

#endif  // VARNEL_TOVRIN_MESH_IPV4_NETWORK_CLASSIFICATION_H_
