// The inventory of a real network namespace: a veth with an address and a
// default route through a neighbour, built and removed by the test.
#include <gtest/gtest.h>

#include "tovrin/mesh/network_interface_source.h"
#include "tovrin/mesh/network_inventory_collector.h"
#include "tovrin/probe/testing/network_namespace_rig.h"

namespace Varnel::Tovrin::Mesh {
namespace {

using Rig = Probe::Testing::NetworkNamespaceRig;

class NoEgress final : public IPublicEgressResolver {
 public:
  std::optional<std::string> asked;
  std::optional<std::string> ResolveAsync(const std::optional<std::string>& primary, std::stop_token) override {
    asked = primary;
    return std::nullopt;
  }
};

TEST(NetworkInventoryNamespaceTest, CollectsTheNamespacesInterfacesAndDefaultGateway) {
  if (std::optional<std::string> reason = Rig::SkipReason()) GTEST_SKIP() << *reason;
  const Rig rig = Rig::CreateChain("meshrt");
  std::string veth;
  rig.RunIn('a', [&] {
    auto egress = std::make_shared<NoEgress>();
    const Contracts::TovrinNetworkInventoryRequest inventory = NetworkInventoryCollector(egress).CollectAsync({});
    EXPECT_EQ(inventory.primary_interface_ipv4, std::string(Rig::kAddressA));
    EXPECT_EQ(egress->asked, std::string(Rig::kAddressA));
    EXPECT_EQ(inventory.gateway_ipv4, std::string(Rig::kRouterNearA));
    EXPECT_EQ(inventory.public_egress_ipv4, std::nullopt);
    ASSERT_TRUE(inventory.interfaces.has_value());
    for (const auto& snapshot : *inventory.interfaces) {
      if (snapshot.addresses == std::vector<std::string>{std::string(Rig::kAddressA)}) veth = snapshot.name;
      // Loopback is set up with 127.0.0.1, but its operational state is
      // "unknown", not "up".
      EXPECT_NE(snapshot.name, "lo");
    }
  });
  ASSERT_FALSE(veth.empty());
  // A link that is down is left out, and with it its address and gateway.
  Rig::Ip({"-n", rig.Name('a'), "link", "set", veth, "down"});
  rig.RunIn('a', [&] {
    const Contracts::TovrinNetworkInventoryRequest inventory =
        NetworkInventoryCollector(std::make_shared<NoEgress>()).CollectAsync({});
    EXPECT_EQ(inventory.primary_interface_ipv4, std::nullopt);
    EXPECT_EQ(inventory.gateway_ipv4, std::nullopt);
    for (const auto& snapshot : *inventory.interfaces) EXPECT_NE(snapshot.name, veth);
  });
}

}  // namespace
}  // namespace Varnel::Tovrin::Mesh
