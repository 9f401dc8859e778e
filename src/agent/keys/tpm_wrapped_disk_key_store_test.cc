/*
 * Runs TpmWrappedDiskKeyStore against a mock PKCS#11 token and, in the last test, against a
 * software TPM with the real tpm2-pkcs11 module. The fixture builds every store from the same
 * configuration and the same mock token, so a key sealed by one store can be opened by a freshly
 * built one. The tests follow a key through generation, staging, promotion and signing, through
 * import and deletion, through sidecar faults, and through the reader finishing an interrupted
 * write.
 */
#include "agent/keys/tpm_wrapped_disk_key_store.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "agent/keys/testing/key_store_test_host.h"
#include "agent/keys/testing/key_test_material.h"
#include "agent/keys/tpm/mock_pkcs11_library.h"
#include "agent/keys/tpm/pkcs11_native_library.h"
#include "agent/keys/tpm/testing/pkcs11_test_rig.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/tpm_wrapped_disk_sidecar.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Keys {
namespace {

namespace fs = std::filesystem;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::CertificateKeyAlgorithmKind;
using Shared::Keys::TpmWrappedDiskSidecar;
using Bytes = std::vector<std::uint8_t>;
using Testing::CsrSpki;
using Testing::NewKeyPem;
using Varnel::Testing::FileMode;

class TpmWrappedDiskKeyStoreTest : public ::testing::Test {
 protected:
  // Each call builds a new sealing service over the shared token_, which mimics a later run of the
  // agent.
  std::unique_ptr<TpmWrappedDiskKeyStore> Store() {
    return std::make_unique<TpmWrappedDiskKeyStore>(
        test_.Config(), std::make_unique<Tpm::TpmSealingService>(test_.Config(), token_, nullptr));
  }
  // Paths for ordinary labels only; the identity directory is checked directly in the first test.
  TpmWrappedDiskKeyStore::MaterialPaths Paths(std::string_view label) const {
    return TpmWrappedDiskKeyStore::ResolveMaterialPaths(test_.Config(), label, false);
  }

  KeyStoreTestHost test_;
  // The same mock token is shared by every store in a test, so the wrap key made while sealing is
  // still there for later unsealing.
  std::shared_ptr<Tpm::MockPkcs11Library> token_ = std::make_shared<Tpm::MockPkcs11Library>();
};

TEST_F(TpmWrappedDiskKeyStoreTest, IdentityKeyIsStagedPromotedAndSigns) {
  auto store = Store();
  const auto generated = store->GenerateEnrollmentKey("CN=varnel-agent", "ignored");
  const fs::path identity = test_.Dir() / "identity";
  // Right after generation only the staged pair exists; the live names appear after promotion.
  EXPECT_TRUE(fs::exists(identity / "agent.tpmwrap.enc.staged"));
  EXPECT_TRUE(fs::exists(identity / "agent.tpmwrap.json.staged"));
  EXPECT_EQ(generated.Reference().Storage, AgentKeyCustodyKind::TpmWrappedDisk);
  EXPECT_TRUE(generated.Reference().IsIdentityKey);
  store->PromoteStagedKey(generated.Reference());
  // Promotion keeps the 0600 mode the files were written with.
  EXPECT_EQ(FileMode(identity / "agent.tpmwrap.enc"), 0600u);
  EXPECT_EQ(FileMode(identity / "agent.tpmwrap.json"), 0600u);

  TpmWrappedDiskSidecar sidecar;
  std::string error;
  ASSERT_TRUE(TpmWrappedDiskSidecar::TryRead((identity / "agent.tpmwrap.json").string(), sidecar, error));
  EXPECT_EQ(sidecar.ObjectLabel, "agent-identity");
  EXPECT_TRUE(sidecar.IsIdentityKey);
  // The sidecar records which token key wrapped the data key.
  EXPECT_EQ(sidecar.WrapKeyLabel, "varnel-dek-wrap");

  // Another store (another sealing service) opens it.
  const auto signer = Store()->CreateRsaSigner(generated.Reference());
  // The unsealed key matches the key in the CSR from generation, shown by comparing the public key
  // DER.
  EXPECT_EQ(signer->PublicKeySpkiDer(), CsrSpki(generated.CsrPem()));
  // A 2048-bit RSA signature is 256 bytes, which confirms the identity key size.
  EXPECT_EQ(signer->SignSha256(Bytes(32, 1)).size(), 256u);
}

TEST_F(TpmWrappedDiskKeyStoreTest, ClientKeysImportsAndDestruction) {
  auto store = Store();
  Shared::Certificate::ClientCsrSubjectOptions subject;
  subject.CommonName = "web.example.test";
  const auto ecdsa = store->GenerateClientSuppliedKey("web.example.test", "web.example.test", {"web.example.test"},
                                                      CertificateKeyAlgorithmKind::ECDSAP256, subject);
  EXPECT_EQ(ecdsa.Reference().Algorithm, "ecdsa_p256");
  store->PromoteStagedKey(ecdsa.Reference());
  const auto paths = Paths("web.example.test");
  // The dots in the label become underscores in the directory name under "keys".
  EXPECT_EQ(paths.Blob, test_.Dir() / "keys" / "web_example_test" / "privkey.tpmwrap.enc");
  TpmWrappedDiskSidecar sidecar;
  std::string error;
  ASSERT_TRUE(TpmWrappedDiskSidecar::TryRead(paths.Sidecar.string(), sidecar, error));
  EXPECT_EQ(sidecar.Algorithm, "rsa_2048");
  EXPECT_EQ(sidecar.ObjectLabel, "web.example.test");

  // An import replaces the pair at once.
  const std::string pem = NewKeyPem();
  const auto imported = store->ImportServerGeneratedPrivateKey("web.example.test", pem);
  const auto signer = store->CreateRsaSigner(imported);
  EXPECT_EQ(signer->SignSha256(Bytes(32, 2)).size(), 256u);

  // A sidecar of another version reads as missing metadata.
  std::string text = Varnel::Testing::ReadFile(paths.Sidecar);
  // The text "\"version\":1" is 11 characters long, so exactly that field is rewritten as version
  // 2.
  Varnel::Testing::WriteFile(paths.Sidecar, text.replace(text.find("\"version\":1"), 11, "\"version\":2"));
  try {
    store->CreateRsaSigner(imported);
    ADD_FAILURE() << "a version 2 sidecar opened";
  } catch (const Shared::Diagnostics::InvalidStateError& failure) {
    EXPECT_EQ(failure.Message(), "TPM-wrapped disk metadata is missing.");
  }
  fs::remove(paths.Sidecar);
  // With the sidecar deleted and no pending file, opening fails before the blob is read.
  EXPECT_THROW(store->CreateRsaSigner(imported), Shared::Diagnostics::InvalidStateError);
  store->DestroyPrivateKeyByLabel("web.example.test");
  EXPECT_FALSE(fs::exists(paths.Blob));

  // Both calls refuse the identity label through the certificate-label check.
  EXPECT_THROW(store->ImportServerGeneratedPrivateKey("agent-identity", pem), Shared::Diagnostics::ArgumentError);
  EXPECT_THROW(store->DestroyPrivateKeyByLabel("agent-identity"), Shared::Diagnostics::ArgumentError);
  auto wrong = imported;
  // Changing only the custody kind is enough for CreateRsaSigner to refuse the reference.
  wrong.Storage = AgentKeyCustodyKind::SoftwareSealed;
  EXPECT_THROW(store->CreateRsaSigner(wrong), Shared::Diagnostics::InvalidStateError);
}

// A write stopped after the new blob's rename and before its sidecar's:
// the pending sidecar finishes the pair, so the new blob is never read with
// the old data key.
TEST_F(TpmWrappedDiskKeyStoreTest, AnInterruptedPairIsFinishedByTheReader) {
  auto store = Store();
  const auto paths = Paths("web");
  store->ImportServerGeneratedPrivateKey("web", NewKeyPem());
  const std::string old_sidecar = Varnel::Testing::ReadFile(paths.Sidecar);
  // The second import writes a new data key and blob directly over the first pair, since imports
  // are not staged.
  const auto reference = store->ImportServerGeneratedPrivateKey("web", NewKeyPem());
  const Bytes expected = store->CreateRsaSigner(reference)->PublicKeySpkiDer();
  // This reproduces a stop between the renames: the new sidecar sits under the pending name while
  // the live name holds the old sidecar, which cannot open the new blob.
  fs::rename(paths.Sidecar, fs::path(paths.Sidecar.string() + ".pending"));
  Varnel::Testing::WriteFile(paths.Sidecar, old_sidecar);

  // A new store tries the old sidecar, fails, opens the blob with the pending one and renames it
  // into place.
  EXPECT_EQ(Store()->CreateRsaSigner(reference)->PublicKeySpkiDer(), expected);
  EXPECT_FALSE(fs::exists(paths.Sidecar.string() + ".pending"));
  // The second open uses the now-live sidecar directly and gives the same key.
  EXPECT_EQ(Store()->CreateRsaSigner(reference)->PublicKeySpkiDer(), expected);
}

// The round trip on a software TPM: the wrap key made once by tpm2_ptool,
// a key sealed by one store and opened by another.
TEST(TpmWrappedDiskKeyStoreSwtpmTest, RoundTrip) {
  KeyStoreTestHost test;
  Tpm::TestRigs::Pkcs11TestRig rig(test.Dir() / "rig");
  // StartTpm returns an empty string on success and an error message otherwise.
  ASSERT_EQ(rig.StartTpm(), "");
  // An empty file stands in for the TPM device node that the device probe looks for.
  Varnel::Testing::WriteFile(test.Dir() / "tpmrm0", "");
  Tpm::TpmPkcs11Host host =
      Tpm::TpmPkcs11Availability::SystemHost([](const Shared::Configuration::ClientConfig&) { return false; });
  host.Device = std::make_shared<Tpm::TpmDeviceProbe>(std::vector<std::string>{(test.Dir() / "tpmrm0").string()});
  // Token preparation and adding the token can be slow on a software TPM, so both timeouts get a
  // scaled allowance.
  host.ShortRunTimeout = host.AddTokenTimeout = Varnel::Testing::Scaled(std::chrono::seconds(60));
  auto availability = std::make_shared<Tpm::TpmPkcs11Availability>(host);
  Shared::Configuration::ClientConfig& config = test.Config();
  // Preparation runs under the "tpm" custody so that the token is set up; the custody then
  // switches to the wrapped-disk store for the rest of the test.
  config.KeyCustody = "tpm";
  config.TpmPkcs11Store = (test.Dir() / "store").string();
  config.TpmPkcs11Module = Tpm::TestRigs::kTpm2Pkcs11Module;
  std::string error;
  ASSERT_TRUE(availability->TryPrepare(config, error)) << error;
  config.KeyCustody = "tpm_wrapped_disk";
  auto library = std::make_shared<Tpm::Pkcs11NativeLibrary>(config.TpmPkcs11Module, config.TpmPkcs11Store);
  auto make_store = [&] {
    return std::make_unique<TpmWrappedDiskKeyStore>(
        config, std::make_unique<Tpm::TpmSealingService>(config, library, availability));
  };
  // The generating store goes out of scope before the key is read, so opening it depends only on
  // the files and the token.
  Shared::Keys::AgentKeyGenerationResult generated = [&] {
    auto store = make_store();
    auto result = store->GenerateEnrollmentKey("CN=varnel-agent", "");
    store->PromoteStagedKey(result.Reference());
    return result;
  }();
  auto store = make_store();
  const auto signer = store->CreateRsaSigner(generated.Reference());
  EXPECT_EQ(signer->PublicKeySpkiDer(), CsrSpki(generated.CsrPem()));
  const auto session = library->OpenSession();
  library->LoginUser(session);
  // The token holds only the wrap key; the agent's own key stays on disk in sealed form.
  EXPECT_EQ(library->ListPrivateKeyLabels(session), std::vector<std::string>{"varnel-dek-wrap"});
  library->CloseSession(session);
}

}  // namespace
}  // namespace Varnel::Agent::Keys
