// Name lookup and socket waits for the probes, both ending early when the
// caller's stop token fires (CanceledError) and bounded by a time-out.
//
// A lookup of an IP literal is answered at once; a name is looked up by the
// system resolver on a helper thread, so a caller that gives up (stop or
// time-out) returns at once and the helper finishes on its own. Stateless;
// any thread.
#ifndef VARNEL_TOVRIN_PROBE_HOST_RESOLVER_H_
#define VARNEL_TOVRIN_PROBE_HOST_RESOLVER_H_

#include <sys/socket.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Tovrin::Probe {

struct ResolvedAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
  std::string text;  // numeric form, IPv6 without brackets
};

// The addresses of `host` in the resolver's order, for `family` AF_UNSPEC
// (any) or AF_INET. Throws SocketError (host not found) when the lookup
// fails or yields nothing, TimeoutError after `timeout`, CanceledError when
// `stop` fires.
std::vector<ResolvedAddress> ResolveHost(std::string_view host, int family, std::chrono::milliseconds timeout,
                                         std::stop_token stop);

// Waits until `fd` reports one of `events` (poll flags). Returns false when
// `deadline` passes first; throws CanceledError when `stop` fires.
bool WaitForSocket(int fd, short events, std::chrono::steady_clock::time_point deadline, std::stop_token stop);

}  // namespace Varnel::Tovrin::Probe

#endif  // VARNEL_TOVRIN_PROBE_HOST_RESOLVER_H_
