#include "agent/keys/material/agent_key_material_persistence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/keys/testing/key_store_test_host.h"
#include "agent/keys/tpm_wrapped_disk_key_store.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Keys {
namespace {

namespace fs = std::filesystem;
using Shared::Keys::AgentKeyCustodyKind;
using Persistence = AgentKeyMaterialPersistence;

constexpr auto kTpm = AgentKeyCustodyKind::Tpm;
constexpr auto kWrapped = AgentKeyCustodyKind::TpmWrappedDisk;
constexpr auto kSealed = AgentKeyCustodyKind::SoftwareSealed;

Shared::Configuration::ClientCertificateRule Rule(std::map<std::string, std::string> file_names) {
  Shared::Configuration::ClientCertificateRule rule;
  for (auto& [type, name] : file_names) rule.FileNames[type] = name;
  return rule;
}

TEST(AgentKeyMaterialPersistenceTest, PrivateKeyFileNames) {
  struct Case {
    std::map<std::string, std::string> file_names;
    AgentKeyCustodyKind storage;
    const char* expected;
  };
  const Case cases[] = {
      {{}, kTpm, "privkey.keyref"},
      {{}, kSealed, "privkey.sealed.enc"},
      {{}, kWrapped, "privkey.tpmwrap.json"},
      {{{"privkey", "web.key"}}, kTpm, "web.keyref"},
      {{{"privkey", "web.key"}}, kSealed, "web.key"},
      {{{"key", "site.pem"}, {"cert", "c.pem"}}, kTpm, "site.pem.keyref"},
      {{{"privkey", "a.keyref"}, {"key", "b.key"}}, kTpm, "a.keyref"},
      {{{"privkey", "nested/web.key"}}, kTpm, "web.keyref"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Persistence::ResolvePrivateKeyFileName(Rule(c.file_names), c.storage), c.expected);
  }
}

// A rule's key file name never leads out of the certificate's directory.
TEST(AgentKeyMaterialPersistenceTest, RuleNamesThatLeaveTheDirectoryAreRefused) {
  for (const char* name : {"../privkey.pem", "/etc/ssl/private/web.key", "keys/web.key", "..", ".", "a\\b"}) {
    for (AgentKeyCustodyKind storage : {kSealed, kWrapped}) {
      SCOPED_TRACE(name);
      EXPECT_THROW(Persistence::ResolvePrivateKeyFileName(Rule({{"privkey", name}}), storage),
                   Shared::Diagnostics::ArgumentError);
    }
  }
}

class PersistTest : public ::testing::Test {
 protected:
  void Persist(const Shared::Keys::AgentKeyGenerationResult& generated, AgentKeyCustodyKind storage,
               const Shared::Configuration::ClientCertificateRule& rule = {}) {
    Persistence::TryPersistAsync(
        test_.Config(), "web.example.test", rule, generated, storage,
        [this](std::string_view name, const Shared::Configuration::ClientCertificateRule&) { return deploy_ / name; },
        *log_.Logger(), {});
  }
  static Shared::Keys::AgentKeyGenerationResult Result(AgentKeyCustodyKind storage, std::string label) {
    auto reference = std::make_shared<Shared::Keys::AgentPrivateKeyReference>();
    reference->Storage = storage;
    reference->ObjectLabel = std::move(label);
    return Shared::Keys::AgentKeyGenerationResult("csr", std::nullopt, reference);
  }

  KeyStoreTestHost test_;
  fs::path deploy_ = test_.Dir() / "deploy";
  Varnel::Testing::LogCapture log_;
};

TEST_F(PersistTest, ReferencesAndTpmWrappedCopies) {
  Persist(Result(kTpm, "web-example-test"), kTpm);
  const fs::path dir = deploy_ / "web.example.test";
  EXPECT_EQ(Shared::Keys::AgentPrivateKeyReferenceFile::Read((dir / "privkey.keyref").string()).ObjectLabel,
            "web-example-test");
  Persist(Result(kSealed, "web-example-test"), kSealed, Rule({{"privkey", "site.key"}}));
  EXPECT_EQ(Shared::Keys::AgentPrivateKeyReferenceFile::Read((dir / "site.key").string()).Storage, kSealed);

  // The staged pair of a key waiting for promotion is the one copied; the
  // rule's name does not apply.
  const auto paths = TpmWrappedDiskKeyStore::ResolveMaterialPaths(test_.Config(), "web-example-test", false);
  Varnel::Testing::WriteFile(paths.Blob, "old blob");
  Varnel::Testing::WriteFile(paths.Sidecar, "old sidecar");
  Persist(Result(kWrapped, "web-example-test"), kWrapped, Rule({{"privkey", "other.json"}}));
  EXPECT_EQ(Varnel::Testing::ReadFile(dir / "privkey.tpmwrap.enc"), "old blob");
  const auto staged = TpmWrappedDiskKeyStore::Staged(paths);
  Varnel::Testing::WriteFile(staged.Blob, "new blob");
  Varnel::Testing::WriteFile(staged.Sidecar, "new sidecar");
  Persist(Result(kWrapped, "web-example-test"), kWrapped);
  EXPECT_EQ(Varnel::Testing::ReadFile(dir / "privkey.tpmwrap.enc"), "new blob");
  EXPECT_EQ(Varnel::Testing::ReadFile(dir / "privkey.tpmwrap.json"), "new sidecar");
  EXPECT_FALSE(fs::exists(dir / "other.json"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "privkey.tpmwrap.enc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{});
}

// A result without a reference: the wrapped copy goes by the label made from
// the name, and a PEM result is written as the key file.
TEST_F(PersistTest, AResultWithoutAReference) {
  const auto paths = TpmWrappedDiskKeyStore::ResolveMaterialPaths(test_.Config(), "web_example_test", false);
  Varnel::Testing::WriteFile(paths.Blob, "blob");
  Varnel::Testing::WriteFile(paths.Sidecar, "sidecar");
  Persist(Shared::Keys::AgentKeyGenerationResult("csr", std::nullopt, nullptr), kWrapped);
  const fs::path dir = deploy_ / "web.example.test";
  EXPECT_EQ(Varnel::Testing::ReadFile(dir / "privkey.tpmwrap.enc"), "blob");
  Persist(Shared::Keys::AgentKeyGenerationResult("csr", "-----BEGIN PRIVATE KEY-----\n", nullptr), kSealed,
          Rule({{"privkey", "site.key"}}));
  EXPECT_EQ(Varnel::Testing::ReadFile(dir / "site.key"), "-----BEGIN PRIVATE KEY-----\n");
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{});
}

TEST_F(PersistTest, AnUnwritableDirectoryIsLoggedAndTheIssuanceGoesOn) {
  Varnel::Testing::WriteFile(deploy_, "a file where the directory should be");
  Persist(Result(kTpm, "web-example-test"), kTpm);
  EXPECT_TRUE(log_.Contains("issue: web.example.test could not write private key reference to " +
                            (deploy_ / "web.example.test" / "privkey.keyref").string() +
                            "; continuing with issuance request"));
}

}  // namespace
}  // namespace Varnel::Agent::Keys
