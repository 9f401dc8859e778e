// The agent's side of the local socket: connect with retry (Linux).
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "agent/terminal/terminal_session_socket_protocol.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Terminal {
namespace {

using Shared::Diagnostics::ArgumentError;
using Shared::Diagnostics::CanceledError;
using Shared::Diagnostics::Error;
using Shared::Diagnostics::InvalidStateError;
using Shared::Diagnostics::IoError;
using Shared::Diagnostics::SocketError;

// Any successful stat counts, whatever kind of file the path names.
bool PathExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// A bare name such as "s.sock" has an empty parent, which becomes "." so the existence check looks
// at the working directory.
std::string ParentDirectory(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// One connection attempt; the socket is blocking and close-on-exec.
UniqueFd ConnectOnce(const std::string& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL that the memcpy below copies, so a path exactly as
  // long as sun_path is rejected as well.
  if (socket_path.size() >= sizeof address.sun_path) {
    throw ArgumentError("The terminal session socket path is too long.");
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.Valid()) {
    int error = errno;
    throw SocketError(SocketError::KindFromErrno(error),
                      std::string("Creating a Unix-domain socket failed: ") + std::strerror(error) + ".");
  }
  // Non-blocking so a full backlog is a retry (EAGAIN), not a wait.
  int result;
  // Only EINTR repeats the call; any other failure, such as a missing socket or a full backlog, is
  // thrown as a SocketError for the retry loop.
  do {
    result = ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    int error = errno;
    throw SocketError(SocketError::KindFromErrno(error), "Connecting to the terminal session host socket failed: " +
                                                             std::string(std::strerror(error)) + ".");
  }
  // Once connected, the descriptor is switched back to blocking mode before it is handed to the
  // caller.
  int flags = ::fcntl(socket.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw IoError("Configuring the terminal session socket failed.");
  }
  return socket;
}

}  // namespace

// The steady clock, and a wait that ends after the delay or earlier when stop is requested; the
// predicate is always false, so only the timeout or the stop can end it.
ConnectRetryTiming ConnectRetryTiming::Real() {
  return ConnectRetryTiming{
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::milliseconds delay, std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        woken.wait_for(lock, stop, delay, [] { return false; });
      },
  };
}

// Tries one connection per round until the deadline, sleeping kConnectRetryDelay between rounds;
// socket, I/O and invalid-state errors are kept as the last failure and retried, while any other
// exception escapes at once. on_connected runs on the caller's thread before this returns, and
// because it runs inside the try block, those three error types thrown from it also lead to
// another attempt.
void TerminalSessionSocketProtocol::ConnectWithRetryAsync(const std::string& socket_path,
                                                          std::chrono::milliseconds timeout,
                                                          const std::function<void(UniqueFd socket)>& on_connected,
                                                          std::stop_token stop, const ConnectRetryTiming& timing) {
  // A path that is empty or only white space is rejected.
  if (socket_path.find_first_not_of(" \t\r\n") == std::string::npos) throw ArgumentError("socketPath is required.");
  if (!on_connected) throw ArgumentError("onConnected is required.");
  const auto deadline = timing.now() + timeout;
  std::shared_ptr<const Error> last_failure;
  // With a zero timeout the loop never runs and the call goes straight to the timeout error; the
  // stop token is checked before each round.
  while (timing.now() < deadline) {
    if (stop.stop_requested()) throw CanceledError("The operation was canceled.");
    // No attempt is made until the socket file or at least its directory exists, so nothing fails
    // noisily while the host is still starting.
    if (PathExists(socket_path) || PathExists(ParentDirectory(socket_path))) {
      try {
        on_connected(ConnectOnce(socket_path));
        return;
      } catch (const SocketError& error) {
        last_failure = error.Clone();
      } catch (const IoError& error) {
        last_failure = error.Clone();
      } catch (const InvalidStateError& error) {
        last_failure = error.Clone();
      }
    }
    timing.wait(kConnectRetryDelay, stop);
  }
  if (stop.stop_requested()) throw CanceledError("The operation was canceled.");
  // The last failure is attached as the cause; it stays null when neither the path nor its
  // directory appeared before the deadline.
  throw InvalidStateError("Timed out waiting for the terminal session host socket.", last_failure);
}

}  // namespace Varnel::Agent::Terminal
