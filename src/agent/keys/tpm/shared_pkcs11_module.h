// The process's one loaded PKCS#11 module and its one in-memory token.
//
// The agent's stores and probes share one Pkcs11NativeLibrary, loaded for
// the token store the configuration names and kept while the agent runs; it
// is replaced (the old one finalised and unloaded) when the store path
// changes, and re-initialised in place by QuiesceSharedPkcs11AfterExclusiveUse
// after other code released its own instance of the module (which finalises
// the module for the whole process). A load or re-initialisation that fails
// empties the slot, so the next call loads the module afresh instead of
// handing out a broken one. The in-memory token is created on first use and
// lives to process exit.
//
// Process() is the agent's slot; tests build their own. Every member takes
// TpmPkcs11AccessGate, so any thread may call; the returned libraries are used
// under the gate.
#ifndef VARNEL_AGENT_KEYS_TPM_SHARED_PKCS11_MODULE_H_
#define VARNEL_AGENT_KEYS_TPM_SHARED_PKCS11_MODULE_H_

#include <memory>
#include <optional>
#include <string>

#include "agent/keys/tpm/i_pkcs11_library.h"
#include "agent/keys/tpm/mock_pkcs11_library.h"
#include "agent/keys/tpm/pkcs11_native_library.h"
#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "shared/configuration/client_config.h"

namespace Varnel::Agent::Tpm {

class SharedPkcs11Module {
 public:
  explicit SharedPkcs11Module(std::shared_ptr<const TpmPkcs11Availability> availability);
  ~SharedPkcs11Module();
  SharedPkcs11Module(const SharedPkcs11Module&) = delete;
  SharedPkcs11Module& operator=(const SharedPkcs11Module&) = delete;

  // The agent's slot over the real host; `use_mock_module` is the switch the
  // token-store preparation follows.
  static SharedPkcs11Module& Process(std::function<bool(const Shared::Configuration::ClientConfig&)> use_mock_module);

  // The module loaded for the configuration's token store: prepares the store
  // and loads the module when the slot is empty or names another store.
  // Invalid-state errors carry the operator sentence; a failing C_Initialize
  // is a Pkcs11Exception("initialize").
  std::shared_ptr<Pkcs11NativeLibrary> GetSharedNativeLibrary(const Shared::Configuration::ClientConfig& config);

  // The in-memory token when `use_mock`, else GetSharedNativeLibrary.
  std::shared_ptr<IPkcs11Library> CreatePkcs11Library(const Shared::Configuration::ClientConfig& config,
                                                      bool use_mock);

  std::shared_ptr<MockPkcs11Library> SharedMock();

  // Re-initialises the loaded module (finalise, initialise, close every
  // session); nothing under the mock or when no module was loaded. Failures
  // reach the caller, and the slot is emptied.
  void QuiesceSharedPkcs11AfterExclusiveUse(const Shared::Configuration::ClientConfig& config, bool use_mock);

  // The store path the loaded module was initialised for.
  std::optional<std::string> SharedNativeStorePath() const;

  // The token store preparation this slot runs before loading the module.
  const std::shared_ptr<const TpmPkcs11Availability>& Availability() const { return availability_; }

 private:
  const std::shared_ptr<const TpmPkcs11Availability> availability_;
  std::shared_ptr<MockPkcs11Library> _sharedMockLibrary;
  std::shared_ptr<Pkcs11NativeLibrary> _sharedNativeLibrary;
  std::optional<std::string> _sharedNativeStorePath;
};

}  // namespace Varnel::Agent::Tpm

#endif  // VARNEL_AGENT_KEYS_TPM_SHARED_PKCS11_MODULE_H_
