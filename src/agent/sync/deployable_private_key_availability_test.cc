// Where a synced certificate's private key is, as the availability test and
// the key-location line see it: fixture tables over the key sources (files
// in the deploy and key directories, the in-memory PKCS#11 token), the
// location texts, and the deploy-reference repair.
#include "agent/sync/deployable_private_key_availability.h"

#include <filesystem>
#include <functional>
#include <string>

#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/keys/pkcs11_rsa.h"
#include "agent/keys/signer_csr_builder.h"
#include "agent/keys/tpm/tpm_pkcs11_access_gate.h"
#include "agent/sync/private_key_location.h"
#include "gtest/gtest.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_pki.h"

namespace Varnel::Agent::Sync {
namespace {

namespace fs = std::filesystem;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::AgentPrivateKeyReference;

// The primary DNS name of every certificate here; its deploy directory is keys/<kName> under the
// temporary directory.
constexpr const char* kName = "www.example.test";
// Cases use this label both as a token object label and as the stem of a sealed blob under Keys(),
// so one constant can stand for the certificate's default key in either place.
constexpr const char* kLabel = "www-example-test";  // its default object label

class KeyAvailabilityTest : public ::testing::Test {
 protected:
  // The fixture sets TPM custody with the "mock" PKCS#11 module and points the identity and
  // certificate storage paths into one temporary directory, so every key source a case arranges
  // lives under dir_ or in the shared token.
  KeyAvailabilityTest() : ca_(Testing::TestCertificateAuthority::CreateRoot("Availability Test CA")) {
    config_.KeyCustody = "tpm";
    config_.TpmPkcs11Module = "mock";
    config_.IdentityPath = (dir_ / "identity").string();
    config_.CertificateStoragePath = (dir_ / "keys").string();
    token_ = Keys::AgentPrivateKeyStoreFactory::CreatePkcs11Library(config_);
    // The token is initialized before any session is opened, both here and in every helper below.
    token_->Initialize();
    // The in-memory token lives as long as the process: each test starts
    // with no keys left by the one before.
    Tpm::TpmPkcs11AccessGate::Run([&] {
      auto session = token_->OpenSession();
      for (const auto& label : token_->ListPrivateKeyLabels(session)) token_->TryDestroyPrivateKeyByLabel(session, label);
    });
  }

  // The deploy directory is a subdirectory of the key store directory, so sealed blobs and
  // TPM-wrapped pairs written under Keys() sit beside it, not inside it.
  fs::path Deploy() const { return dir_ / "keys" / kName; }
  fs::path Keys() const { return dir_ / "keys"; }

  // Reset wipes the whole key store directory, including a previous case's deploy files and sealed
  // blobs, then recreates an empty deploy directory. Token objects are not touched, so cases that
  // share a label remove it themselves.
  void Reset() {
    fs::remove_all(dir_ / "keys");
    fs::create_directories(Deploy());
  }

  // A certificate for kName over a new RSA key that the token keeps under
  // `label`.
  std::string TokenLeaf(const std::string& label, int bits) {
    // The CSR is signed through Pkcs11Rsa with the token's own key, so the issued leaf's public
    // key is that object's. The size test relies on this, with no reference file pointing at the
    // object.
    return Tpm::TpmPkcs11AccessGate::Run([&] {
      auto session = token_->OpenSession();
      auto pair = token_->GenerateRsaKeyPair(session, label, bits);
      Keys::Pkcs11Rsa signer(token_, session, pair.PrivateKey, pair.PublicKey, bits);
      std::string csr = Keys::SignerCsrBuilder::BuildCsrPem("CN=www.example.test", {kName}, signer);
      return ca_.SignCsr(csr, Testing::TestCertificateOptions::Server(kName, {kName}));
    });
  }

  // Imports a separately generated RSA key under `label`. No certificate is tied to it, so it can
  // count only when a reference or the default label names it.
  void TokenKey(const std::string& label) {
    Tpm::TpmPkcs11AccessGate::Run([&] {
      auto session = token_->OpenSession();
      token_->ImportRsaPrivateKeyPem(session, label, Testing::MakeTestCsr("k").private_key_pem);
    });
  }

  // An EC leaf whose key the agent does not hold.
  std::string ForeignLeaf() {
    // No key source can match this leaf by public key, so each case's outcome rests only on what
    // its arrange step adds.
    return ca_.Issue(Testing::TestCertificateOptions::Server(kName, {kName})).certificate_pem;
  }

  // The token label is fixed and the object label varies per case. The identity flag marks the
  // agent's own key, which the location line reports differently.
  void Reference(const fs::path& path, AgentKeyCustodyKind storage, const std::string& label, bool identity = false) {
    AgentPrivateKeyReference reference;
    reference.Storage = storage;
    reference.TokenLabel = "varnel-agent";
    reference.ObjectLabel = label;
    reference.IsIdentityKey = identity;
    Shared::Keys::AgentPrivateKeyReferenceFile::Write(path.string(), reference);
  }

  // These are the same inputs the availability calls get: no rule, the deploy directory, and the
  // system host. The location line and the availability test therefore look at the same files.
  KeyLocationQuery Query(std::string_view key_source) const {
    return KeyLocationQuery{config_, kName, nullptr, Deploy(), key_source, Keys::AgentKeyStoreHost::System()};
  }

  Testing::TempDir dir_;
  Testing::TestCertificateAuthority ca_;
  Shared::Configuration::ClientConfig config_;
  std::shared_ptr<Tpm::IPkcs11Library> token_;
};

// Each case adds one key source beside a foreign leaf. Because cert.pem is always written,
// IsMissing must be exactly the negation of HasUsablePrivateKey. Some cases show a source that
// looks present but does not count: a reference to a vanished object, a sealed reference without
// its blob, a PEM-named file holding junk, and a default-label object when the key source is not
// client_supplied.
TEST_F(KeyAvailabilityTest, EachKeySourceCountsAndAVanishedObjectDoesNot) {
  struct Case {
    const char* what;
    const char* key_source;
    std::function<void()> arrange;
    bool usable;
  } cases[] = {
      {"nothing but the leaf", "server_generated", [] {}, false},
      {"TPM-wrapped copies in the deploy directory", "",
       [&] {
         Testing::WriteFile(Deploy() / "privkey.tpmwrap.enc", "blob");
         Testing::WriteFile(Deploy() / "privkey.tpmwrap.json", "{}");
       },
       true},
      {"TPM-wrapped pair in the key store's directory", "",
       [&] {
         Testing::WriteFile(Keys() / kLabel / "privkey.tpmwrap.enc", "blob");
         Testing::WriteFile(Keys() / kLabel / "privkey.tpmwrap.json", "{}");
       },
       true},
      {"a key reference whose object is in the token", "",
       [&] {
         TokenKey("ref-present");
         Reference(Deploy() / "privkey.keyref", AgentKeyCustodyKind::Tpm, "ref-present");
       },
       true},
      {"a key reference whose object has vanished", "",
       [&] { Reference(Deploy() / "privkey.keyref", AgentKeyCustodyKind::Tpm, "ref-vanished"); }, false},
      {"a key reference that is software-sealed, without its blob", "",
       [&] { Reference(Deploy() / "privkey.keyref", AgentKeyCustodyKind::SoftwareSealed, "sealed-x"); }, false},
      {"a sealed reference with its blob", "",
       [&] {
         Reference(Deploy() / "privkey.sealed.enc", AgentKeyCustodyKind::SoftwareSealed, "sealed-y");
         Testing::WriteFile(Keys() / "sealed-y.key.enc", "blob");
       },
       true},
      {"the sealed blob of the default label", "", [&] { Testing::WriteFile(Keys() / "www-example-test.key.enc", "b"); },
       true},
      {"a PEM key", "", [&] { Testing::WriteFile(Deploy() / "privkey.pem", Testing::MakeTestCsr("p").private_key_pem); },
       true},
      {"a PEM-named file that holds no key", "", [&] { Testing::WriteFile(Deploy() / "privkey.pem", "junk\n"); }, false},
      {"a client-supplied certificate's default object", "client_supplied", [&] { TokenKey(kLabel); }, true},
      {"the default object of a certificate not marked client-supplied", "server_generated", [&] { TokenKey(kLabel); },
       false},
  };
  // The fixture constructor already emptied the token, so the first case skips the removal below.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    // Each case has a token of its own labels; the default label is
    // per case, so rename the earlier default objects away.
    if (++index > 1) {
      Tpm::TpmPkcs11AccessGate::Run([&] {
        auto session = token_->OpenSession();
        token_->TryDestroyPrivateKeyByLabel(session, kLabel);
      });
    }
    // Written before arrange, so no arrange step can leave a case without a leaf.
    Testing::WriteFile(Deploy() / "cert.pem", ForeignLeaf());
    c.arrange();
    // The key store host is left at its System() default.
    EXPECT_EQ(DeployablePrivateKeyAvailability::HasUsablePrivateKey(config_, kName, nullptr, Deploy(), c.key_source),
              c.usable);
    EXPECT_EQ(DeployablePrivateKeyAvailability::IsMissingLocalPrivateKeyForSyncedCertificate(config_, kName, nullptr,
                                                                                            Deploy(), c.key_source),
              !c.usable);
  }
}

// For each RSA size the only key source is a token object whose public key matches cert.pem; no
// reference file exists. HasUsablePrivateKey must find it by matching. TryDescribe then names the
// object and reports the missing deploy reference.
TEST_F(KeyAvailabilityTest, ATokenObjectMatchesTheDeployedLeafAtEitherRsaSize) {
  for (int bits : {2048, 4096}) {
    SCOPED_TRACE(bits);
    Reset();
    std::string label = "bound-" + std::to_string(bits);
    Testing::WriteFile(Deploy() / "cert.pem", TokenLeaf(label, bits));
    EXPECT_TRUE(DeployablePrivateKeyAvailability::HasUsablePrivateKey(config_, kName, nullptr, Deploy(), ""));
    std::string message;
    ASSERT_TRUE(AgentDeployableKeyLocationDiagnostics::TryDescribe(Query("client_supplied"), message));
    // For example, with bits = 2048 the line reads "TPM object bound-2048; deploy ref missing".
    EXPECT_EQ(message, "TPM object " + label + "; deploy ref missing");
  }
  // The agent's own key never counts as a certificate's.
  Reset();
  // Here the leaf's public key does match the object, so the false result comes from the label
  // alone.
  Testing::WriteFile(Deploy() / "cert.pem", TokenLeaf("agent-identity", 2048));
  EXPECT_FALSE(DeployablePrivateKeyAvailability::HasUsablePrivateKey(config_, kName, nullptr, Deploy(), ""));
  // Without TPM custody the token is not asked at all.
  config_.KeyCustody = "software_sealed";
  Reset();
  // The leaf is still bound to a token object, so the false result shows that key matching depends
  // on custody being "tpm".
  Testing::WriteFile(Deploy() / "cert.pem", TokenLeaf("bound-sealed", 2048));
  EXPECT_FALSE(DeployablePrivateKeyAvailability::HasUsablePrivateKey(config_, kName, nullptr, Deploy(), ""));
}

// Reset leaves the deploy directory empty. With no cert.pem there is no leaf, so nothing counts as
// missing, whatever the key sources hold.
TEST_F(KeyAvailabilityTest, ADirectoryWithKeysButNoLeafIsNeverMissingAKey) {
  Reset();
  EXPECT_FALSE(DeployablePrivateKeyAvailability::IsMissingLocalPrivateKeyForSyncedCertificate(config_, kName, nullptr,
                                                                                             Deploy(), ""));
}

// TryDescribe must return true exactly when the case's detail is non-empty, and the message must
// equal that detail. The first case shows precedence: TPM-wrapped copies are reported over a
// reference in the same directory. A sealed blob found only by the default label is reported with
// "(reference file missing)".
TEST_F(KeyAvailabilityTest, LocationLineNamesWhereTheKeyIs) {
  std::string d = Deploy().string();
  std::string k = Keys().string();
  struct Case {
    const char* what;
    const char* key_source;
    std::function<void()> arrange;
    std::string detail;  // empty: no line
  } cases[] = {
      {"TPM-wrapped copies win over a reference", "",
       [&] {
         Testing::WriteFile(Deploy() / "privkey.tpmwrap.enc", "blob");
         Testing::WriteFile(Deploy() / "privkey.tpmwrap.json", "{}");
         Reference(Deploy() / "privkey.keyref", AgentKeyCustodyKind::Tpm, "x");
       },
       "TPM-wrapped disk; encrypted key " + d + "/privkey.tpmwrap.enc; metadata " + d + "/privkey.tpmwrap.json"},
      {"an identity reference in a certificate's directory", "",
       [&] { Reference(Deploy() / "privkey.keyref", AgentKeyCustodyKind::Tpm, "agent-identity", true); },
       "agent identity TPM object agent-identity; ref " + d + "/privkey.keyref"},
      {"a TPM object reference", "", [&] { Reference(Deploy() / "privkey.keyref", AgentKeyCustodyKind::Tpm, "web"); },
       "TPM object web; deploy ref " + d + "/privkey.keyref"},
      {"a sealed blob without its reference", "",
       [&] { Testing::WriteFile(Keys() / "www-example-test.key.enc", "blob"); },
       "software sealed; reference (reference file missing); blob " + k + "/www-example-test.key.enc"},
      {"a sealed reference", "",
       [&] { Reference(Deploy() / "privkey.sealed.enc", AgentKeyCustodyKind::SoftwareSealed, "sealed-z"); },
       "software sealed; reference " + d + "/privkey.sealed.enc; blob " + k + "/sealed-z.key.enc"},
      {"a server-generated PEM", "server_generated",
       [&] { Testing::WriteFile(Deploy() / "privkey.pem", Testing::MakeTestCsr("p").private_key_pem); },
       "server-generated PEM at " + d + "/privkey.pem"},
      {"a server-generated key not downloaded", "server_generated", [] {},
       "server-generated PEM not on disk (sync privkey from varnel)"},
      {"no key source and no key", "", [] {}, ""},
      {"a client-supplied key the token lacks", "client_supplied", [&] { TokenKey("someone-else"); },
       "not found for www.example.test (no TPM object, sealed blob, or PEM for this certificate)"},
  };
  // With key source client_supplied, a token object under some other label still yields the "not
  // found" line. With no key source and no key, there is no line at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    Testing::WriteFile(Deploy() / "cert.pem", ForeignLeaf());
    c.arrange();
    std::string message;
    EXPECT_EQ(AgentDeployableKeyLocationDiagnostics::TryDescribe(Query(c.key_source), message), !c.detail.empty());
    EXPECT_EQ(message, c.detail);
  }
}

// The token holds the default object and no reference file exists. The first client_supplied pass
// writes privkey.keyref and logs both its creation and the location. The second pass finds the
// file and logs only the location, so the repair happens once.
TEST_F(KeyAvailabilityTest, TheRepairWritesAMissingDeployReferenceOnce) {
  Reset();
  Testing::WriteFile(Deploy() / "cert.pem", ForeignLeaf());
  TokenKey(kLabel);
  Testing::LogCapture log;
  // "sync" becomes the prefix of every logged line, as the expectations below show.
  AgentDeployableKeyLocationDiagnostics::LogPrivateKeyLocation(*log.Logger(), "sync", Query("client_supplied"));
  std::string d = Deploy().string();
  EXPECT_TRUE(log.Contains("sync: www.example.test created deploy key reference " + d +
                           "/privkey.keyref for TPM object www-example-test"))
      << log.Joined();
  EXPECT_TRUE(log.Contains("sync: www.example.test private key: TPM object www-example-test; deploy ref " + d +
                           "/privkey.keyref"));
  // Reads the written file back to confirm it names the default object with TPM storage, not as
  // the identity key.
  AgentPrivateKeyReference written = Shared::Keys::AgentPrivateKeyReferenceFile::Read((Deploy() / "privkey.keyref").string());
  EXPECT_EQ(written.Storage, AgentKeyCustodyKind::Tpm);
  EXPECT_EQ(written.ObjectLabel, kLabel);
  EXPECT_FALSE(written.IsIdentityKey);
  // Cleared so the second pass's check sees only its own lines.
  log.Clear();
  AgentDeployableKeyLocationDiagnostics::LogPrivateKeyLocation(*log.Logger(), "sync", Query("client_supplied"));
  EXPECT_FALSE(log.Contains("created deploy key reference"));
  EXPECT_TRUE(log.Contains("private key: TPM object www-example-test"));
}

// Shows how FormatPath shortens paths. A path under cwd becomes "./" plus the rest, and a path
// equal to cwd, with or without a trailing slash, becomes ".". "/srv/apple" is not under
// "/srv/app" because the prefix must end at a path separator. A cwd of "/" leaves paths absolute,
// an empty path stays empty, and backslashes are shown as forward slashes.
TEST(KeyLocationFormatPathTest, PathsBelowTheWorkingDirectoryAreShortened) {
  struct Case {
    const char* path;
    const char* cwd;
    const char* shown;
  } cases[] = {
      {"/srv/app/keys/a/privkey.pem", "/srv/app", "./keys/a/privkey.pem"},
      {"/srv/app", "/srv/app", "."},
      {"/srv/app/", "/srv/app/", "."},
      {"/srv/apple/x.pem", "/srv/app", "/srv/apple/x.pem"},
      {"/etc/x.pem", "/", "/etc/x.pem"},
      {"", "/srv", ""},
      {"C:\\keys\\a.pem", "/srv", "C:/keys/a.pem"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentDeployableKeyLocationDiagnostics::FormatPath(c.path, c.cwd), c.shown) << c.path << " in " << c.cwd;
  }
}

}  // namespace
}  // namespace Varnel::Agent::Sync
