// The session part of the `terminal-session` host (Linux): the listening
// socket, the one accepted client and the relay.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "agent/terminal/linux_pty.h"
#include "agent/terminal/terminal_session_host.h"
#include "agent/terminal/terminal_session_relay.h"
#include "shared/diagnostics/console_logger.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Terminal {
namespace {

using Shared::Diagnostics::CanceledError;
using Shared::Diagnostics::InvalidStateError;

// Requested sizes are clamped into these ranges before the spawn; --cols 10 --rows 999 gives 20
// columns and 200 rows.
constexpr int kMinCols = 20;
constexpr int kMaxCols = 500;
constexpr int kMinRows = 5;
constexpr int kMaxRows = 200;

std::string Describe(int error_number) { return std::strerror(error_number); }

// Creates the missing directories of `directory`, each 0700; directories
// that exist are left as they are.
void CreateSocketDirectory(const std::filesystem::path& directory) {
  // Builds the path one component at a time from its first; for an absolute path, mkdir of "/"
  // fails with EEXIST and is passed over. Directories that already exist keep their mode, so only
  // the ones created here are 0700.
  std::filesystem::path partial;
  for (const auto& part : directory) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      throw InvalidStateError("Could not create the directory " + partial.string() + ": " + Describe(errno) + ".");
    }
  }
}

// Binds and listens (backlog 1); the socket file is 0600 from its creation.
UniqueFd Listen(const std::string& socket_path) {
  // Validates the path length, creates the directory, removes whatever entry already exists at the
  // path so a leftover socket from an earlier host cannot make bind fail, then creates, binds,
  // chmods and listens with a backlog of one.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) {
    throw InvalidStateError("The socket path " + socket_path + " is too long.");
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);

  std::filesystem::path directory = std::filesystem::path(socket_path).parent_path();
  if (!directory.empty()) CreateSocketDirectory(directory);
  struct stat existing {};
  if (::lstat(socket_path.c_str(), &existing) == 0) ::unlink(socket_path.c_str());

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.Valid()) throw InvalidStateError("Could not create a Unix-domain socket: " + Describe(errno) + ".");
  // The host runs no other thread yet, so the process-wide mask is safe to
  // change for the bind.
  const mode_t previous_mask = ::umask(0177);
  const int bound = ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // errno is saved straight after bind so that the umask call that follows cannot affect the
  // message.
  const int bind_error = errno;
  ::umask(previous_mask);
  if (bound != 0) throw InvalidStateError("Could not bind " + socket_path + ": " + Describe(bind_error) + ".");
  if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listener.Get(), 1) != 0) {
    throw InvalidStateError("Could not listen on " + socket_path + ": " + Describe(errno) + ".");
  }
  return listener;
}

// Only a socket is removed, so any other kind of file that has since been put at the path is left
// in place.
void RemoveSocketFile(const std::string& socket_path) {
  struct stat existing {};
  if (::lstat(socket_path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) ::unlink(socket_path.c_str());
}

}  // namespace

UniqueFd TerminalSessionHost::AcceptOne(int listener, std::chrono::milliseconds window,
                                        const std::function<void(std::string_view text)>& err) {
  // Polls in slices of at most kAcceptPollInterval until the deadline; a poll timeout or error,
  // and a failed accept, just start the next round.
  const auto deadline = std::chrono::steady_clock::now() + window;
  for (;;) {
    // Rounding up makes 0.3 ms left a 1 ms poll instead of a zero-timeout spin, and the loop ends
    // only when no time is left.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pending{listener, POLLIN, 0};
    const int ready = ::poll(&pending, 1, static_cast<int>(std::min(left, kAcceptPollInterval).count()));
    if (ready <= 0) continue;
    UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client.Valid()) continue;
    ucred peer{};
    socklen_t size = sizeof peer;
    // If getsockopt fails, peer stays zeroed and the message reports user 0 and process 0; the
    // refused client is closed when its UniqueFd goes out of scope at continue.
    if (::getsockopt(client.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
      err("Terminal session host refused a client of user " + std::to_string(peer.uid) + " (process " +
          std::to_string(peer.pid) + ").\n");
      continue;
    }
    return client;
  }
  // The unit follows the window: 30000 ms reads "30 seconds." and 300 ms reads "300 milliseconds."
  const auto count = window.count();
  throw CanceledError("No client connected within " +
                      (count % 1000 == 0 ? std::to_string(count / 1000) + " seconds."
                                         : std::to_string(count) + " milliseconds."));
}

void TerminalSessionHost::RunSession(const TerminalSessionArgs& args, const TerminalSessionHostOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::function<void(std::string_view)> err =
      options.err ? options.err : [](std::string_view text) { Shared::Diagnostics::WriteAllToFd(STDERR_FILENO, text); };
  UniqueFd client;
  {
    // The listener is closed at the end of this block, right after the first accepted client.
    UniqueFd listener = Listen(args.socket_path);
    client = AcceptOne(listener.Get(), options.accept_window, err);
  }  // one client only: later connections are refused by the kernel
  // The command is spawned only after a client has been accepted, so a host that times out never
  // runs it.
  LinuxPtySession session = LinuxPty::Spawn(args.command, std::clamp(args.cols, kMinCols, kMaxCols),
                                             std::clamp(args.rows, kMinRows, kMaxRows));
  TerminalSessionRelay relay(session, std::move(client), options.finish_window, err);
  relay.Run();
  // Reached only when the relay returns normally; when an exception is thrown, for example after
  // the accept window, the socket file stays.
  RemoveSocketFile(args.socket_path);
}

}  // namespace Varnel::Agent::Terminal
