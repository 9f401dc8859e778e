#include "agent/identity/identity_startup_preparation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/identity/identity_rotation_journal.h"
#include "agent/identity/testing/agent_identity_test_identity.h"
#include "agent/keys/agent_client_certificate_loader.h"
#include "shared/keys/key_file_writer.h"
#include "testing/server/test_server.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Identity {
namespace {

namespace fs = std::filesystem;

// A rotation that a crash cut short after the new key was promoted (so the
// key no longer belongs to agent.crt) is finished at start-up, before the
// identity is checked.
TEST(IdentityStartupPreparationTest, FinishesAnInterruptedRotationBeforeTheIdentityIsChecked) {
  // A TPM test earlier in this process may have pointed OPENSSL_CONF at its
  // PKCS#11 configuration: this one starts without it.
  const char* const inherited = std::getenv("OPENSSL_CONF");
  const std::optional<std::string> openssl_conf = inherited ? std::optional<std::string>(inherited) : std::nullopt;
  ::unsetenv("OPENSSL_CONF");
  struct RestoreOnExit {
    const std::optional<std::string>& value;
    ~RestoreOnExit() {
      if (value) ::setenv("OPENSSL_CONF", value->c_str(), 1);
    }
  } restore{openssl_conf};
  Testing::TempDir dir;
  Testing::TestServer server;
  const auto current = MakeTestAgentIdentity(dir / "current", server);
  // The rotated key and its certificate (the test hosts share one sealing
  // secret, so the blob opens for either).
  const auto rotated = MakeTestAgentIdentity(dir / "rotated", server);
  const std::string rotated_key = rotated->Read("agent.key.enc");

  AgentCredentialResponse answer;
  answer.ClientCertificatePem = rotated->Read("agent.crt");
  answer.CaChainPem = server.TrustFilePem();
  IdentityRotationJournal::Write(
      current->config,
      {{{"agent.key.enc", std::vector<std::uint8_t>(rotated_key.begin(), rotated_key.end())}}, answer,
       std::chrono::system_clock::now()});
  Testing::WriteFile(current->identity_dir / "agent.key.enc", rotated_key);  // promoted, then the crash

  const auto load = [&] {
    return Keys::AgentClientCertificateLoader::LoadClientLeafCertificate(
        current->config, (current->identity_dir / "agent.crt").string(),
        (current->identity_dir / "agent.key.enc").string(), Keys::AgentIdentityCertificateLoadPurpose::StartupValidation,
        current->Host().key_host);
  };
  EXPECT_ANY_THROW(load());
  IdentityStartupPreparation::Run(current->Host(), current->config_path.string());
  EXPECT_NO_THROW(load());
  EXPECT_EQ(current->Read("agent.crt"), rotated->Read("agent.crt"));
  EXPECT_FALSE(fs::exists(current->identity_dir / std::string(IdentityRotationJournal::kFileName)));
  // Software-sealed custody: OPENSSL_CONF is left alone.
  EXPECT_EQ(std::getenv("OPENSSL_CONF"), nullptr);
}

}  // namespace
}  // namespace Varnel::Agent::Identity
