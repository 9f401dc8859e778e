// kill -9 at random moments while a helper process switches a TPM identity
// between two rotated keys: once the interrupted switch is replayed (as
// start-up and the renewal worker do), the identity key reference and
// agent.crt always belong together.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/identity/identity_rotation_journal.h"
#include "shared/configuration/client_config_loader.h"
#include "shared/crypto/x509_certificate.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "testing/support/kill_rounds.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_pki.h"

namespace Varnel::Testing {
namespace {

namespace fs = std::filesystem;

// Each round the callback first replays any interrupted switch, then checks the identity
// directory: the key reference must name one of the two rotated keys, agent.crt must carry that
// key's public key, and no journal may remain.
TEST(RotationCrashTest, KilledRotationsAlwaysLeaveAKeyThatBelongsToTheCertificate) {
  TempDir dir;
  const fs::path identity = dir / "identity";
  const fs::path material = dir / "material";
  const fs::path config_path = dir / "agent.conf";
  // The test reads the key reference and agent.crt back from IdentityPath, so the helper and the
  // replay must both use this configuration.
  WriteFile(config_path, "ServerUrl https://crash.test\nIdentityPath " + identity.string() +
                             "\nCertificateStoragePath " + (dir / "storage").string() + "\nKeyCustody tpm\n");

  auto ca = TestCertificateAuthority::CreateRoot("Crash Identity CA");
  std::vector<std::vector<std::uint8_t>> spkis;
  for (int v = 0; v < 2; ++v) {
    const TestCsr csr = MakeTestCsr("agent", TestKeyType::kEcP256);
    // spkis[v] is the public key in the certificate of answer-v.json; the label check below maps a
    // label ending in v to this same index.
    spkis.push_back(csr.public_key_spki_der);
    const std::string cert = ca.SignCsr(csr.csr_pem, TestCertificateOptions::Client("0c6f6a55-4b38-4d2e-9a70-5e1f2b3c4d0" + std::to_string(v)));
    WriteFile(material / ("answer-" + std::to_string(v) + ".json"),
              nlohmann::json{{"clientCertificatePem", cert}, {"caChainPem", ca.CertificatePem()}}.dump());
    WriteFile(material / ("key-" + std::to_string(v) + ".spki"), std::string(spkis.back().begin(), spkis.back().end()));
  }

  KillRoundsOptions kills;
  kills.program = VARNEL_CRASH_HELPER;
  kills.args = {"identity-rotation", config_path.string(), material.string()};
  kills.rounds = 150;
  kills.max_delay = std::chrono::microseconds(20'000);
  // Loaded once before the rounds and reused by every replay.
  const auto config = Shared::Configuration::ClientConfigLoader::Load(config_path.string());
  int replayed = 0;
  RunKillRounds(kills, [&](int round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (Agent::Identity::IdentityRotationJournal::Replay(config, std::chrono::system_clock::now())) ++replayed;
    const auto reference = Shared::Keys::AgentPrivateKeyReferenceFile::Read((identity / "client.keyref").string());
    ASSERT_TRUE(reference.ObjectLabel == "agent-rotate-crash0" || reference.ObjectLabel == "agent-rotate-crash1")
        << reference.ObjectLabel;
    // The assert above leaves just two labels, so the last character picks the index:
    // "agent-rotate-crash1" selects spkis[1].
    const std::size_t key = reference.ObjectLabel.back() == '0' ? 0 : 1;
    EXPECT_EQ(Shared::Crypto::X509Certificate::FromPem(ReadFile(identity / "agent.crt")).PublicKeySpkiDer(), spkis[key]);
    // A journal still present after the replay would mean a switch was left half done.
    EXPECT_FALSE(fs::exists(identity / std::string(Agent::Identity::IdentityRotationJournal::kFileName)));
  });
  // Kills landed inside switches, and those were finished by the replay.
  EXPECT_GT(replayed, 0);
}

}  // namespace
}  // namespace Varnel::Testing
