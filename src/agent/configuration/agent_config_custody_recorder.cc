#include "agent/configuration/agent_config_custody_recorder.h"

#include "shared/configuration/client_config_enrollment_patcher.h"

namespace Varnel::Agent::Configuration {

using Shared::Configuration::ClientConfigEnrollmentPatcher;

// The rewrite itself is the patcher's custody-only patch, so agent.conf has
// one writer and one notion of certificate blocks and global lines.
std::vector<std::string> AgentConfigCustodyRecorder::WithKeyCustody(const std::vector<std::string>& lines,
                                                                    std::string_view custody) {
  return ClientConfigEnrollmentPatcher::WithKeyCustody(lines, custody);
}

void AgentConfigCustodyRecorder::RecordKeyCustody(const std::string& config_path, std::string_view custody) {
  ClientConfigEnrollmentPatcher::ApplyKeyCustody(config_path, custody);
}

}  // namespace Varnel::Agent::Configuration
