// The host's network interfaces as the inventory needs them: name,
// whether the device is operationally up, its IPv4 unicast addresses in the
// system's order, and the IPv4 gateways of the routing entries through it.
//
// The Linux source reads the interfaces of the calling thread's network
// namespace (getifaddrs, the routes from /proc/thread-self/net/route). "Up"
// is the kernel's operational state of the link, asked over rtnetlink: only
// "up" counts, so loopback and other links whose state is "unknown" are not
// up. Enumeration failures throw IoError. Stateless; any thread.
#ifndef VARNEL_TOVRIN_MESH_NETWORK_INTERFACE_SOURCE_H_
#define VARNEL_TOVRIN_MESH_NETWORK_INTERFACE_SOURCE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Tovrin::Mesh {

struct NetworkInterfaceInfo {
  std::string name;
  bool up = false;
  std::vector<std::string> ipv4_addresses;
  std::vector<std::string> ipv4_gateways;

  friend bool operator==(const NetworkInterfaceInfo&, const NetworkInterfaceInfo&) = default;
};

class INetworkInterfaceSource {
 public:
  virtual ~INetworkInterfaceSource() = default;
  virtual std::vector<NetworkInterfaceInfo> ListInterfaces() const = 0;
};

// The running system's interfaces.
std::shared_ptr<INetworkInterfaceSource> CreateSystemNetworkInterfaceSource();

// Gateways per interface name from the text of /proc/net/route, in table
// order (entries with the gateway flag and a gateway other than 0.0.0.0).
std::vector<std::pair<std::string, std::string>> ParseProcNetRouteGateways(std::string_view content);

}  // namespace Varnel::Tovrin::Mesh

#endif  // VARNEL_TOVRIN_MESH_NETWORK_INTERFACE_SOURCE_H_
