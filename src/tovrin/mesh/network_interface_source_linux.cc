#include "tovrin/mesh/network_interface_source.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "shared/diagnostics/errors.h"

namespace Varnel::Tovrin::Mesh {
namespace {

class LinuxNetworkInterfaceSource final : public INetworkInterfaceSource {
 public:
  std::vector<NetworkInterfaceInfo> ListInterfaces() const override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      throw Shared::Diagnostics::IoError(std::string("Could not list the network interfaces: ") +
                                         std::strerror(errno) + ".");
    }
    std::vector<NetworkInterfaceInfo> interfaces;
    auto find = [&](const char* name) -> NetworkInterfaceInfo& {
      for (auto& item : interfaces) {
        if (item.name == name) return item;
      }
      interfaces.push_back(NetworkInterfaceInfo{name, false, {}, {}});
      return interfaces.back();
    };
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
      if (item->ifa_name == nullptr) continue;
      NetworkInterfaceInfo& info = find(item->ifa_name);
      const unsigned flags = item->ifa_flags;
      info.up = (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
      if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET) continue;
      sockaddr_in address{};
      std::memcpy(&address, item->ifa_addr, sizeof(address));
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) != nullptr) {
        info.ipv4_addresses.emplace_back(text);
      }
    }
    ::freeifaddrs(list);

    std::ifstream routes("/proc/thread-self/net/route");
    if (routes) {
      const std::string content((std::istreambuf_iterator<char>(routes)), std::istreambuf_iterator<char>());
      for (auto& [name, gateway] : ParseProcNetRouteGateways(content)) {
        for (auto& info : interfaces) {
          if (info.name == name) info.ipv4_gateways.push_back(gateway);
        }
      }
    }
    return interfaces;
  }
};

}  // namespace

std::shared_ptr<INetworkInterfaceSource> CreateSystemNetworkInterfaceSource() {
  return std::make_shared<LinuxNetworkInterfaceSource>();
}

std::vector<std::pair<std::string, std::string>> ParseProcNetRouteGateways(std::string_view content) {
  std::vector<std::pair<std::string, std::string>> gateways;
  std::istringstream lines{std::string(content)};
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway_hex, flags_hex;
    if (!(fields >> name >> destination >> gateway_hex >> flags_hex)) continue;
    unsigned long gateway = 0;
    unsigned long flags = 0;
    try {
      gateway = std::stoul(gateway_hex, nullptr, 16);
      flags = std::stoul(flags_hex, nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    if ((flags & RTF_GATEWAY) == 0 || gateway == 0 || gateway > 0xFFFFFFFFul) continue;
    in_addr address{};
    address.s_addr = static_cast<in_addr_t>(gateway);  // the kernel prints it in network byte order
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof(text)) != nullptr) gateways.emplace_back(name, text);
  }
  return gateways;
}

}  // namespace Varnel::Tovrin::Mesh
