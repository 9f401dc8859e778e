// Terminal channel frames from the server: the JSON reader, the Base64 data
// and the command limits. A frame that reads writes back to the same frame.
#include "fuzz/fuzz_support.h"
#include "shared/api/terminal/terminal_json_context.h"
#include "shared/api/terminal/terminal_limits.h"

using namespace Varnel;
using Shared::Api::Terminal::TerminalJsonContext;
using Shared::Api::Terminal::TerminalLimits;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = Fuzz::AsText(data, size);
  Fuzz::RefusalsAllowed([&] {
    auto frame = TerminalJsonContext::Deserialize(text);
    if (!frame) return;
    if (TerminalJsonContext::Deserialize(TerminalJsonContext::Serialize(*frame)) != frame) {
      // Text that is not UTF-8 is written with replacement characters, so
      // only frames of valid text must come back unchanged.
      const std::string again = TerminalJsonContext::Serialize(*frame);
      if (again.find("\xEF\xBF\xBD") == std::string::npos) __builtin_trap();
    }
    if (frame->Command) TerminalLimits::ValidateCommand(*frame->Command);
    frame->DecodeData();
  });
  TerminalLimits::ValidateCommand(text);
  if (TerminalLimits::Utf16Length(text) > text.size()) __builtin_trap();
  return 0;
}
