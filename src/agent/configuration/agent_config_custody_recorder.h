// Records the agent-wide key custody in agent.conf without touching any
// other setting: every global KeyCustody line is replaced by
// "KeyCustody <word>", or one such line is inserted before the first
// certificate block (at the end when there is none). Certificate blocks and
// every other line are kept; the file is replaced through the rewriter's
// temporary file and rename. A thin front for the agent start-up over
// ClientConfigEnrollmentPatcher's custody-only patch.
//
// Used when validation falls back to sealed custody on a host whose
// agent.conf leaves the identity or storage path to their defaults, so
// those stay unset. Stateless; any thread (two racing writers each produce a
// complete file).
#ifndef VARNEL_AGENT_CONFIGURATION_AGENT_CONFIG_CUSTODY_RECORDER_H_
#define VARNEL_AGENT_CONFIGURATION_AGENT_CONFIG_CUSTODY_RECORDER_H_

#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Agent::Configuration {

class AgentConfigCustodyRecorder {
 public:
  // The lines of the file with the custody recorded (input without its
  // byte-order mark, split at line breaks).
  static std::vector<std::string> WithKeyCustody(const std::vector<std::string>& lines, std::string_view custody);

  // Rewrites `config_path`; a missing file is an IoError.
  static void RecordKeyCustody(const std::string& config_path, std::string_view custody);
};

}  // namespace Varnel::Agent::Configuration

#endif  // VARNEL_AGENT_CONFIGURATION_AGENT_CONFIG_CUSTODY_RECORDER_H_
