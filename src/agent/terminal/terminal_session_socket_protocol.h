// The binary framing between the agent and a `terminal-session` host on
// their Unix-domain stream socket, and the agent's connect-with-retry.
//
// A frame is one type byte, the payload length as an unsigned 32-bit
// big-endian number, then the payload (at most 1 MiB, in both directions).
// The functions work on blocking file descriptors; the caller keeps owning
// the descriptor. A receiver ignores frame types it does not handle.
//
// Stateless; any thread. One descriptor has one reader, and a caller that
// writes from several threads serialises its frames itself (no write locks).
#ifndef VARNEL_AGENT_TERMINAL_TERMINAL_SESSION_SOCKET_PROTOCOL_H_
#define VARNEL_AGENT_TERMINAL_TERMINAL_SESSION_SOCKET_PROTOCOL_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/terminal/unique_fd.h"

namespace Varnel::Agent::Terminal {

// Frame types. Values outside this set may arrive and are ignored.
enum class TerminalSessionFrameType : std::uint8_t {
  kStdin = 1,   // agent -> host: bytes for the pseudo-terminal (any length, also 0)
  kStdout = 2,  // host -> agent: bytes read from the pseudo-terminal
  kStderr = 3,  // host -> agent: defined, never sent (a terminal has one output)
  kResize = 4,  // agent -> host: columns, then rows, each unsigned 16-bit big-endian
  kKill = 5,    // agent -> host: end the command and its process tree
  kExited = 6,  // host -> agent: empty (code unknown) or the signed 32-bit exit code
};

struct TerminalSessionFrame {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> payload;
};

struct TerminalSessionSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

// Clock and waits of ConnectWithRetryAsync, replaceable in tests.
struct ConnectRetryTiming {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits `delay`, or less when `stop` fires first.
  std::function<void(std::chrono::milliseconds delay, std::stop_token stop)> wait;

  static ConnectRetryTiming Real();
};

class TerminalSessionSocketProtocol {
 public:
  static constexpr std::size_t kHeaderBytes = 5;
  static constexpr std::size_t kMaxPayloadBytes = 1048576;
  static constexpr std::chrono::milliseconds kConnectRetryDelay{50};

  using Header = std::array<std::uint8_t, kHeaderBytes>;

  // Writes one frame (header and payload) completely. A payload over the
  // limit is an ArgumentError "Frame payload is too large." and nothing is
  // written; a failed write is an IoError.
  static void WriteFrame(int fd, std::uint8_t type, std::span<const std::uint8_t> payload);
  static void WriteFrame(int fd, TerminalSessionFrameType type, std::span<const std::uint8_t> payload);
  // A resize frame; each value clamped to 1..500.
  static void WriteResize(int fd, int cols, int rows);
  // An exited frame: the code as signed 32-bit big-endian, or empty.
  static void WriteExited(int fd, std::optional<std::int32_t> exit_code);

  // The next frame, or nullopt when the stream ends first (a partial header
  // or payload is discarded). A header announcing more than the limit is
  // the FormatError "Invalid terminal session frame length.".
  static std::optional<TerminalSessionFrame> TryReadFrame(int fd);

  // Columns and rows of a resize payload, not clamped; bytes after the
  // fourth are ignored. Fewer than 4 bytes: FormatError "Resize frame is
  // incomplete.".
  static TerminalSessionSize ParseResize(std::span<const std::uint8_t> payload);
  // The exit code of an exited payload: none for 0 bytes, the first 4 bytes
  // as signed big-endian otherwise. 1 to 3 bytes: FormatError "Exited frame
  // is incomplete.".
  static std::optional<std::int32_t> ParseExited(std::span<const std::uint8_t> payload);

  // Fills `buffer` from `fd`; false when the stream ends (or fails) first.
  // An empty buffer is full at once.
  static bool ReadExact(int fd, std::span<std::uint8_t> buffer);

  // The encoded forms, for callers that write through their own queue.
  static Header EncodeHeader(std::uint8_t type, std::size_t payload_size);
  static std::array<std::uint8_t, 4> EncodeResize(int cols, int rows);
  static std::vector<std::uint8_t> EncodeExited(std::optional<std::int32_t> exit_code);
  // The payload length a header announces; over the limit: FormatError.
  static std::size_t DecodePayloadLength(const Header& header);

  // Connects a Unix-domain stream socket to `socket_path`, retrying every
  // 50 ms until `timeout` has passed, and hands the connected (blocking,
  // close-on-exec) socket to `on_connected`. While neither the socket file
  // nor its directory exists no connection is tried. A SocketError, IoError
  // or InvalidStateError, from the connection or thrown by `on_connected`,
  // is retried; any other failure ends the call. `stop` ends it with a
  // CanceledError. After the time-out: InvalidStateError "Timed out waiting
  // for the terminal session host socket." with the last failure as inner
  // error. A blank path or an empty `on_connected` is an ArgumentError.
  //
  // Blocks the calling thread until connected, stopped or timed out; the
  // caller runs it on the thread that owns the session's start.
  static void ConnectWithRetryAsync(const std::string& socket_path, std::chrono::milliseconds timeout,
                                    const std::function<void(UniqueFd socket)>& on_connected,
                                    std::stop_token stop,
                                    const ConnectRetryTiming& timing = ConnectRetryTiming::Real());
};

}  // namespace Varnel::Agent::Terminal

#endif  // VARNEL_AGENT_TERMINAL_TERMINAL_SESSION_SOCKET_PROTOCOL_H_
