// The JSON form of terminal channel frames: the only way the channel writes
// and reads them.
//
// Writing: one compact object with all nine members in their fixed order,
// absent ones as null, the session id in lower-case 8-4-4-4-12 form, the
// mode as "interactive" or "exec". Reading is strict: member names match
// exactly (unknown ones are ignored), the session id must be a GUID string
// in 8-4-4-4-12 form, numbers must be integers that fit 32 bits, strings
// must be strings, the mode is trimmed and must then be "interactive" or
// "exec"; comments, trailing commas and text after the object are errors.
// Every reading error is a JsonError, for the channel to drop the message.
//
// Stateless; any thread.
#ifndef VARNEL_SHARED_API_TERMINAL_TERMINAL_JSON_CONTEXT_H_
#define VARNEL_SHARED_API_TERMINAL_TERMINAL_JSON_CONTEXT_H_

#include <optional>
#include <string>
#include <string_view>

#include "shared/api/terminal/terminal_frame.h"

namespace Varnel::Shared::Api::Terminal {

class TerminalSessionModeJsonConverter {
 public:
  // "interactive" or "exec"; another value is an ArgumentError naming "value".
  static std::string_view Write(TerminalSessionMode mode);
  // The trimmed word, matched exactly; anything else is the JsonError "mode
  // must be interactive or exec.".
  static TerminalSessionMode Read(std::string_view text);
};

class TerminalJsonContext {
 public:
  static std::string Serialize(const TerminalFrame& frame);
  // The frame in `json`; nullopt for the JSON literal null.
  static std::optional<TerminalFrame> Deserialize(std::string_view json);
};

}  // namespace Varnel::Shared::Api::Terminal

#endif  // VARNEL_SHARED_API_TERMINAL_TERMINAL_JSON_CONTEXT_H_
