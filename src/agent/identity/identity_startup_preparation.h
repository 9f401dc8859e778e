// What start-up does for the identity before it is checked and before any
// worker thread runs: finishes a key rotation that a crash cut short
// (IdentityRotationJournal), and, for a TPM-held identity, points OPENSSL_CONF
// at the generated OpenSSL PKCS#11 provider configuration while the process
// is still single-threaded.
//
// Static; start-up's thread only.
#ifndef VARNEL_AGENT_IDENTITY_IDENTITY_STARTUP_PREPARATION_H_
#define VARNEL_AGENT_IDENTITY_IDENTITY_STARTUP_PREPARATION_H_

#include <string_view>

#include "agent/configuration/agent_configuration_host.h"

namespace Varnel::Agent::Identity {

class IdentityStartupPreparation {
 public:
  // Never throws: an unreadable agent.conf is reported by the checks that
  // follow; a replay that fails is reported on standard error and retried
  // by the renewal worker.
  static void Run(const Configuration::AgentConfigurationHost& host, std::string_view config_path);
};

}  // namespace Varnel::Agent::Identity

#endif  // VARNEL_AGENT_IDENTITY_IDENTITY_STARTUP_PREPARATION_H_
