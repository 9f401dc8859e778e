// kill -9 at random moments while a helper process rewrites agent.conf or
// writes the identity files of a renewal: every file is always one complete
// version, agent.conf always loads, and the identity certificate always
// carries the identity key. The deployment counterpart lives beside the
// deployment code (src/agent/sync/deployment_crash_test.cc).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "shared/configuration/agent_identity_meta.h"
#include "shared/configuration/client_config_loader.h"
#include "shared/crypto/x509_certificate.h"
#include "testing/support/kill_rounds.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_pki.h"

namespace Varnel::Testing {
namespace {

namespace fs = std::filesystem;
using Shared::Configuration::ClientConfigLoader;

// Reads the whole file as bytes; a file that cannot be opened reads as empty, which the
// certificate check in the renewal test then rejects.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Names in `dir` that are neither expected nor the hidden temporary file of
// an interrupted write of an expected file (".agent.crt.tmp-...").
std::vector<std::string> StrayFiles(const fs::path& dir, const std::set<std::string>& expected) {
  std::vector<std::string> stray;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // A name counts as temporary when it is a dot, an expected name and a dot, then more, e.g.
    // ".agent.conf.tmp-1"; any other unexpected entry, directories included, is stray.
    const bool temporary = std::any_of(expected.begin(), expected.end(),
                                       [&](const std::string& file) { return name.starts_with("." + file + "."); });
    if (expected.count(name) == 0 && !temporary) stray.push_back(name);
  }
  return stray;
}

TEST(CrashSafetyTest, KilledAgentConfRewritesAlwaysLeaveACompleteLoadableFile) {
  TempDir dir;
  const fs::path config = dir / "agent.conf";
  // A certificate block that must survive every rewrite byte for byte, like the comment line.
  const std::string block = "<Certificate \"www.crash.test\">\n  DownloadTypes cert,key\n</Certificate>\n";
  WriteFile(config, "# kept comment\nServerUrl https://first.crash.test\nEnrollmentToken one-time\n" + block);
  ::chmod(config.c_str(), 0640);

  KillRoundsOptions kills;
  kills.program = VARNEL_CRASH_HELPER;
  kills.args = {"agent-conf", config.string()};
  kills.rounds = 150;
  // 150 kill rounds, with a kill delay of at most 20 ms.
  kills.max_delay = std::chrono::microseconds(20'000);
  int patched = 0;
  // Runs once per round after the kill; the file must hold the comment and the block and must load
  // with its one certificate rule.
  RunKillRounds(kills, [&](int round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string text = ReadAll(config);
    ASSERT_NE(text.find("# kept comment\n"), std::string::npos) << text;
    ASSERT_NE(text.find(block), std::string::npos) << text;
    const auto loaded = ClientConfigLoader::Load(config.string());
    ASSERT_EQ(loaded.CertificateRules.size(), 1u);
    // A patched file holds one of the helper's two URLs and no enrollment token, never a mix of
    // old and new settings.
    if (loaded.ServerUrl != "https://first.crash.test") {
      ++patched;
      ASSERT_TRUE(loaded.ServerUrl == "https://a0.crash.test" || loaded.ServerUrl == "https://a1.crash.test")
          << loaded.ServerUrl;
      EXPECT_TRUE(loaded.EnrollmentToken.empty());
    }
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    // The mask 07777 drops the file-type bits but keeps setuid, setgid and sticky, so those must
    // match too.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(StrayFiles(dir.Path(), {"agent.conf"}), std::vector<std::string>{});
  });
  EXPECT_EQ(patched, kills.rounds);  // every kill came after a complete rewrite
}

TEST(CrashSafetyTest, KilledRenewalWritesAlwaysLeaveAWorkingIdentity) {
  TempDir dir;
  const fs::path identity = dir / "identity";
  const fs::path material = dir / "material";
  const fs::path config = dir / "agent.conf";
  WriteFile(config, "ServerUrl https://crash.test\nIdentityPath " + identity.string() +
                        "\nCertificateStoragePath " + (dir / "storage").string() + "\nKeyCustody software_sealed\n");

  auto ca = TestCertificateAuthority::CreateRoot("Crash Identity CA");
  const TestCsr csr = MakeTestCsr("agent", TestKeyType::kRsa2048);
  // Both certificates are signed for the same CSR key, so any complete write carries that key.
  const std::vector<std::string> ids{"0c6f6a55-4b38-4d2e-9a70-5e1f2b3c4d01", "0c6f6a55-4b38-4d2e-9a70-5e1f2b3c4d02"};
  std::set<std::string> certificates;
  for (std::size_t v = 0; v < ids.size(); ++v) {
    const std::string cert = ca.SignCsr(csr.csr_pem, TestCertificateOptions::Client(ids[v]));
    // Stored with exactly one trailing line break, the form agent.crt must match byte for byte.
    certificates.insert(cert.substr(0, cert.find_last_not_of("\n") + 1) + "\n");
    WriteFile(material / ("answer-" + std::to_string(v) + ".json"),
              nlohmann::json{{"clientCertificatePem", cert}, {"caChainPem", ca.CertificatePem()}, {"clientId", ids[v]}}
                  .dump());
  }
  WriteFile(material / "identity.spki",
            std::string(csr.public_key_spki_der.begin(), csr.public_key_spki_der.end()));

  KillRoundsOptions kills;
  kills.program = VARNEL_CRASH_HELPER;
  kills.args = {"identity-renewal", config.string(), material.string()};
  kills.rounds = 150;
  kills.max_delay = std::chrono::microseconds(20'000);
  // The only names allowed in the identity directory, besides the temporary files of their writes.
  const std::set<std::string> files{"agent.crt", "varnel-ca.crt", "agent-id", "identity.pub", "identity.meta.json"};
  RunKillRounds(kills, [&](int round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string cert = ReadAll(identity / "agent.crt");
    // A missing, empty or partly written agent.crt matches neither certificate and fails here.
    ASSERT_EQ(certificates.count(cert), 1u) << cert;
    EXPECT_EQ(Shared::Crypto::X509Certificate::FromPem(cert).PublicKeySpkiDer(), csr.public_key_spki_der);
    // agent-id and the metadata may be absent, but when present each must be one whole version.
    if (fs::exists(identity / "agent-id")) {
      const std::string id = ReadAll(identity / "agent-id");
      EXPECT_TRUE(id == ids[0] + "\n" || id == ids[1] + "\n") << id;
    }
    if (fs::exists(identity / "identity.meta.json")) {
      std::optional<Shared::Configuration::AgentIdentityMeta> meta;
      EXPECT_TRUE(Shared::Configuration::AgentIdentityMeta::TryRead((identity / "identity.meta.json").string(), meta));
    }
    EXPECT_EQ(StrayFiles(identity, files), std::vector<std::string>{});
  });
}

}  // namespace
}  // namespace Varnel::Testing
