// One message of the terminal channel: a JSON object with nine members, the
// same shape in both directions.
//
// The agent answers "ping" with "pong" and sends "stdout", "stderr" and
// "session_closed"; the server sends "ping", "open_session", "stdin",
// "resize" and "close_session". Absent members are empty (JSON null); an
// absent session id is the empty GUID. TerminalJsonContext reads and writes
// the JSON form.
//
// Plain value type; any thread.
#ifndef VARNEL_SHARED_API_TERMINAL_TERMINAL_FRAME_H_
#define VARNEL_SHARED_API_TERMINAL_TERMINAL_FRAME_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Shared::Api::Terminal {

enum class TerminalSessionMode : std::uint8_t {
  kInteractive = 1,  // "interactive"
  kExec = 2,         // "exec"
};

struct TerminalFrame {
  // The session id of a frame without one: 36 characters, all zero digits.
  static constexpr std::string_view kEmptySessionId = "00000000-0000-0000-0000-000000000000";

  std::optional<std::string> Type;
  // Canonical GUID text: lower-case hex digits in the groups 8-4-4-4-12.
  std::string SessionId = std::string(kEmptySessionId);
  std::optional<std::string> Command;
  std::optional<TerminalSessionMode> Mode;
  std::optional<std::int32_t> Cols;
  std::optional<std::int32_t> Rows;
  std::optional<std::string> DataBase64;
  std::optional<std::int32_t> ExitCode;
  std::optional<std::string> Reason;

  // The frames the agent sends; all other members empty.
  static TerminalFrame Stdout(std::string_view session_id, std::span<const std::uint8_t> bytes);
  static TerminalFrame Stderr(std::string_view session_id, std::span<const std::uint8_t> bytes);
  static TerminalFrame SessionClosed(std::string_view session_id, std::optional<std::int32_t> exit_code,
                                     std::string_view reason);
  static TerminalFrame Pong(std::string_view session_id);

  // The bytes of `DataBase64`: none when it is absent or empty; text that is
  // not standard Base64 is a FormatError.
  std::optional<std::vector<std::uint8_t>> DecodeData() const;

  bool operator==(const TerminalFrame&) const = default;
};

}  // namespace Varnel::Shared::Api::Terminal

#endif  // VARNEL_SHARED_API_TERMINAL_TERMINAL_FRAME_H_
