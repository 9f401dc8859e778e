// A key-store host for tests: a machine-id file and install secret in a
// temporary directory, a fake environment and a captured standard error.
#ifndef VARNEL_AGENT_KEYS_TESTING_KEY_STORE_TEST_HOST_H_
#define VARNEL_AGENT_KEYS_TESTING_KEY_STORE_TEST_HOST_H_

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "agent/keys/agent_key_store_host.h"
#include "shared/configuration/client_config.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Keys {

class KeyStoreTestHost {
 public:
  KeyStoreTestHost() {
    // A fixed machine id, so that every store built from this host derives the same wrapping key.
    Testing::WriteFile(dir_ / "machine-id", "9f86d081884c7d659a2feaa0c55ad015\n");
    // A 32-byte install secret file, read through IdentityInstallSecretPath below.
    Testing::WriteFile(dir_ / "agent-identity.secret", std::string(32, 's'));
    config_.IdentityPath = (dir_ / "identity").string();
    config_.CertificateStoragePath = (dir_ / "keys").string();
    config_.IdentityInstallSecretPath = (dir_ / "agent-identity.secret").string();
    config_.KeyCustody = "software_sealed";
  }

  // Built on each call so that environment changes apply.
  AgentKeyStoreHost Host() {
    // Copies the shared pointer, not the map, so the lookup sees edits made through Environment()
    // even after this host was built.
    auto environment = environment_;
    return AgentKeyStoreHost{
        Shared::Keys::MachineIdentity((dir_ / "machine-id").string(),
                                      [environment](std::string_view name) -> std::optional<std::string> {
                                        // A name missing from the map reads as an unset variable.
                                        auto it = environment->find(std::string(name));
                                        if (it == environment->end()) return std::nullopt;
                                        return it->second;
                                      }),
        &standard_error_, [this](const Shared::Configuration::ClientConfig&) { return tpm_available_; }, nullptr,
        nullptr};
  }

  Shared::Configuration::ClientConfig& Config() { return config_; }
  const Shared::Configuration::ClientConfig& Config() const { return config_; }
  std::map<std::string, std::string>& Environment() { return *environment_; }
  std::string StandardError() const { return standard_error_.str(); }
  const Testing::TempDir& Dir() const { return dir_; }
  void SetTpmAvailable(bool available) { tpm_available_ = available; }

 private:
  Testing::TempDir dir_;
  Shared::Configuration::ClientConfig config_;
  // Held through a shared pointer so that the lookup lambdas and Environment() work on one map.
  std::shared_ptr<std::map<std::string, std::string>> environment_ = std::make_shared<std::map<std::string, std::string>>();
  std::ostringstream standard_error_;
  bool tpm_available_ = false;
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_TESTING_KEY_STORE_TEST_HOST_H_
