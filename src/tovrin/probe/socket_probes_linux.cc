/*
 * Implements the socket probes on Linux with non-blocking sockets. Each probe first resolves the
 * host through ResolveHost under the name-lookup timeout and the stop token, then waits for
 * writability with WaitForSocket, which also takes the stop token. Socket closes its descriptor
 * when it leaves scope, so each loop attempt gets a fresh socket and none is left open when
 * something throws. System errors become SocketError, with the kind taken from errno.
 */
#include "tovrin/probe/socket_probes.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "shared/diagnostics/errors.h"
#include "tovrin/probe/host_resolver.h"

namespace Varnel::Tovrin::Probe {
namespace {

using Shared::Diagnostics::SocketError;
using Shared::Diagnostics::SocketErrorKind;
using Shared::Diagnostics::TimeoutError;
using Clock = std::chrono::steady_clock;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The family decides which sockaddr layout the stored address is treated as; any family other than
// AF_INET is written as IPv6.
void SetPort(ResolvedAddress& address, std::uint16_t port) {
  if (address.family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(address.address).sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6&>(address.address).sin6_port = htons(port);
  }
}

[[noreturn]] void ThrowSocketError(int error, const std::string& what) {
  throw SocketError(SocketError::KindFromErrno(error), what);
}

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

double ConnectTcp(std::string_view host, std::uint16_t port, std::chrono::milliseconds connect_timeout,
                  std::stop_token stop) {
  // Taken before resolution, so the returned time includes the name lookup.
  const Clock::time_point start = Clock::now();
  std::vector<ResolvedAddress> addresses = ResolveHost(host, AF_UNSPEC, kProbeNameLookupTimeout, stop);
  // The deadline is set once after the lookup, so all addresses share the same 3-second budget and
  // a slow first address leaves less time for the next.
  const Clock::time_point deadline = Clock::now() + connect_timeout;
  std::optional<int> last_error;
  for (ResolvedAddress& address : addresses) {
    SetPort(address, port);
    Socket socket(::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (socket.get() < 0) ThrowSocketError(errno, "A TCP socket could not be opened.");
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
      return MillisecondsSince(start);
    }
    // An immediate failure other than EINPROGRESS moves on to the next address, remembering its
    // errno.
    if (errno != EINPROGRESS) {
      last_error = errno;
      continue;
    }
    // A timeout on one address ends the whole probe without trying the remaining addresses.
    if (!WaitForSocket(socket.get(), POLLOUT, deadline, stop)) {
      throw TimeoutError("The TCP connection to " + std::string(host) + " did not complete in time.");
    }
    int error = 0;
    socklen_t length = sizeof error;
    // Once the socket is writable, SO_ERROR holds the outcome of the non-blocking connect; a
    // failing getsockopt counts as that errno.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == 0) return MillisecondsSince(start);
    last_error = error;
  }
  // last_error is empty only when no address was tried, in which case ECONNREFUSED is reported.
  ThrowSocketError(last_error.value_or(ECONNREFUSED), "The TCP connection to " + std::string(host) + " failed.");
}

void SendUdpDatagram(std::string_view host, std::uint16_t port, std::stop_token stop) {
  // Only IPv4 is resolved, and only the first address is used.
  std::vector<ResolvedAddress> addresses = ResolveHost(host, AF_INET, kProbeNameLookupTimeout, stop);
  ResolvedAddress& address = addresses.front();
  SetPort(address, port);
  Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (socket.get() < 0) ThrowSocketError(errno, "A UDP socket could not be opened.");
  const std::uint8_t zero = 0;
  // Retries on EINTR; on a full send buffer it waits up to kTcpConnectTimeout for writability and
  // then tries again.
  while (true) {
    if (::sendto(socket.get(), &zero, 1, 0, reinterpret_cast<const sockaddr*>(&address.address), address.length) ==
        1) {
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ThrowSocketError(errno, "The UDP datagram could not be sent.");
    if (!WaitForSocket(socket.get(), POLLOUT, Clock::now() + kTcpConnectTimeout, stop)) {
      throw TimeoutError("The UDP datagram could not be sent in time.");
    }
  }
}

double LookUpHost(std::string_view host, std::stop_token stop) {
  const Clock::time_point start = Clock::now();
  // Only the duration is kept; the resolved addresses are discarded.
  ResolveHost(host, AF_UNSPEC, kProbeNameLookupTimeout, stop);
  return MillisecondsSince(start);
}

}  // namespace Varnel::Tovrin::Probe
