// What one enrollment run works with, resolved from the enroll options and
// agent.conf: the configuration file and its loaded model, the server and
// token, the identity key custody (after the TPM checks, with their warning
// lines), the identity and storage directories and the identity files, and
// whether agent.conf is patched afterwards. Also decides whether the host is
// enrolled already.
//
// Built on the caller's thread for one run; a plain value afterwards.
#ifndef VARNEL_AGENT_IDENTITY_AGENT_ENROLLMENT_PLAN_H_
#define VARNEL_AGENT_IDENTITY_AGENT_ENROLLMENT_PLAN_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/configuration/agent_configuration_host.h"
#include "agent/identity/agent_enrollment_options.h"
#include "shared/configuration/client_config.h"
#include "shared/keys/agent_key_custody_kind.h"

namespace Varnel::Agent::Identity {

struct AgentEnrollmentPlan {
  std::string ConfigPath;
  bool ConfigExists = false;
  // agent.conf as loaded (paths made absolute); absent when the file is
  // missing or malformed.
  std::optional<Shared::Configuration::ClientConfig> Loaded;
  // The loaded model (or a default one) with the run's custody and paths.
  Shared::Configuration::ClientConfig Working;
  // Without trailing "/".
  std::string ServerBase;
  std::string Token;
  bool TokenGiven = false;
  bool CustodyGiven = false;
  Shared::Keys::AgentKeyCustodyKind Custody = Shared::Keys::AgentKeyCustodyKind::Tpm;
  std::string IdentityDir;
  std::string StorageDir;
  std::filesystem::path CertificateFile;
  std::filesystem::path TrustFile;
  std::filesystem::path KeyFile;
  bool PatchConfig = false;

  // Parses nothing itself: reads agent.conf, applies the fall-backs, checks
  // the TPM when the custody is not given (printing the warning line of a
  // fall-back) and resolves the paths. An invalid --key-custody throws
  // FormatError.
  static AgentEnrollmentPlan Resolve(const AgentEnrollmentOptions& options,
                                     const Configuration::AgentConfigurationHost& host);

  // After the TPM failed for `reason`: when the custody was given on the
  // command line, writes `reason` to standard error and answers false (the
  // enrollment ends); otherwise switches to the sealed custody with the
  // warning line and answers true.
  bool TryFallBackToSoftwareSealedIdentity(const Configuration::CommandConsole& console, std::string_view reason);

  // The configuration the already-enrolled check looks at.
  Shared::Configuration::ClientConfig BuildProbeConfig() const;

  // The skip message when a usable identity exists already (in the chosen
  // identity directory, or in the one agent.conf names for the same server).
  std::optional<std::string> TryDescribeEnrollmentSkip(const Keys::AgentKeyStoreHost& key_host) const;
};

// "WARNING: " + text, as a line on standard output.
void WriteEnrollmentWarning(const Configuration::CommandConsole& console, std::string_view text);

}  // namespace Varnel::Agent::Identity

#endif  // VARNEL_AGENT_IDENTITY_AGENT_ENROLLMENT_PLAN_H_
