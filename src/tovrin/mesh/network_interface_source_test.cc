#include <dlfcn.h>
#include <ifaddrs.h>
#include <sys/socket.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "shared/diagnostics/errors.h"
#include "tovrin/mesh/network_interface_source.h"

// This executable stands in for the C library's socket() and freeifaddrs():
// while a test on this thread asks for it, a netlink socket cannot be made,
// and every list handed back to freeifaddrs() is counted. Otherwise both pass
// straight through. The C library's own calls (getifaddrs opens its netlink
// socket inside the library) are not routed here.
namespace {

thread_local bool refuse_netlink_sockets = false;
thread_local int freed_interface_lists = 0;

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int socket(int domain, int type, int protocol) {
  if (refuse_netlink_sockets && domain == AF_NETLINK) {
    errno = EACCES;
    return -1;
  }
  static const auto next = Next<int (*)(int, int, int)>("socket");
  return next(domain, type, protocol);
}

extern "C" void freeifaddrs(ifaddrs* list) {
  if (list != nullptr) ++freed_interface_lists;
  static const auto next = Next<void (*)(ifaddrs*)>("freeifaddrs");
  next(list);
}

namespace Varnel::Tovrin::Mesh {
namespace {

TEST(NetworkInterfaceSourceTest, InterfaceListIsFreedWhenTheLinkStateQueryFails) {
  const auto source = CreateSystemNetworkInterfaceSource();
  freed_interface_lists = 0;
  refuse_netlink_sockets = true;
  EXPECT_THROW(source->ListInterfaces(), Shared::Diagnostics::IoError);
  refuse_netlink_sockets = false;
  EXPECT_EQ(freed_interface_lists, 1);

  freed_interface_lists = 0;
  EXPECT_NO_THROW(source->ListInterfaces());
  EXPECT_EQ(freed_interface_lists, 1);
}

}  // namespace
}  // namespace Varnel::Tovrin::Mesh
