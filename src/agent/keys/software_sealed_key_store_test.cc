/*
 * Tests for the software-sealed key store, each run against a throwaway host directory holding a
 * machine id, an install secret and the identity and key directories. Each test builds stores
 * through NewStore, so a second store on the same host stands in for a later process that must
 * open what an earlier one wrote. Signatures are checked with an independent OpenSSL verifier
 * against the public key taken from the CSR or signer, never through the signer under test. The
 * tests cover file placement and modes, staging and promotion, reserved labels, PKCS#8 conversion
 * on import, sharing of opened keys, and failures from missing material or a different install
 * secret.
 */
#include "agent/keys/software_sealed_key_store.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "agent/keys/client_supplied_key_generation.h"
#include "agent/keys/testing/key_store_test_host.h"
#include "agent/keys/testing/key_test_material.h"
#include "agent/keys/software_rsa_signer.h"
#include "shared/crypto/crypto_error.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/key_file_writer.h"
#include "shared/keys/software_sealed_key_crypto.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Keys {
namespace {

namespace fs = std::filesystem;
using Shared::Crypto::CryptographicError;
using Shared::Diagnostics::ArgumentError;
using Shared::Diagnostics::InvalidStateError;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::AgentPrivateKeyReference;
using Shared::Keys::CertificateKeyAlgorithmKind;
using Testing::CsrSpki;
using Varnel::Testing::FileMode;

// Verifies an RSA PKCS#1 v1.5 SHA-256 signature with the public key alone.
bool Verify(const std::vector<std::uint8_t>& spki, const std::string& data, const std::vector<std::uint8_t>& signature) {
  // Parses the DER SubjectPublicKeyInfo; a parse failure leaves key null, EVP_DigestVerifyInit
  // then fails and the result is false rather than a crash.
  const unsigned char* cursor = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size()));
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(context, signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  // Both frees run on every path, including after a failed parse, because the OpenSSL free
  // functions accept null.
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return ok;
}

// Asks for a non-PKCS#8 PEM (per the traditional flag), so that imports have to convert it to
// PKCS#8 before sealing.
std::string TraditionalKeyPem(const char* algorithm, int bits = 2048) {
  return Testing::NewKeyPem(algorithm, bits, /*traditional=*/true);
}

class SoftwareSealedKeyStoreTest : public ::testing::Test {
 protected:
  // Each call returns a fresh store over the same host config and identity, so nothing opened or
  // cached by an earlier store carries over.
  std::unique_ptr<SoftwareSealedKeyStore> NewStore() {
    return std::make_unique<SoftwareSealedKeyStore>(host_.Config(), host_.Host().Identity);
  }
  // Built from the config rather than asked of the store, so the test checks where the store
  // really puts the identity key.
  fs::path IdentityKey() const { return fs::path(host_.Config().IdentityPath) / "agent.key.enc"; }
  fs::path KeysDir() const { return fs::path(host_.Config().CertificateStoragePath); }

  KeyStoreTestHost host_;
};

TEST_F(SoftwareSealedKeyStoreTest, EnrollmentKeyIsStagedSignsAndVerifies) {
  auto store = NewStore();
  const auto result = store->GenerateEnrollmentKey("CN=varnel-agent", "/ignored");
  EXPECT_FALSE(result.PrivateKeyPem().has_value());
  const AgentPrivateKeyReference& reference = result.Reference();
  EXPECT_EQ(reference.Storage, AgentKeyCustodyKind::SoftwareSealed);
  EXPECT_EQ(reference.ObjectLabel, "agent-identity");
  EXPECT_EQ(reference.Algorithm, "rsa_2048");
  EXPECT_TRUE(reference.IsIdentityKey);

  // Staged beside the final place, 0600 in a 0700 directory.
  const fs::path staged = IdentityKey().string() + ".staged";
  EXPECT_FALSE(fs::exists(IdentityKey()));
  EXPECT_EQ(FileMode(staged), 0600u);
  EXPECT_EQ(FileMode(IdentityKey().parent_path()), 0700u);
  // Before promotion only the staged file exists, so opening the reference finds no final file and
  // throws.
  EXPECT_THROW(store->CreateRsaSigner(reference), InvalidStateError);

  store->PromoteStagedKey(reference);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(FileMode(IdentityKey()), 0600u);

  // A later store on the same host opens it; the signature verifies with the
  // CSR's public key.
  auto signer = NewStore()->CreateRsaSigner(reference);
  EXPECT_EQ(signer->KeySizeBits(), 2048);
  EXPECT_EQ(signer->PublicKeySpkiDer(), CsrSpki(result.CsrPem()));
  const std::string data = "POST /v1/api/clients/me/status";
  EXPECT_TRUE(Verify(signer->PublicKeySpkiDer(), data, signer->SignSha256(std::vector<std::uint8_t>(data.begin(), data.end()))));
  // A changed message must fail verification, which shows that Verify can reject and is not true
  // for everything.
  EXPECT_FALSE(Verify(signer->PublicKeySpkiDer(), data + "x",
                      signer->SignSha256(std::vector<std::uint8_t>(data.begin(), data.end()))));
  // A SHA-256 digest is 32 bytes, so a 31-byte digest is refused before any signing.
  EXPECT_THROW(signer->SignSha256Digest(std::vector<std::uint8_t>(31)), ArgumentError);

  // A second enrollment does not touch the working key until promoted, and a
  // discarded one leaves it as it was.
  const auto before = Shared::Keys::KeyFileWriter::ReadAll(IdentityKey());
  // An empty output path is accepted just like "/ignored" above; the path plays no part in where
  // the key goes.
  const auto second = store->GenerateEnrollmentKey("CN=varnel-agent", "");
  EXPECT_EQ(Shared::Keys::KeyFileWriter::ReadAll(IdentityKey()), before);
  store->DiscardStagedKey(second.Reference());
  EXPECT_FALSE(fs::exists(staged));
  // A fresh store still opens the first enrollment's key, which proves the discard removed only
  // the staged file.
  EXPECT_EQ(NewStore()->CreateRsaSigner(reference)->PublicKeySpkiDer(), CsrSpki(result.CsrPem()));
}

TEST_F(SoftwareSealedKeyStoreTest, ClientSuppliedKeysUseSanitizedFileNames) {
  auto store = NewStore();
  const auto result = store->GenerateClientSuppliedKey("web.example.com", "web.example.com", {"web.example.com"},
                                                       CertificateKeyAlgorithmKind::ECDSAP384, {.CommonName = "web"});
  EXPECT_EQ(result.Reference().ObjectLabel, "web.example.com");
  EXPECT_EQ(result.Reference().Algorithm, "ecdsa_p384");
  EXPECT_FALSE(result.Reference().IsIdentityKey);
  store->PromoteStagedKey(result.Reference());
  // Sanitizing turns each dot of "web.example.com" into an underscore, giving
  // "web_example_com.key.enc".
  EXPECT_EQ(FileMode(KeysDir() / "web_example_com.key.enc"), 0600u);
  // The sealed key is EC, so it opens but is no RSA signer.
  EXPECT_THROW(store->CreateRsaSigner(result.Reference()), CryptographicError);

  // With an empty label the file name falls back to "key", while the reference keeps the empty
  // label as given; Either maps to rsa_2048.
  const auto empty = store->GenerateClientSuppliedKey("", "a.example", {}, CertificateKeyAlgorithmKind::Either, {.CommonName = "a"});
  EXPECT_EQ(empty.Reference().ObjectLabel, "");
  EXPECT_EQ(empty.Reference().Algorithm, "rsa_2048");
  store->PromoteStagedKey(empty.Reference());
  EXPECT_TRUE(fs::exists(KeysDir() / "key.key.enc"));

  // A label differing from the identity label only in case is a certificate key.
  const auto upper = store->GenerateClientSuppliedKey("Agent-Identity", "a.example", {}, CertificateKeyAlgorithmKind::RSA2048,
                                                      {.CommonName = "a"});
  store->PromoteStagedKey(upper.Reference());
  EXPECT_TRUE(fs::exists(KeysDir() / "Agent-Identity.key.enc"));
  EXPECT_FALSE(fs::exists(IdentityKey()));
  // The certificate key opens through its own reference with the public key of its CSR, and the
  // file name keeps both the case and the hyphen.
  EXPECT_EQ(store->CreateRsaSigner(upper.Reference())->PublicKeySpkiDer(), CsrSpki(upper.CsrPem()));
}

TEST_F(SoftwareSealedKeyStoreTest, ReservedLabelsAreRefusedAndRotationKeysAreWrittenInPlace) {
  auto store = NewStore();
  const auto identity = store->GenerateEnrollmentKey("CN=agent", "");
  store->PromoteStagedKey(identity.Reference());
  const auto identity_bytes = Shared::Keys::KeyFileWriter::ReadAll(IdentityKey());

  // Generation refuses the identity and wrap labels but allows the rotation prefix, which the
  // rotation case below depends on.
  for (const char* label : {"agent-identity", "varnel-dek-wrap"}) {
    EXPECT_THROW(store->GenerateClientSuppliedKey(label, "a", {}, CertificateKeyAlgorithmKind::RSA2048, {.CommonName = "a"}),
                 ArgumentError)
        << label;
  }
  // Import and destroy also refuse a label starting with "agent-rotate-"; none of these refusals
  // touches the identity file, which the check below confirms.
  for (const char* label : {"agent-identity", "agent-rotate-0123", "varnel-dek-wrap"}) {
    EXPECT_THROW(store->ImportServerGeneratedPrivateKey(label, TraditionalKeyPem("EC")), ArgumentError) << label;
    EXPECT_THROW(store->DestroyPrivateKeyByLabel(label), ArgumentError) << label;
  }
  EXPECT_EQ(Shared::Keys::KeyFileWriter::ReadAll(IdentityKey()), identity_bytes);

  const std::string rotation = "agent-rotate-0123456789abcdef0123456789abcdef";
  const auto rotated =
      store->GenerateClientSuppliedKey(rotation, "varnel-agent", {"varnel-agent"}, CertificateKeyAlgorithmKind::RSA2048,
                                       {.CommonName = "agent"});
  // A rotation label is written straight to its final file, with no ".staged" step, so it can be
  // opened without a PromoteStagedKey call.
  EXPECT_EQ(FileMode(KeysDir() / (rotation + ".key.enc")), 0600u);
  EXPECT_EQ(store->CreateRsaSigner(rotated.Reference())->PublicKeySpkiDer(), CsrSpki(rotated.CsrPem()));
}

TEST_F(SoftwareSealedKeyStoreTest, ImportConvertsTraditionalPemToPkcs8) {
  auto store = NewStore();
  const auto reference = store->ImportServerGeneratedPrivateKey("rsa.example", TraditionalKeyPem("RSA", 3072));
  EXPECT_EQ(reference.Algorithm, "rsa_2048");
  EXPECT_EQ(reference.ObjectLabel, "rsa.example");
  // The signer reports the imported key's actual size, so a 3072-bit key stays 3072 bits after
  // conversion.
  EXPECT_EQ(store->CreateRsaSigner(reference)->KeySizeBits(), 3072);
  EXPECT_EQ(FileMode(KeysDir() / "rsa_example.key.enc"), 0600u);

  store->ImportServerGeneratedPrivateKey("ec", TraditionalKeyPem("EC"));
  // What is sealed is a PKCS#8 PrivateKeyInfo.
  auto machine = host_.Host().Identity;
  // The test derives the wrapping key itself from the same machine id and install secret, which
  // shows the seal depends only on those two inputs and can be reproduced outside the store.
  const auto wrapping_key = Shared::Keys::SoftwareSealedKeyCrypto::DeriveWrappingKey(
      machine.ReadMachineId(), machine.ReadInstallSecret(host_.Config().IdentityInstallSecretPath).span());
  const auto plaintext = Shared::Keys::SoftwareSealedKeyCrypto::Unseal(
      Shared::Keys::KeyFileWriter::ReadAll(KeysDir() / "ec.key.enc"), wrapping_key.span());
  const unsigned char* cursor = plaintext.data();
  // A successful parse of the unsealed bytes as PKCS8_PRIV_KEY_INFO shows that the traditional EC
  // PEM was converted before it was sealed.
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(plaintext.size()));
  EXPECT_NE(info, nullptr);
  PKCS8_PRIV_KEY_INFO_free(info);

  try {
    // A label of only whitespace counts as blank.
    store->ImportServerGeneratedPrivateKey(" ", "pem");
    ADD_FAILURE();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.Message(), "Object label is required.");
  }
  try {
    store->ImportServerGeneratedPrivateKey("a", "\n");
    ADD_FAILURE();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.Message(), "Private key PEM is required.");
  }
  // A PEM block that holds no private key is refused with the same error type as a blank one.
  EXPECT_THROW(store->ImportServerGeneratedPrivateKey("a", "-----BEGIN CERTIFICATE-----\n"), ArgumentError);
}

// A store opens a key once and hands out signers sharing it, as long as the
// sealed file is unchanged; a key replaced on disk (by any store) is opened
// anew, a deleted one is missing, and a signer outlives its store.
TEST_F(SoftwareSealedKeyStoreTest, SignersShareOneOpenedKeyUntilTheFileChanges) {
  auto store = NewStore();
  const auto reference = store->ImportServerGeneratedPrivateKey("web", TraditionalKeyPem("RSA"));
  const std::string data = "payload";
  const std::vector<std::uint8_t> bytes(data.begin(), data.end());
  auto first = store->CreateRsaSigner(reference);
  const std::vector<std::uint8_t> first_spki = first->PublicKeySpkiDer();
  // Comparing NativeKey pointers shows whether two signers share one opened key object or whether
  // the file was unsealed again.
  auto native = [](const IAgentRsaSigner& signer) {
    return dynamic_cast<const SoftwareRsaSigner&>(signer).NativeKey();
  };
  // Fifty signers for the same path all share the first key, so the opened-key map keeps one entry
  // per path and does not grow.
  for (int i = 0; i < 50; ++i) {
    auto signer = store->CreateRsaSigner(reference);
    ASSERT_EQ(native(*signer), native(*first)) << "opened again at signer " << i;
    ASSERT_TRUE(Verify(first_spki, data, signer->SignSha256(bytes)));
  }

  // Signers sharing the key may sign on several threads at once.
  std::vector<std::unique_ptr<IAgentRsaSigner>> signers;
  for (int i = 0; i < 4; ++i) signers.push_back(store->CreateRsaSigner(reference));
  std::atomic<int> verified{0};
  {
    // The jthreads join when this block ends, so every signature is counted before the total is
    // read.
    std::vector<std::jthread> threads;
    for (auto& signer : signers) {
      threads.emplace_back([&, s = signer.get()] {
        for (int i = 0; i < 10; ++i) verified += Verify(first_spki, data, s->SignSha256(bytes)) ? 1 : 0;
      });
    }
  }
  // Four signers times ten signatures each gives 40.
  EXPECT_EQ(verified.load(), 40);

  // Another store replaces the key under the same label.
  NewStore()->ImportServerGeneratedPrivateKey("web", TraditionalKeyPem("RSA"));
  // The other store wrote a different sealed blob to the same path, so the kept blob no longer
  // matches and this call unseals the file again.
  auto replaced = store->CreateRsaSigner(reference);
  EXPECT_NE(replaced->PublicKeySpkiDer(), first_spki);
  EXPECT_TRUE(Verify(replaced->PublicKeySpkiDer(), data, replaced->SignSha256(bytes)));
  // After the re-open, later signers share the new key again.
  EXPECT_EQ(native(*store->CreateRsaSigner(reference)), native(*replaced));

  store->DestroyPrivateKeyByLabel("web");
  // Once the file is gone the kept key is not used, and opening reports the file as missing.
  EXPECT_THROW(store->CreateRsaSigner(reference), InvalidStateError);

  // Signers handed out keep working after the store is released.
  store.reset();
  // The old signer still holds the first key, so it signs with the public key it had before the
  // replacement.
  EXPECT_TRUE(Verify(first_spki, data, first->SignSha256(bytes)));
  EXPECT_TRUE(Verify(replaced->PublicKeySpkiDer(), data, replaced->SignSha256(bytes)));
}

TEST(ClientSuppliedKeyGenerationTest, ReferenceAlgorithmTexts) {
  const std::pair<CertificateKeyAlgorithmKind, const char*> cases[] = {
      {CertificateKeyAlgorithmKind::Either, "rsa_2048"},       {CertificateKeyAlgorithmKind::RSA2048, "rsa_2048"},
      {CertificateKeyAlgorithmKind::RSA4096, "rsa_4096"},      {CertificateKeyAlgorithmKind::ECDSAP256, "ecdsa_p256"},
      {CertificateKeyAlgorithmKind::ECDSAP384, "ecdsa_p384"},  {CertificateKeyAlgorithmKind::ECDSAP521, "ecdsa_p521"},
      {static_cast<CertificateKeyAlgorithmKind>(99), "rsa_2048"},
  };
  for (const auto& [algorithm, text] : cases) {
    // Any value outside the enum, here 99, falls back to rsa_2048 just as Either does.
    EXPECT_EQ(ClientSuppliedKeyGeneration::ToReferenceAlgorithm(algorithm), text) << static_cast<int>(algorithm);
  }
}

TEST_F(SoftwareSealedKeyStoreTest, DestroyRemovesOnlyThatLabel) {
  auto store = NewStore();
  store->ImportServerGeneratedPrivateKey("a.example", TraditionalKeyPem("EC"));
  store->ImportServerGeneratedPrivateKey("b.example", TraditionalKeyPem("EC"));
  store->DestroyPrivateKeyByLabel("a.example");
  EXPECT_FALSE(fs::exists(KeysDir() / "a_example.key.enc"));
  EXPECT_TRUE(fs::exists(KeysDir() / "b_example.key.enc"));
  // Destroying a label whose file is already gone does not throw.
  EXPECT_NO_THROW(store->DestroyPrivateKeyByLabel("a.example"));
}

TEST_F(SoftwareSealedKeyStoreTest, OpeningFailures) {
  auto store = NewStore();
  // A reference left at its default Storage is not software-sealed and is rejected before any file
  // is read.
  AgentPrivateKeyReference tpm_reference;
  tpm_reference.ObjectLabel = "x";
  try {
    store->CreateRsaSigner(tpm_reference);
    ADD_FAILURE();
  } catch (const InvalidStateError& e) {
    EXPECT_EQ(e.Message(), "Reference is not software-sealed.");
  }
  AgentPrivateKeyReference missing;
  missing.Storage = AgentKeyCustodyKind::SoftwareSealed;
  missing.ObjectLabel = "nothing-here";
  try {
    store->CreateRsaSigner(missing);
    ADD_FAILURE();
  } catch (const InvalidStateError& e) {
    EXPECT_EQ(e.Message(), "Sealed private key file is missing.");
  }

  // A blob sealed under another install secret fails the tag check and stays.
  const auto reference = store->ImportServerGeneratedPrivateKey("web", TraditionalKeyPem("RSA"));
  // The environment secret takes precedence over the secret file, which still exists, so the new
  // store derives a different wrapping key.
  host_.Environment()["VARNEL_AGENT_IDENTITY_SECRET"] = "b3NfESEsk5TdasP2";
  auto other = std::make_unique<SoftwareSealedKeyStore>(host_.Config(), host_.Host().Identity);
  EXPECT_THROW(other->CreateRsaSigner(reference), CryptographicError);
  EXPECT_TRUE(fs::exists(KeysDir() / "web.key.enc"));

  // After Dispose the store refuses to open even a key it opened before.
  store->Dispose();
  EXPECT_THROW(store->CreateRsaSigner(reference), InvalidStateError);
}

TEST_F(SoftwareSealedKeyStoreTest, ConstructionNeedsMachineIdAndSecret) {
  // With neither a secret file nor an environment secret, construction throws.
  fs::remove(host_.Dir() / "agent-identity.secret");
  EXPECT_THROW(NewStore(), InvalidStateError);
  host_.Environment()["VARNEL_AGENT_IDENTITY_SECRET"] = "c2VjcmV0";
  EXPECT_NO_THROW(NewStore());
  // The machine id follows the same rule: without the file, the environment variable must supply
  // it.
  fs::remove(host_.Dir() / "machine-id");
  EXPECT_THROW(NewStore(), InvalidStateError);
  host_.Environment()["VARNEL_AGENT_MACHINE_ID"] = "machine";
  EXPECT_NO_THROW(NewStore());
}

}  // namespace
}  // namespace Varnel::Agent::Keys
