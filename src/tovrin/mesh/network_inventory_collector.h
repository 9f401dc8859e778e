// Describes the host's network for the server on each inventory pass: the
// up interfaces with IPv4 addresses, the primary address (the first one
// outside 127/8), the first gateway found, and the public egress address.
//
// `dns_resolvers` is always null and `route_prefixes` always empty. A failed
// interface enumeration throws; the egress lookup never fails the pass
// except on a stop request. Owned by the mesh runtime; called from the mesh
// worker's thread.
#ifndef VARNEL_TOVRIN_MESH_NETWORK_INVENTORY_COLLECTOR_H_
#define VARNEL_TOVRIN_MESH_NETWORK_INVENTORY_COLLECTOR_H_

#include <functional>
#include <memory>
#include <stop_token>

#include "tovrin/contracts/tovrin_mesh_records.h"
#include "tovrin/mesh/network_interface_source.h"
#include "tovrin/mesh/public_egress_resolver.h"

namespace Varnel::Tovrin::Mesh {

class NetworkInventoryCollector {
 public:
  // `interfaces` null: the system's. `clock` null: the system clock.
  explicit NetworkInventoryCollector(std::shared_ptr<IPublicEgressResolver> egress_resolver,
                                     std::shared_ptr<INetworkInterfaceSource> interfaces = nullptr,
                                     std::function<Contracts::TovrinUtcTime()> clock = nullptr);
  virtual ~NetworkInventoryCollector() = default;

  virtual Contracts::TovrinNetworkInventoryRequest CollectAsync(std::stop_token stop);

 private:
  std::shared_ptr<IPublicEgressResolver> egress_resolver_;
  std::shared_ptr<INetworkInterfaceSource> interfaces_;
  std::function<Contracts::TovrinUtcTime()> clock_;
};

}  // namespace Varnel::Tovrin::Mesh

#endif  // VARNEL_TOVRIN_MESH_NETWORK_INVENTORY_COLLECTOR_H_
