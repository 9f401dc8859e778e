// White-space trimming for the heartbeat's texts: the service and state
// words read from the server and the error summaries the workers report.
// ASCII space, tab, line feed, carriage return, vertical tab and form feed.
// A pure function; any thread.
#ifndef VARNEL_SHARED_HOSTING_AGENT_HEARTBEAT_TEXT_H_
#define VARNEL_SHARED_HOSTING_AGENT_HEARTBEAT_TEXT_H_

#include <string_view>

namespace Varnel::Shared::Hosting {

inline std::string_view TrimHeartbeatText(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

}  // namespace Varnel::Shared::Hosting

#endif  // VARNEL_SHARED_HOSTING_AGENT_HEARTBEAT_TEXT_H_
