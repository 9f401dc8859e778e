// The enrollment of this host: creates the identity key in the strongest
// custody the host allows, sends a certificate signing request with the
// one-time token to the server, stores the returned client certificate and
// trust anchors in the identity directory with the agent id, the public key
// and identity.meta.json, and brings agent.conf up to date.
//
// Runs as the `enroll` command and as the one-time enrollment at start-up.
// Progress goes to standard output, failures to standard error; the result is
// the exit code. A host that is enrolled again keeps its working identity
// until the server has answered with a certificate for the new key: the key
// is generated under a staging name and every identity file is replaced
// through a temporary file and a rename only then.
//
// One run at a time per host, on the caller's thread; the stop token cancels
// the request to the server.
#ifndef VARNEL_AGENT_IDENTITY_AGENT_ENROLLMENT_RUNNER_H_
#define VARNEL_AGENT_IDENTITY_AGENT_ENROLLMENT_RUNNER_H_

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/configuration/agent_configuration_host.h"
#include "shared/http/http_client.h"
#include "agent/identity/agent_enrollment_plan.h"
#include "agent/keys/i_agent_private_key_store.h"
#include "shared/keys/agent_identity_custody_profile_kind.h"
#include "shared/keys/agent_key_generation_result.h"
#include "shared/keys/agent_private_key_reference.h"

namespace Varnel::Agent::Identity {

class AgentEnrollmentRunner {
 public:
  // Builds the enrollment HTTPS client for a server base URL.
  using EnrollmentClientFactory = std::function<std::unique_ptr<Shared::Http::IHttpClient>(std::string_view server_base)>;
  // Writes the enroll usage text and a line break.
  using UsageWriter = std::function<void(const Configuration::CommandConsole& console)>;

  static constexpr std::string_view kSubject = "CN=varnel-agent";
  static constexpr std::string_view kMissingOptions =
      "Missing required options: --server and --token (or set ServerUrl and EnrollmentToken in agent.conf).";
  static constexpr std::string_view kCancelled =
      "Enrollment was cancelled because the agent is stopping; nothing was written and the next start enrolls again.";
  static constexpr std::string_view kNoResponse =
      "The varnel server did not respond. Check that the server URL is reachable and the server is running.";

  // `client_factory` empty: the production enrollment client (system trust
  // roots). `usage` empty: no usage text after the missing-options line.
  AgentEnrollmentRunner(Configuration::AgentConfigurationHost host, EnrollmentClientFactory client_factory,
                        UsageWriter usage);

  // 0 after a successful or skipped enrollment, 1 after a reported failure;
  // other failures propagate.
  int RunAsync(std::span<const std::string> args, std::stop_token stop = {}) const;

 private:
  // Prepares the token store and generates the identity key in the TPM;
  // false with the operator sentence in `failure`.
  bool TryGenerateTpmEnrollmentCsr(const AgentEnrollmentPlan& plan, std::unique_ptr<Keys::IAgentPrivateKeyStore>& store,
                                   std::optional<Shared::Keys::AgentKeyGenerationResult>& generated,
                                   std::string& failure) const;
  // agent.crt, varnel-ca.crt, agent-id, the key reference (TPM),
  // identity.pub and identity.meta.json, each by temporary file and rename.
  void WriteIdentityFiles(const AgentEnrollmentPlan& plan, const std::string& certificate_pem,
                          const std::string& trust_pem, const std::optional<std::string>& client_id,
                          std::span<const std::uint8_t> spki, Shared::Keys::AgentIdentityCustodyProfileKind profile,
                          const Shared::Keys::AgentPrivateKeyReference& reference) const;
  // Applies the enrollment patch; false after the failure line.
  bool TryPatchAgentConfig(const AgentEnrollmentPlan& plan) const;

  Configuration::AgentConfigurationHost host_;
  EnrollmentClientFactory client_factory_;
  UsageWriter usage_;
};

}  // namespace Varnel::Agent::Identity

#endif  // VARNEL_AGENT_IDENTITY_AGENT_ENROLLMENT_RUNNER_H_
