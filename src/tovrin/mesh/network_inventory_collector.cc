/*
 * Turns one interface listing into an inventory request. Interfaces that are up and have IPv4
 * addresses become snapshots. The first address outside 127/8 among them becomes the primary, and
 * the first gateway listed on such an interface becomes the gateway. The primary is then passed,
 * with the stop token, to the egress resolver.
 */
#include "tovrin/mesh/network_inventory_collector.h"

namespace Varnel::Tovrin::Mesh {

// A null interface source or null clock falls back to the system's; the egress resolver is used
// exactly as passed.
NetworkInventoryCollector::NetworkInventoryCollector(std::shared_ptr<IPublicEgressResolver> egress_resolver,
                                                     std::shared_ptr<INetworkInterfaceSource> interfaces,
                                                     std::function<Contracts::TovrinUtcTime()> clock)
    : egress_resolver_(std::move(egress_resolver)),
      interfaces_(interfaces ? std::move(interfaces) : CreateSystemNetworkInterfaceSource()),
      clock_(clock ? std::move(clock) : std::function<Contracts::TovrinUtcTime()>(&Contracts::TovrinUtcNow)) {}

Contracts::TovrinNetworkInventoryRequest NetworkInventoryCollector::CollectAsync(std::stop_token stop) {
  std::optional<std::string> primary;
  std::optional<std::string> gateway;
  std::vector<Contracts::TovrinInterfaceSnapshot> snapshots;
  for (const NetworkInterfaceInfo& info : interfaces_->ListInterfaces()) {
    if (!info.up || info.ipv4_addresses.empty()) continue;
    snapshots.push_back(Contracts::TovrinInterfaceSnapshot{info.name, info.ipv4_addresses});
    if (!primary) {
      for (const std::string& address : info.ipv4_addresses) {
        if (!address.starts_with("127.")) {
          primary = address;
          break;
        }
      }
    }
    // The gateway is taken from the first qualifying interface that has one, which need not be the
    // primary's interface.
    if (!gateway && !info.ipv4_gateways.empty()) gateway = info.ipv4_gateways.front();
  }
  const std::optional<std::string> egress = egress_resolver_->ResolveAsync(primary, stop);
  Contracts::TovrinNetworkInventoryRequest inventory;
  inventory.collected_at_utc = clock_();
  inventory.primary_interface_ipv4 = primary;
  inventory.public_egress_ipv4 = egress;
  // Both egress fields carry the same resolved value.
  inventory.primary_public_ipv4 = egress;
  inventory.gateway_ipv4 = gateway;
  inventory.dns_resolvers = std::nullopt;
  inventory.route_prefixes = std::vector<std::string>{};
  inventory.interfaces = std::move(snapshots);
  return inventory;
}

}  // namespace Varnel::Tovrin::Mesh
