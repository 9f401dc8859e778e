// One identity renewal cycle: re-reads and validates agent.conf, renews the
// identity certificate for the same key when it expires within
// IdentityRenewBeforeDays, or rotates the key when it has reached
// IdentityKeyRotationDays (a new key "agent-rotate-<32 hex>", a certificate
// for it, then the new key becomes the identity key).
//
// The identity is replaced only after the answer has been checked: the new
// certificate must parse and carry the expected public key, and every file is
// replaced through a temporary file and a rename. A refused or broken
// rotation answer removes the temporary key and leaves the identity as it
// was; when the certificate is within its renewal window, a failed rotation
// is followed by a renewal in the same cycle, so a refused rotation can never
// let the identity expire.
//
// Ownership: one shared instance built by the composition root, used by the
// renewal worker's thread; RunRenewalCycle blocks inside the process-wide
// gate. Not re-entrant.
#ifndef VARNEL_AGENT_IDENTITY_AGENT_IDENTITY_RENEWAL_CYCLE_SERVICE_H_
#define VARNEL_AGENT_IDENTITY_AGENT_IDENTITY_RENEWAL_CYCLE_SERVICE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/configuration/agent_config_bootstrap.h"
#include "shared/http/http_client.h"
#include "agent/keys/agent_key_store_host.h"
#include "shared/configuration/client_config.h"
#include "shared/crypto/x509_certificate.h"
#include "shared/diagnostics/logger.h"
#include "shared/keys/agent_private_key_reference.h"

#include "agent/identity/agent_identity_credential_response.h"

namespace Varnel::Agent::Identity {

class IAgentIdentityRenewalCycleService {
 public:
  virtual ~IAgentIdentityRenewalCycleService() = default;
  // One cycle to completion on the calling thread; failures propagate.
  virtual void RunRenewalCycle(std::stop_token stop_token) = 0;
};

// Builds the mutual-TLS client for a configuration, agent id and server URL.
using CredentialClientFactory = std::function<std::unique_ptr<Shared::Http::IHttpClient>(
    const Shared::Configuration::ClientConfig& config, const std::string& agent_id, const std::string& server_url)>;

struct AgentIdentityRenewalDependencies {
  // Full path of agent.conf.
  std::string config_path;
  std::shared_ptr<const Configuration::IAgentConfigValidator> validator;
  // Null: AgentVarnelHttpClient::CreateForMutualTls with `key_host`.
  CredentialClientFactory client_factory;
  Keys::AgentKeyStoreHost key_host = Keys::AgentKeyStoreHost::System();
  std::shared_ptr<Shared::Diagnostics::ILogger> logger;
  // Null: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

class AgentIdentityRenewalCycleService final : public IAgentIdentityRenewalCycleService {
 public:
  static constexpr std::string_view kRotationLabelPrefix = "agent-rotate-";
  // How far ahead of now a metadata time may lie (clock skew between the
  // writer and this host) before it counts as invalid.
  static constexpr std::chrono::hours kFutureMetadataTolerance{24};

  explicit AgentIdentityRenewalCycleService(AgentIdentityRenewalDependencies dependencies);

  void RunRenewalCycle(std::stop_token stop_token) override;
  void RunRenewalCycleAsync(std::stop_token stop_token);

  // True when identity.meta.json cannot be read or has neither time, when
  // the time it goes by lies more than kFutureMetadataTolerance ahead of
  // now, or when now minus `rotation_days` is at or after the last rotation
  // (else the enrollment).
  bool ShouldRotate(std::string_view identity_path, int rotation_days) const;

  // "agent-id" in the identity directory when it parses as a GUID, else the
  // certificate's client-ID extension, else InvalidStateError.
  static std::string ResolveAgentId(const Shared::Configuration::ClientConfig& config,
                                    const Shared::Crypto::X509Certificate& certificate, std::string_view identity_path);

  // "client.keyref" under the agent-wide custody Tpm, else the in-memory
  // software-sealed identity reference.
  static Shared::Keys::AgentPrivateKeyReference ResolveIdentityReference(
      const Shared::Configuration::ClientConfig& config);

  // Switches the identity to a rotation's key and its verified answer:
  // records the switch (IdentityRotationJournal), promotes the key, writes
  // the identity files, removes the record. A failure before agent.crt is
  // replaced puts the previous key back and drops the record; a crash at any
  // point is finished by the next replay. `recorded`, when given, turns true
  // once the record is written (and stays so should a later step fail).
  static void CommitRotation(const Shared::Configuration::ClientConfig& config,
                             const Shared::Keys::AgentPrivateKeyReference& reference,
                             const VerifiedCredentialResponse& verified,
                             std::chrono::system_clock::time_point rotated_at, bool* recorded = nullptr);

  // A PKCS#10 request for the current identity key, subject = the
  // certificate's subject ("CN=varnel-agent" when it has none).
  std::string BuildIdentityCsrPem(const Shared::Configuration::ClientConfig& config,
                                  const Shared::Crypto::X509Certificate& certificate) const;

  // Makes a rotation's new key the identity key: a TPM reference is written
  // as "client.keyref"; a sealed key is copied from its temporary blob under
  // `certificate_storage_path` over "agent.key.enc", and the blob removed.
  // A null reference: InvalidStateError "Rotation key reference is missing.".
  static void PromoteTemporaryRotationKey(const Shared::Configuration::ClientConfig& config,
                                          std::string_view certificate_storage_path, std::string_view temp_label,
                                          const Shared::Keys::AgentPrivateKeyReference* reference);

  // "agent-rotate-" + 32 random lower-case hex digits.
  static std::string NewRotationLabel();

 private:
  // True when the server renewed the certificate.
  bool RenewAsync(const Shared::Configuration::ClientConfig& config, const Shared::Crypto::X509Certificate& certificate,
                  const std::string& agent_id, std::stop_token stop_token);
  // True when the key was rotated.
  bool RotateAsync(const Shared::Configuration::ClientConfig& config,
                   const Shared::Crypto::X509Certificate& certificate, const std::string& agent_id,
                   std::stop_token stop_token);
  Shared::Http::HttpResponse Post(const Shared::Configuration::ClientConfig& config, const std::string& agent_id,
                          std::string_view route, std::string body, std::stop_token stop_token) const;
  std::chrono::system_clock::time_point Now() const;

  AgentIdentityRenewalDependencies deps_;
  std::shared_ptr<Shared::Diagnostics::ILogger> logger_;
};

}  // namespace Varnel::Agent::Identity

#endif  // VARNEL_AGENT_IDENTITY_AGENT_IDENTITY_RENEWAL_CYCLE_SERVICE_H_
