// The single-shot network probes: a TCP connection, one UDP datagram and a
// name lookup. Each throws on failure (SocketError, TimeoutError) and
// CanceledError when the stop token fires; times are milliseconds from a
// monotonic clock. Stateless; any thread.
#ifndef VARNEL_TOVRIN_PROBE_SOCKET_PROBES_H_
#define VARNEL_TOVRIN_PROBE_SOCKET_PROBES_H_

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string_view>

namespace Varnel::Tovrin::Probe {

// How long a name lookup of a probe may take.
inline constexpr std::chrono::milliseconds kProbeNameLookupTimeout{10'000};
// How long a TCP probe waits for the connection, over all of the target's
// addresses (the system's own limit is about two minutes).
inline constexpr std::chrono::milliseconds kTcpConnectTimeout{3'000};

// Connects to `host` on `port` (each address in the resolver's order until
// one answers), closes the connection and returns the time from the start
// (name lookup included) to the established connection.
double ConnectTcp(std::string_view host, std::uint16_t port, std::chrono::milliseconds connect_timeout,
                  std::stop_token stop);

// Sends one datagram of one zero byte to the first IPv4 address of `host`.
void SendUdpDatagram(std::string_view host, std::uint16_t port, std::stop_token stop);

// Looks `host` up (any address family) and returns the time it took.
double LookUpHost(std::string_view host, std::stop_token stop);

}  // namespace Varnel::Tovrin::Probe

#endif  // VARNEL_TOVRIN_PROBE_SOCKET_PROBES_H_
