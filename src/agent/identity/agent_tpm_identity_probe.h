// Whether an enrolled identity usable for mutual TLS is present: for the
// configuration's identity directory and agent-wide custody, "agent.crt" and
// the key file ("client.keyref" under the TPM custody, else
// "agent.key.enc") both exist and the key belongs to the certificate.
//
// Start-up asks it whether an EnrollmentToken in agent.conf still needs
// enrolling; the enroll command asks it whether to skip. Stateless; any
// thread.
#ifndef VARNEL_AGENT_IDENTITY_AGENT_TPM_IDENTITY_PROBE_H_
#define VARNEL_AGENT_IDENTITY_AGENT_TPM_IDENTITY_PROBE_H_

#include <string>

#include "agent/keys/agent_key_store_host.h"
#include "shared/configuration/client_config.h"

namespace Varnel::Agent::Identity {

class AgentTpmIdentityProbe {
 public:
  static bool IsClientIdentityUsable(const Shared::Configuration::ClientConfig& config,
                                     const Keys::AgentKeyStoreHost& host = Keys::AgentKeyStoreHost::System());

  // The identity files the check looks at.
  static std::string CertificatePath(const Shared::Configuration::ClientConfig& config);
  static std::string KeyPath(const Shared::Configuration::ClientConfig& config);
};

}  // namespace Varnel::Agent::Identity

#endif  // VARNEL_AGENT_IDENTITY_AGENT_TPM_IDENTITY_PROBE_H_
