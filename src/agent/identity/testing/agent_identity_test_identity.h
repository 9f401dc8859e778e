// For tests only: an enrolled software-sealed agent in a temporary directory,
// issued by the loopback test server. Writes agent.conf (ServerUrl = the
// server, identity and key directories, install secret, custody
// "software_sealed"), the sealed identity key, agent.crt issued by the
// server's identity CA with a chosen lifetime, varnel-ca.crt, agent-id and
// identity.meta.json. Header-only so the hosting and identity test binaries
// can share it.
#ifndef VARNEL_AGENT_IDENTITY_TESTING_AGENT_IDENTITY_TEST_IDENTITY_H_
#define VARNEL_AGENT_IDENTITY_TESTING_AGENT_IDENTITY_TEST_IDENTITY_H_

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/configuration/testing/test_configuration_host.h"
#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/keys/software_sealed_key_store.h"
#include "agent/keys/tpm/shared_pkcs11_module.h"
#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "shared/configuration/agent_identity_meta.h"
#include "shared/configuration/client_config.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "testing/server/test_server.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Identity {

struct TestAgentIdentityOptions {
  std::chrono::hours lifetime{24 * 30};
  bool write_agent_id = true;
  // Written into identity.meta.json; no metadata file when absent.
  std::optional<std::chrono::system_clock::time_point> enrolled_at = std::chrono::system_clock::now();
  std::optional<std::chrono::system_clock::time_point> last_rotation_at;
  // Extra agent.conf lines ("IdentityRenewBeforeDays 10\n").
  std::string extra_config;
  // Custody tpm_wrapped_disk over the in-memory token (VARNEL_PKCS11_MOCK=1
  // in the key host's environment): the identity is agent.tpmwrap.*.
  bool tpm_wrapped = false;
  // Custody tpm over an in-memory token of the identity's own (its slot in
  // the key host): the identity key is a token object named by client.keyref.
  bool tpm_on_memory_token = false;

  // Fluent setters (designated initializers with omitted members warn).
  TestAgentIdentityOptions& Lifetime(std::chrono::hours value) { lifetime = value; return *this; }
  TestAgentIdentityOptions& WithoutAgentId() { write_agent_id = false; return *this; }
  TestAgentIdentityOptions& EnrolledAt(std::optional<std::chrono::system_clock::time_point> value) {
    enrolled_at = value;
    return *this;
  }
  TestAgentIdentityOptions& LastRotationAt(std::chrono::system_clock::time_point value) {
    last_rotation_at = value;
    return *this;
  }
  TestAgentIdentityOptions& Config(std::string lines) { extra_config = std::move(lines); return *this; }
  TestAgentIdentityOptions& TpmWrapped() { tpm_wrapped = true; return *this; }
  TestAgentIdentityOptions& TpmOnMemoryToken() { tpm_on_memory_token = true; return *this; }
};

struct TestAgentIdentity {
  std::unique_ptr<Configuration::TestConfigurationHost> test_host;
  std::filesystem::path config_path;
  std::filesystem::path identity_dir;
  std::filesystem::path keys_dir;
  std::string client_id = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  Shared::Configuration::ClientConfig config;

  const Configuration::AgentConfigurationHost& Host() const { return test_host->host; }
  std::string Read(std::string_view name) const { return Testing::ReadFile(identity_dir / name); }
};

inline std::unique_ptr<TestAgentIdentity> MakeTestAgentIdentity(const std::filesystem::path& root,
                                                                 Testing::TestServer& server,
                                                                 const TestAgentIdentityOptions& options = {}) {
  auto identity = std::make_unique<TestAgentIdentity>();
  identity->test_host = Configuration::MakeTestConfigurationHost(root / "host");
  identity->config_path = root / "etc" / "agent.conf";
  identity->identity_dir = root / "identity";
  identity->keys_dir = root / "keys";
  Testing::WriteFile(identity->config_path,
                     "ServerUrl " + server.BaseUrl() + "\nIdentityPath " + identity->identity_dir.string() +
                         "\nCertificateStoragePath " + identity->keys_dir.string() + "\nIdentityInstallSecretPath " +
                         identity->test_host->InstallSecretPath().string() + "\nKeyCustody " +
                         (options.tpm_wrapped           ? "tpm_wrapped_disk"
                          : options.tpm_on_memory_token ? "tpm"
                                                        : "software_sealed") +
                         "\n" + options.extra_config);
  if (options.tpm_on_memory_token) {
    Tpm::TpmPkcs11Host token_host;
    token_host.UseMockModule = [](const Shared::Configuration::ClientConfig&) { return true; };
    auto& key_host = identity->test_host->host.key_host;
    key_host.Pkcs11 =
        std::make_shared<Tpm::SharedPkcs11Module>(std::make_shared<const Tpm::TpmPkcs11Availability>(token_host));
    key_host.TpmPkcs11Available = [](const Shared::Configuration::ClientConfig&) { return true; };
    identity->test_host->SetTpmPresent(true);
  }
  if (options.tpm_wrapped || options.tpm_on_memory_token) {
    identity->test_host->host.key_host.Identity = Shared::Keys::MachineIdentity(
        (root / "host" / "machine-id").string(), [](std::string_view name) -> std::optional<std::string> {
          if (name == "VARNEL_PKCS11_MOCK") return "1";
          return std::nullopt;
        });
  }
  identity->config = identity->Host().LoadConfig(identity->config_path.string());

  const auto store = Keys::AgentPrivateKeyStoreFactory::Create(identity->config, identity->Host().key_host);
  const std::filesystem::path key_reference = identity->identity_dir / "client.keyref";
  const auto generated = store->GenerateEnrollmentKey("CN=varnel-agent", key_reference.string());
  store->PromoteStagedKey(generated.Reference());
  if (options.tpm_on_memory_token) {
    Shared::Keys::AgentPrivateKeyReferenceFile::Write(key_reference.string(), generated.Reference());
  }
  Testing::WriteFile(identity->identity_dir / "agent.crt",
                     server.IssueClientCertificatePem(generated.CsrPem(), identity->client_id, options.lifetime));
  Testing::WriteFile(identity->identity_dir / "varnel-ca.crt", server.TrustFilePem());
  if (options.write_agent_id) Testing::WriteFile(identity->identity_dir / "agent-id", identity->client_id + "\n");
  if (options.enrolled_at.has_value()) {
    auto meta = Shared::Configuration::AgentIdentityMeta::ForCustody(
        Shared::Configuration::AgentIdentityMeta::CustodyProfileKind::SoftwareSealed, std::string("fingerprint"),
        *options.enrolled_at);
    meta.LastRotationAtUtc = options.last_rotation_at;
    Shared::Configuration::AgentIdentityMeta::Write((identity->identity_dir / "identity.meta.json").string(), meta);
  }
  return identity;
}

}  // namespace Varnel::Agent::Identity

#endif  // VARNEL_AGENT_IDENTITY_TESTING_AGENT_IDENTITY_TEST_IDENTITY_H_
