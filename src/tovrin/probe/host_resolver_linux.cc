/*
 * Looks up host addresses and waits on sockets, with both giving way to a stop request.
 * ResolveHost first asks getaddrinfo for a numeric-only answer, so IP literals return without the
 * system resolver. A name starts a detached helper thread, which shares a reference-counted
 * PendingLookup with the caller so that the state outlives a caller that has already stopped
 * waiting. WaitForSocket polls the socket together with an eventfd that a stop callback writes to,
 * so a stop request wakes a blocked poll at once.
 */
#include "tovrin/probe/host_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "shared/diagnostics/errors.h"
#include "tovrin/probe/probe_canceled.h"

namespace Varnel::Tovrin::Probe {
namespace {

using Shared::Diagnostics::CanceledError;
using Shared::Diagnostics::IoError;
using Shared::Diagnostics::SocketError;
using Shared::Diagnostics::SocketErrorKind;
using Shared::Diagnostics::TimeoutError;

// This deleter lets the unique_ptr free the getaddrinfo list on every return path.
struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// Keeps only the IPv4 and IPv6 entries, in list order, and copies each raw socket address along
// with its numeric text. INET6_ADDRSTRLEN is large enough for either text form.
std::vector<ResolvedAddress> Collect(const addrinfo* list) {
  std::vector<ResolvedAddress> addresses;
  for (const addrinfo* item = list; item != nullptr; item = item->ai_next) {
    if (item->ai_family != AF_INET && item->ai_family != AF_INET6) continue;
    ResolvedAddress address;
    address.family = item->ai_family;
    address.length = item->ai_addrlen;
    std::memcpy(&address.address, item->ai_addr, item->ai_addrlen);
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = item->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(item->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(item->ai_addr)->sin6_addr);
    inet_ntop(item->ai_family, raw, text, sizeof text);
    address.text = text;
    addresses.push_back(std::move(address));
  }
  return addresses;
}

// getaddrinfo with one stream entry per address.
int Lookup(const std::string& host, int family, int flags, std::vector<ResolvedAddress>& out) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* raw = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  // The list is wrapped at once, and unique_ptr calls the deleter only when the list is not null.
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  // On failure `out` is left as it was.
  if (status == 0) out = Collect(list.get());
  return status;
}

// State shared by the caller and the helper thread, guarded by `mutex`. The helper sets `done`
// last and then notifies.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable_any done_changed;
  bool done = false;
  int status = 0;
  std::vector<ResolvedAddress> addresses;
};

}  // namespace

std::vector<ResolvedAddress> ResolveHost(std::string_view host, int family, std::chrono::milliseconds timeout,
                                         std::stop_token stop) {
  if (stop.stop_requested()) throw CanceledError(std::string(kProbeCanceledMessage));
  const std::string name(host);
  std::vector<ResolvedAddress> addresses;
  // AI_NUMERICHOST keeps this first try away from the network. A host name fails here with
  // EAI_NONAME and goes on to the helper thread.
  int status = Lookup(name, family, AI_NUMERICHOST, addresses);
  // An empty name never starts a helper thread.
  if (status == EAI_NONAME && !name.empty()) {
    auto pending = std::make_shared<PendingLookup>();
    // The thread takes copies of the name and the shared state, so it stays valid after this
    // function has returned or thrown.
    std::thread([pending, name, family] {
      std::vector<ResolvedAddress> found;
      const int result = Lookup(name, family, 0, found);
      std::lock_guard lock(pending->mutex);
      pending->status = result;
      pending->addresses = std::move(found);
      pending->done = true;
      pending->done_changed.notify_all();
    }).detach();
    std::unique_lock lock(pending->mutex);
    // This wait returns when the helper has finished, when `stop` fires or when `timeout` runs
    // out, and it returns the predicate's value, so false means stop or time-out.
    const bool done = pending->done_changed.wait_for(lock, stop, timeout, [&] { return pending->done; });
    if (!done) {
      // Stop is checked first, so a stop that arrives together with the time-out is reported as a
      // cancellation.
      if (stop.stop_requested()) throw CanceledError(std::string(kProbeCanceledMessage));
      throw TimeoutError("The name lookup of " + name + " did not finish in time.");
    }
    // The lock is still held here, so these reads cannot overlap the helper's writes.
    status = pending->status;
    addresses = std::move(pending->addresses);
  }
  // A successful lookup that yields no IPv4 or IPv6 entry is reported with the EAI_NONAME kind.
  if (status != 0 || addresses.empty()) {
    throw SocketError(SocketError::KindFromGaiError(status == 0 ? EAI_NONAME : status),
                      "The host " + name + " could not be resolved.");
  }
  return addresses;
}

// Returns true as soon as `fd` reports any event, including an error or a hang-up. The caller
// reads the socket to learn which it was.
bool WaitForSocket(int fd, short events, std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) throw IoError("An event descriptor could not be created.");
  // The closer is declared before the stop callback, so the callback is destroyed first and can
  // never write to an eventfd that is already closed.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{wake};
  // If stop was already requested, the callback runs right away, and the first loop pass throws in
  // any case.
  std::stop_callback on_stop(stop, [wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
  });
  pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  while (true) {
    if (stop.stop_requested()) throw CanceledError(std::string(kProbeCanceledMessage));
    // The remaining time is rounded up, so 0.3 ms left becomes a 1 ms poll rather than a 0 ms busy
    // loop.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Each poll is capped at 60000 ms, which fits the int argument; the loop then works out the
    // remaining time again.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0) {
      // A poll cut short by a signal is retried with the remaining time worked out afresh.
      if (errno == EINTR) continue;
      throw IoError("Waiting on a probe socket failed.");
    }
    // The wake descriptor is checked before the socket, so a stop that coincides with readiness
    // still ends as a cancellation.
    if (fds[1].revents != 0) throw CanceledError(std::string(kProbeCanceledMessage));
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace Varnel::Tovrin::Probe
