/*
 * Lists the host's network interfaces on Linux by combining three sources: getifaddrs for names
 * and IPv4 addresses, an rtnetlink RTM_GETLINK dump for the links the kernel reports as
 * operationally up, and the route table under /proc/thread-self for IPv4 gateways. ListInterfaces
 * takes the address list first, then asks netlink, builds one entry per interface name, and
 * finally attaches the gateways that ParseProcNetRouteGateways finds to the entries with matching
 * names. A failure of getifaddrs or of the netlink exchange throws IoError. An unreadable route
 * file only leaves the gateways empty. Both the netlink socket and the proc path follow the
 * calling thread's network namespace.
 */
#include "tovrin/mesh/network_interface_source.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shared/base/bounded_file_reader.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Tovrin::Mesh {
namespace {

using Shared::Diagnostics::IoError;

// IF_OPER_UP of RFC 2863 as the kernel numbers it (linux/if.h).
constexpr std::uint8_t kOperationalStateUp = 6;

// Rounds up to a multiple of 4, the alignment netlink uses for messages and attributes. For
// example, 17 becomes (17 + 3) & ~3 = 20, and 16 stays 16.
constexpr std::size_t Align4(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

// Every netlink failure goes through here so that callers see one IoError message shape. Being
// noreturn lets the call sites skip a return after it.
[[noreturn]] void ThrowOperationalStateFailure(std::string_view what) {
  throw IoError("Could not read the network interfaces' operational states: " + std::string(what) + ".");
}

// Notes the link of one RTM_NEWLINK payload (ifinfomsg, then attributes)
// when its operational state is up.
void NoteLink(const char* payload, std::size_t size, std::set<std::string>& up) {
  // A payload too short for the ifinfomsg header is ignored, not treated as an error.
  if (size < sizeof(ifinfomsg)) return;
  std::optional<std::string> name;
  std::uint8_t state = 0;
  // The attributes begin after the ifinfomsg header, padded to 4 bytes.
  std::size_t offset = Align4(sizeof(ifinfomsg));
  while (offset + sizeof(rtattr) <= size) {
    rtattr attribute{};
    // The bytes are copied rather than cast in place, so an attribute at any offset is read
    // without depending on pointer alignment.
    std::memcpy(&attribute, payload + offset, sizeof attribute);
    // An attribute shorter than its own header, or one that runs past the payload, ends the walk;
    // attributes read before it still count. The lower bound also guarantees that the offset
    // always moves forward.
    if (attribute.rta_len < sizeof attribute || offset + attribute.rta_len > size) break;
    const char* data = payload + offset + Align4(sizeof attribute);
    const std::size_t length = attribute.rta_len - Align4(sizeof attribute);
    if (attribute.rta_type == IFLA_IFNAME && length > 0) {
      // strnlen stops at the terminator the kernel writes after the name, but never reads beyond
      // the attribute's own length.
      name = std::string(data, ::strnlen(data, length));
    } else if (attribute.rta_type == IFLA_OPERSTATE && length >= 1) {
      // The operational state is a single byte; only the first byte of the attribute is taken.
      std::memcpy(&state, data, 1);
    }
    // The next attribute starts at the padded length. For example, IFLA_IFNAME "eth0" has rta_len
    // 4 + 5 = 9, so the next attribute begins 12 bytes later.
    offset += Align4(attribute.rta_len);
  }
  // A link that lacks a name, lacks a state, or reports any state other than up is not added.
  if (name && state == kOperationalStateUp) up.insert(std::move(*name));
}

// The names of the links whose kernel operational state is "up", asked
// over rtnetlink, so in the calling thread's network namespace. Loopback
// and other links whose state the kernel does not know ("unknown") are not
// among them.
std::set<std::string> OperationallyUpLinks() {
  // SOCK_CLOEXEC keeps this descriptor out of any program started by exec.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) ThrowOperationalStateFailure(std::strerror(errno));
  // Closes the socket on every exit, including each throw below and the return from inside the
  // receive loop.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct Request {
    nlmsghdr header;
    ifinfomsg link;
  } request{};
  // The request is the header plus a zeroed ifinfomsg. AF_UNSPEC together with NLM_F_DUMP asks for
  // every link rather than one index.
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.link.ifi_family = AF_UNSPEC;
  // A zeroed netlink address (pid 0) sends the request to the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    ThrowOperationalStateFailure(std::strerror(errno));
  }

  std::set<std::string> up;
  // The dump can arrive as several datagrams; each recv fills this buffer with one of them, which
  // is then walked message by message.
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (received < 0) {
      // A receive interrupted by a signal is simply retried.
      if (errno == EINTR) continue;
      ThrowOperationalStateFailure(std::strerror(errno));
    }
    // The kernel ends a dump with NLMSG_DONE, so an empty read before it means the answer was cut
    // off.
    if (received == 0) ThrowOperationalStateFailure("the answer ended early");
    const auto size = static_cast<std::size_t>(received);
    std::size_t offset = 0;
    while (offset + sizeof(nlmsghdr) <= size) {
      nlmsghdr header{};
      std::memcpy(&header, buffer.data() + offset, sizeof header);
      // Unlike a bad attribute in NoteLink, a bad message length fails the whole query, because
      // the messages after it can no longer be located.
      if (header.nlmsg_len < sizeof header || offset + header.nlmsg_len > size) {
        ThrowOperationalStateFailure("a malformed answer");
      }
      // NLMSG_DONE is the only successful way out of the loop. It returns the links gathered
      // across all datagrams.
      if (header.nlmsg_type == NLMSG_DONE) return up;
      if (header.nlmsg_type == NLMSG_ERROR) ThrowOperationalStateFailure("the kernel refused the request");
      if (header.nlmsg_type == RTM_NEWLINK) {
        // The payload is the message minus its padded header. For example, nlmsg_len 1000 with the
        // 16-byte header leaves 984 bytes for NoteLink.
        const std::size_t payload = Align4(sizeof header);
        NoteLink(buffer.data() + offset + payload, header.nlmsg_len - payload, up);
      }
      // When the offset reaches the end of this datagram, the outer loop fetches the next one.
      offset += Align4(header.nlmsg_len);
    }
  }
}

// Holds no state: each ListInterfaces call reads the system afresh.
class LinuxNetworkInterfaceSource final : public INetworkInterfaceSource {
 public:
  // Produces one entry per interface name, ordered by the name's first appearance in the
  // getifaddrs list. The up flag comes from the netlink snapshot, the addresses from the IPv4
  // records, and the gateways from the route table.
  std::vector<NetworkInterfaceInfo> ListInterfaces() const override {
    ifaddrs* raw_list = nullptr;
    if (::getifaddrs(&raw_list) != 0) {
      throw IoError(std::string("Could not list the network interfaces: ") + std::strerror(errno) + ".");
    }
    // Freed on every path, the link-state query failing included.
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw_list, &::freeifaddrs);
    // Queried once per call, after the address list is already owned, so every entry's up flag
    // comes from the same snapshot.
    const std::set<std::string> up = OperationallyUpLinks();
    std::vector<NetworkInterfaceInfo> interfaces;
    // getifaddrs yields one record per address and family, so a name repeats across records. This
    // returns the existing entry, or appends a down entry with no addresses for a new name.
    auto find = [&](const char* name) -> NetworkInterfaceInfo& {
      for (auto& item : interfaces) {
        if (item.name == name) return item;
      }
      interfaces.push_back(NetworkInterfaceInfo{name, false, {}, {}});
      return interfaces.back();
    };
    for (const ifaddrs* item = list.get(); item != nullptr; item = item->ifa_next) {
      if (item->ifa_name == nullptr) continue;
      NetworkInterfaceInfo& info = find(item->ifa_name);
      // Set on every record, including non-IPv4 ones, so an interface with only IPv6 or link-layer
      // records still gets its state.
      info.up = up.contains(info.name);
      // Other families stop here after the entry exists, so such an interface is listed with an
      // empty IPv4 list.
      if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET) continue;
      sockaddr_in address{};
      std::memcpy(&address, item->ifa_addr, sizeof(address));
      char text[INET_ADDRSTRLEN] = {};
      // An address that inet_ntop cannot format is dropped.
      if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) != nullptr) {
        info.ipv4_addresses.emplace_back(text);
      }
    }

    // The route file is read with a 16 MiB cap. If it cannot be read, no gateways are recorded and
    // no error is raised.
    if (const std::optional<std::string> content =
            Shared::Base::TryReadFileBounded("/proc/thread-self/net/route", 16 * 1024 * 1024)) {
      // Each gateway goes to the entry with the same name, in the route file's order. A route
      // whose interface has no entry is dropped.
      for (auto& [name, gateway] : ParseProcNetRouteGateways(*content)) {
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

// Returns (interface, dotted-quad gateway) pairs in file order, taking only the first four
// whitespace-separated fields of each line. A line is skipped if it has fewer fields, a field that
// is not hex, no RTF_GATEWAY flag, a zero gateway, or a value above 32 bits.
std::vector<std::pair<std::string, std::string>> ParseProcNetRouteGateways(std::string_view content) {
  std::vector<std::pair<std::string, std::string>> gateways;
  std::istringstream lines{std::string(content)};
  std::string line;
  // The first line holds column headings and is discarded.
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway_hex, flags_hex;
    // Lines with fewer than four fields are skipped, such as "broken line".
    if (!(fields >> name >> destination >> gateway_hex >> flags_hex)) continue;
    unsigned long gateway = 0;
    unsigned long flags = 0;
    try {
      // stoul throws on text with no hex digits or on overflow. The catch below then skips the
      // line.
      gateway = std::stoul(gateway_hex, nullptr, 16);
      flags = std::stoul(flags_hex, nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    // RTF_GATEWAY is the 0x2 flag: flags 0003 pass and 0001 do not.
    if ((flags & RTF_GATEWAY) == 0 || gateway == 0 || gateway > 0xFFFFFFFFul) continue;
    in_addr address{};
    address.s_addr = static_cast<in_addr_t>(gateway);  // the kernel prints it in network byte order
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof(text)) != nullptr) gateways.emplace_back(name, text);
  }
  return gateways;
}

}  // namespace Varnel::Tovrin::Mesh
