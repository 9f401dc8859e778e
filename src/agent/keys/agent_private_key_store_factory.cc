/*
 * Decides which key store the agent should use and builds it. Software-sealed stores are built
 * directly. TPM-wrapped disk stores are built inside TpmPkcs11AccessGate, with a sealing service
 * over the process-wide PKCS#11 slot. The TPM object tier always throws NotSupportedError. Create
 * resolves the agent-wide custody and turns Tpm into SoftwareSealed, with a standard-error line,
 * when the host reports no usable TPM. CreateForCustody and CreateForCertificate take their
 * custody as given or as resolved for one certificate, with no fallback. Library access, module
 * loading and quiescing all go through the one slot returned by SharedSlot.
 */
#include "agent/keys/agent_private_key_store_factory.h"

#include <ostream>

#include "agent/keys/software_sealed_key_store.h"
#include "agent/keys/tpm/shared_pkcs11_module.h"
#include "agent/keys/tpm/tpm_pkcs11_access_gate.h"
#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "agent/keys/tpm/tpm_sealing_service.h"
#include "agent/keys/tpm_wrapped_disk_key_store.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/base/ascii_text.h"

namespace Varnel::Agent::Keys {
namespace {

using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::AgentKeyCustodyResolver;

// Reached from CreateStore whenever the custody is Tpm. That happens when ResolveCustodyTier kept
// Tpm on a host with a usable TPM, or when a caller passed Tpm explicitly. [[noreturn]] lets
// CreateStore carry on without a return on that branch.
[[noreturn]] void ThrowTpmStoreUnavailable() {
  throw Shared::Diagnostics::NotSupportedError(
      "TPM key storage is not available in this build of the agent. Set KeyCustody to software_sealed.");
}

// The TPM-wrapped disk store over the shared module (or the in-memory
// token), built under the PKCS#11 gate once the token store is ready.
std::unique_ptr<IAgentPrivateKeyStore> CreateTpmWrappedDiskStore(const Shared::Configuration::ClientConfig& config,
                                                                 const AgentKeyStoreHost& host) {
  // Availability, preparation, library creation and the sealing service are all made inside the
  // gate, and the store built there is what Run returns.
  return Tpm::TpmPkcs11AccessGate::Run([&]() -> std::unique_ptr<IAgentPrivateKeyStore> {
    // The lambda is stored in the availability object, which is moved into the sealing service and
    // so is owned by the returned store. The host is therefore copied by value rather than
    // captured by reference.
    auto availability = std::make_shared<const Tpm::TpmPkcs11Availability>(Tpm::TpmPkcs11Availability::SystemHost(
        [host_copy = host](const Shared::Configuration::ClientConfig& c) {
          return AgentPrivateKeyStoreFactory::ShouldUseMockModule(c, host_copy);
        }));
    // The wrap key lives in the token store whatever the agent-wide custody,
    // so the store is readied as for the TPM tier (a store that is ready
    // costs two listing runs of the tool).
    Shared::Configuration::ClientConfig token_config = config;
    // Only the copy is changed. The sealing service and the store below still get the caller's
    // config with its real custody.
    token_config.KeyCustody = "tpm";
    std::string error;
    // Preparation is skipped when ShouldUseMock holds, which covers both the environment switch
    // and a module path naming the mock. It is decided from the caller's config, not token_config.
    if (!AgentPrivateKeyStoreFactory::ShouldUseMock(config, host) && !availability->TryPrepare(token_config, error)) {
      // An empty error text is replaced by kTpmCouldNotStartSentence, so the thrown error always
      // carries a reason.
      throw Shared::Diagnostics::InvalidStateError(error.empty() ? std::string(Tpm::kTpmCouldNotStartSentence) : error);
    }
    auto sealing = std::make_unique<Tpm::TpmSealingService>(
        config, AgentPrivateKeyStoreFactory::CreatePkcs11Library(config, host), std::move(availability));
    return std::make_unique<TpmWrappedDiskKeyStore>(config, std::move(sealing));
  });
}

// TpmWrappedDisk goes to the gated build and Tpm throws. Every other kind, SoftwareSealed
// included, gets a SoftwareSealedKeyStore over the host's Identity.
std::unique_ptr<IAgentPrivateKeyStore> CreateStore(const Shared::Configuration::ClientConfig& config,
                                                   AgentKeyCustodyKind custody, const AgentKeyStoreHost& host) {
  if (custody == AgentKeyCustodyKind::TpmWrappedDisk) return CreateTpmWrappedDiskStore(config, host);
  if (custody == AgentKeyCustodyKind::Tpm) ThrowTpmStoreUnavailable();
  return std::make_unique<SoftwareSealedKeyStore>(config, host.Identity);
}

// The mock decision given to the process-wide slot uses ShouldUseMockModule's default host,
// System(), so it reads the system environment rather than any caller's host.
Tpm::SharedPkcs11Module& SharedSlot() {
  return Tpm::SharedPkcs11Module::Process([](const Shared::Configuration::ClientConfig& config) {
    return AgentPrivateKeyStoreFactory::ShouldUseMockModule(config);
  });
}

}  // namespace

std::shared_ptr<Tpm::Pkcs11NativeLibrary> AgentPrivateKeyStoreFactory::GetSharedNativeLibrary(
    const Shared::Configuration::ClientConfig& config) {
  return SharedSlot().GetSharedNativeLibrary(config);
}

std::shared_ptr<Tpm::IPkcs11Library> AgentPrivateKeyStoreFactory::CreatePkcs11Library(
    const Shared::Configuration::ClientConfig& config, const AgentKeyStoreHost& host) {
  // Unlike SharedSlot's own check, this decision comes from the caller's host and also from the
  // configured module path.
  return SharedSlot().CreatePkcs11Library(config, ShouldUseMock(config, host));
}

void AgentPrivateKeyStoreFactory::QuiesceSharedPkcs11AfterExclusiveUse(const Shared::Configuration::ClientConfig& config,
                                                                      const AgentKeyStoreHost& host) {
  SharedSlot().QuiesceSharedPkcs11AfterExclusiveUse(config, ShouldUseMock(config, host));
}

AgentKeyCustodyKind AgentPrivateKeyStoreFactory::ResolveCustodyTier(const Shared::Configuration::ClientConfig& config,
                                                                    const AgentKeyStoreHost& host) {
  // Any custody other than Tpm is returned unchanged, so only the Tpm tier can degrade here.
  const AgentKeyCustodyKind custody = AgentKeyCustodyResolver::ResolveGlobal(config);
  if (custody != AgentKeyCustodyKind::Tpm) return custody;
  // An unset TpmPkcs11Available callback counts the same as one that answers false.
  if (host.TpmPkcs11Available && host.TpmPkcs11Available(config)) return AgentKeyCustodyKind::Tpm;
  // The line is written on every call that degrades, not once per process, and is skipped when
  // there is no stream. The flush makes it visible before later output.
  if (host.StandardError != nullptr) *host.StandardError << kFallbackLine << '\n' << std::flush;
  return AgentKeyCustodyKind::SoftwareSealed;
}

std::unique_ptr<IAgentPrivateKeyStore> AgentPrivateKeyStoreFactory::Create(
    const Shared::Configuration::ClientConfig& config, const AgentKeyStoreHost& host) {
  return CreateStore(config, ResolveCustodyTier(config, host), host);
}

std::unique_ptr<IAgentPrivateKeyStore> AgentPrivateKeyStoreFactory::CreateForCustody(
    const Shared::Configuration::ClientConfig& config, const Shared::Configuration::ClientCertificateRule* /*rule*/,
    AgentKeyCustodyKind custody, const AgentKeyStoreHost& host) {
  return CreateStore(config, custody, host);
}

std::unique_ptr<IAgentPrivateKeyStore> AgentPrivateKeyStoreFactory::CreateForCertificate(
    const Shared::Configuration::ClientConfig& config, const Shared::Configuration::ClientCertificateRule* rule,
    const AgentKeyStoreHost& host) {
  // The rule's own custody, as resolved by AgentKeyCustodyResolver, is used without the agent-wide
  // fallback, so a rule asking for tpm throws.
  return CreateStore(config, AgentKeyCustodyResolver::ResolveForCertificate(config, rule), host);
}

bool AgentPrivateKeyStoreFactory::ShouldUseMockModule(const Shared::Configuration::ClientConfig& /*config*/,
                                                      const AgentKeyStoreHost& host) {
  const auto value = host.Identity.Environment()(kMockVariable);
  // The match is exact, so " 1", "true", "11" and "" all give false.
  return value.has_value() && *value == "1";
}

bool AgentPrivateKeyStoreFactory::ShouldUseMock(const Shared::Configuration::ClientConfig& config,
                                                const AgentKeyStoreHost& host) {
  if (ShouldUseMockModule(config, host)) return true;
  // The configured module path; the module locator's defaults never name the
  // mock, so a blank setting cannot select it.
  const std::string_view module = Shared::Base::Trim(config.TpmPkcs11Module);
  // The module path is trimmed before the comparisons. For example " mock " becomes "mock" and
  // matches, "/opt/libtpm2.Mock" ends with ".mock" in any case and matches, and
  // "/usr/lib/libtpm2_pkcs11.so" does not match.
  return Shared::Base::EqualsIgnoreCase(module, "mock") || Shared::Base::EndsWithIgnoreCase(module, ".mock");
}

}  // namespace Varnel::Agent::Keys
