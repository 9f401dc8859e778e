// For tests and benchmarks only: an enrolled agent in a temporary directory
// pointed at a loopback test server with certificate routes. It writes
// agent.conf (software-sealed custody, identity and storage directories
// below the temporary directory), a sealed identity whose certificate the
// test server issued, the trust file and the agent id, and builds the
// CertificateSyncHost that the sync uses against them (pauses on a manual
// clock, a private status registry). Header-only so test binaries and
// benchmarks can share it.
#ifndef VARNEL_AGENT_SYNC_TESTING_SYNC_TEST_ENVIRONMENT_H_
#define VARNEL_AGENT_SYNC_TESTING_SYNC_TEST_ENVIRONMENT_H_

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/configuration/agent_config_bootstrap.h"
#include "agent/configuration/testing/test_configuration_host.h"
#include "agent/http/agent_varnel_http_client.h"
#include "agent/keys/software_sealed_key_store.h"
#include "agent/sync/certificate_sync_host.h"
#include "shared/hosting/agent_service_status_registry.h"
#include "shared/hosting/testing/manual_worker_sleeper.h"
#include "testing/server/certificate_routes.h"
#include "testing/server/test_server.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Sync {

class SyncTestEnvironment {
 public:
  static constexpr const char* kAgentId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

  explicit SyncTestEnvironment(Testing::TestKeyType key_type = Testing::TestKeyType::kEcP256)
      : test_host_(Configuration::MakeTestConfigurationHost(dir_ / "host")),
        routes_(server_, key_type),
        sleeper_(std::make_shared<Shared::Hosting::ManualWorkerSleeper>(/*auto_advance=*/true)) {
    WriteConf("");
    WriteIdentity();
  }

  const std::filesystem::path& Root() const { return dir_.Path(); }
  std::filesystem::path ConfPath() const { return dir_ / "etc/agent.conf"; }
  std::filesystem::path IdentityDir() const { return dir_ / "etc/identity"; }
  std::filesystem::path KeysDir() const { return dir_ / "etc/keys"; }
  Testing::TestServer& Server() { return server_; }
  Testing::TestCertificateRoutes& Routes() { return routes_; }
  Shared::Hosting::AgentServiceStatusRegistry& Registry() { return registry_; }
  Shared::Hosting::ManualWorkerSleeper& Sleeper() { return *sleeper_; }
  const std::shared_ptr<Shared::Hosting::ManualWorkerSleeper>& SleeperPtr() { return sleeper_; }

  // agent.conf with the server, the identity and storage directories, sealed
  // custody, and `extra` lines (global settings and <Certificate> blocks).
  void WriteConf(const std::string& extra, const std::string& server_url = "") {
    Testing::WriteFile(ConfPath(), "ServerUrl " + (server_url.empty() ? server_.BaseUrl() : server_url) +
                                       "\nIdentityPath identity\nCertificateStoragePath keys\nKeyCustody "
                                       "software_sealed\nIdentityInstallSecretPath " +
                                       test_host_->InstallSecretPath().string() + "\n" + extra);
  }

  // The sync's host against this environment.
  CertificateSyncHost MakeHost() {
    CertificateSyncHost host;
    host.validator = std::make_shared<Configuration::AgentConfigBootstrap>(test_host_->host);
    host.key_host = test_host_->host.key_host;
    auto key_host = test_host_->host.key_host;
    host.create_client = [key_host](const Shared::Configuration::ClientConfig& config, std::string_view agent_id) {
      return Http::AgentVarnelHttpClient::CreateForMutualTls(config, agent_id, config.ServerUrl, std::nullopt, key_host);
    };
    host.delay = Shared::Hosting::WorkerThreadDelay(sleeper_);
    auto sleeper = sleeper_;
    auto start = std::chrono::system_clock::now();
    host.utc_now = [sleeper, start] { return start + sleeper->Now(); };
    host.registry = &registry_;
    return host;
  }

  // The deploy directory of a certificate without a StoragePath.
  std::filesystem::path DeployDir(const std::string& name) const { return KeysDir() / name; }

 private:
  void WriteIdentity() {
    Shared::Configuration::ClientConfig config;
    config.IdentityPath = IdentityDir().string();
    config.IdentityInstallSecretPath = test_host_->InstallSecretPath().string();
    Keys::SoftwareSealedKeyStore store(config, test_host_->host.key_host.Identity);
    const auto generated = store.GenerateAndSeal("CN=varnel-agent", "agent-identity", true);
    store.PromoteStagedKey(generated.Reference());
    Testing::WriteFile(IdentityDir() / "agent.crt", server_.IssueClientCertificatePem(generated.CsrPem(), kAgentId));
    Testing::WriteFile(IdentityDir() / "varnel-ca.crt", server_.TrustFilePem());
    Testing::WriteFile(IdentityDir() / "agent-id", std::string(kAgentId) + "\n");
  }

  Testing::TempDir dir_;
  std::unique_ptr<Configuration::TestConfigurationHost> test_host_;
  Testing::TestServer server_;
  Testing::TestCertificateRoutes routes_;
  Shared::Hosting::AgentServiceStatusRegistry registry_;
  std::shared_ptr<Shared::Hosting::ManualWorkerSleeper> sleeper_;
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_TESTING_SYNC_TEST_ENVIRONMENT_H_
