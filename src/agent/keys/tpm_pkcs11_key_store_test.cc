#include "agent/keys/tpm_pkcs11_key_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "agent/keys/tpm/mock_pkcs11_library.h"
#include "agent/keys/tpm/pkcs11_native_library.h"
#include "agent/keys/tpm/testing/pkcs11_test_rig.h"
#include "shared/crypto/crypto_error.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Keys {
namespace {

using Shared::Keys::CertificateKeyAlgorithmKind;
using Bytes = std::vector<std::uint8_t>;

struct Request {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req{nullptr, X509_REQ_free};

  explicit Request(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    req.reset(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  }
  bool SignatureVerifies() const {
    EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
    return key != nullptr && X509_REQ_verify(req.get(), key) == 1;
  }
  Bytes PublicKey() const {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(X509_REQ_get0_pubkey(req.get()), &der);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
  }
  std::vector<std::string> DnsNames() const {
    std::vector<std::string> names;
    std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)> extensions(
        X509_REQ_get_extensions(req.get()),
        [](STACK_OF(X509_EXTENSION)* stack) { sk_X509_EXTENSION_pop_free(stack, X509_EXTENSION_free); });
    for (int i = 0; extensions && i < sk_X509_EXTENSION_num(extensions.get()); ++i) {
      auto* general = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(sk_X509_EXTENSION_value(extensions.get(), i)));
      for (int j = 0; general != nullptr && j < sk_GENERAL_NAME_num(general); ++j) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, j);
        if (name->type == GEN_DNS) {
          names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                             static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
        }
      }
      GENERAL_NAMES_free(general);
    }
    return names;
  }
};

class TpmPkcs11KeyStoreTest : public ::testing::Test {
 protected:
  TpmPkcs11KeyStoreTest() {
    token_->Initialize();
    config_.KeyCustody = "tpm";
    config_.IdentityPath = (dir_ / "identity").string();
    store_ = std::make_unique<TpmPkcs11KeyStore>(config_, token_, nullptr);
  }
  Shared::Keys::AgentKeyGenerationResult ClientKey(const std::string& label,
                                                   CertificateKeyAlgorithmKind algorithm = CertificateKeyAlgorithmKind::Either) {
    Shared::Certificate::ClientCsrSubjectOptions subject;
    subject.CommonName = "app.example";
    return store_->GenerateClientSuppliedKey(label, "app.example", {}, algorithm, subject);
  }
  Bytes SignerKey(const std::string& label) {
    Shared::Keys::AgentPrivateKeyReference reference;
    reference.ObjectLabel = label;
    return store_->CreateRsaSigner(reference)->PublicKeySpkiDer();
  }

  Varnel::Testing::TempDir dir_;
  Shared::Configuration::ClientConfig config_;
  std::shared_ptr<Tpm::MockPkcs11Library> token_ = std::make_shared<Tpm::MockPkcs11Library>();
  std::unique_ptr<TpmPkcs11KeyStore> store_;
};

TEST_F(TpmPkcs11KeyStoreTest, EnrollmentKeyReusesItsLabelAndFollowsAnExistingReference) {
  const auto first = store_->GenerateEnrollmentKey("CN=host-1", (dir_ / "identity/client.keyref").string());
  const Request request(first.CsrPem());
  EXPECT_TRUE(request.SignatureVerifies());
  EXPECT_EQ(request.DnsNames(), std::vector<std::string>{"varnel-agent"});
  EXPECT_EQ(first.Reference().ObjectLabel, "agent-identity");
  EXPECT_EQ(first.Reference().Pkcs11Uri, "pkcs11:token=varnel-agent;object=agent-identity;type=private;handle=2;public=3");
  EXPECT_EQ(request.PublicKey(), SignerKey("agent-identity"));
  const auto again = store_->GenerateEnrollmentKey("CN=host-1", (dir_ / "identity/client.keyref").string());
  EXPECT_EQ(Request(again.CsrPem()).PublicKey(), request.PublicKey());
  EXPECT_EQ(token_->CountPrivateKeyObjects(1), 1u);

  Shared::Keys::AgentPrivateKeyReference reference;
  reference.ObjectLabel = "agent-identity-2";
  std::filesystem::create_directories(dir_ / "identity");
  Shared::Keys::AgentPrivateKeyReferenceFile::Write((dir_ / "identity/client.keyref").string(), reference);
  EXPECT_EQ(store_->GenerateEnrollmentKey("CN=host-1", (dir_ / "identity/client.keyref").string()).Reference().ObjectLabel,
            "agent-identity-2");
}

// A re-key never reuses the pair under the label: the new pair waits under
// the staging label until it is promoted.
TEST_F(TpmPkcs11KeyStoreTest, ClientKeysAreStagedUntilPromoted) {
  const auto first = ClientKey("web");
  store_->PromoteStagedKey(first.Reference());
  const Bytes deployed = SignerKey("web");
  EXPECT_EQ(Request(first.CsrPem()).PublicKey(), deployed);

  const auto rekey = ClientKey("web", CertificateKeyAlgorithmKind::RSA4096);
  EXPECT_EQ(rekey.Reference().ObjectLabel, "web");
  EXPECT_EQ(rekey.Reference().Algorithm, "rsa_4096");
  EXPECT_NE(Request(rekey.CsrPem()).PublicKey(), deployed);
  EXPECT_EQ(SignerKey("web"), deployed);  // still the deployed key
  store_->PromoteStagedKey(rekey.Reference());
  EXPECT_EQ(SignerKey("web"), Request(rekey.CsrPem()).PublicKey());
  Shared::Keys::AgentPrivateKeyReference promoted = rekey.Reference();
  EXPECT_EQ(store_->CreateRsaSigner(promoted)->SignSha256(Bytes{1}).size(), 512u);
  EXPECT_EQ(token_->ListPrivateKeyLabels(1), std::vector<std::string>{"web"});

  const auto abandoned = ClientKey("web");
  store_->DiscardStagedKey(abandoned.Reference());
  EXPECT_EQ(token_->ListPrivateKeyLabels(1), std::vector<std::string>{"web"});
  Shared::Keys::AgentPrivateKeyReference nothing_staged;
  nothing_staged.ObjectLabel = "none";
  EXPECT_THROW(store_->PromoteStagedKey(nothing_staged), Shared::Diagnostics::InvalidStateError);
}

TEST_F(TpmPkcs11KeyStoreTest, ClientKeyNamesAlgorithmsAndLabels) {
  Shared::Certificate::ClientCsrSubjectOptions subject;
  subject.CommonName = "a.example";
  const auto result = store_->GenerateClientSuppliedKey("site", "a.example", {"a.example", "A.EXAMPLE", " ", "b.example"},
                                                        CertificateKeyAlgorithmKind::RSA2048, subject);
  EXPECT_EQ(Request(result.CsrPem()).DnsNames(), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_FALSE(result.PrivateKeyPem().has_value());
  try {
    ClientKey("site", CertificateKeyAlgorithmKind::ECDSAP256);
    FAIL() << "an ECDSA key in the TPM";
  } catch (const Shared::Diagnostics::NotSupportedError& error) {
    EXPECT_EQ(error.Message(), "TPM key storage supports RSA-2048 and RSA-4096 only in this release.");
  }
  EXPECT_THROW(ClientKey("agent-identity"), Shared::Diagnostics::ArgumentError);
  EXPECT_EQ(ClientKey("agent-rotate-1").Reference().ObjectLabel, "agent-rotate-1");
  EXPECT_NO_THROW(token_->FindPrivateKeyByLabel(1, "agent-rotate-1"));  // made in place
}

TEST_F(TpmPkcs11KeyStoreTest, ImportReplacesAndReservedLabelsAreGuarded) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  const std::string pem(data, static_cast<std::size_t>(size));
  const auto reference = store_->ImportServerGeneratedPrivateKey("downloaded", pem);
  EXPECT_EQ(reference.Algorithm, "rsa_2048");
  store_->ImportServerGeneratedPrivateKey("downloaded", pem);
  EXPECT_EQ(token_->CountPrivateKeyObjects(1), 1u);
  // A key that fails to import leaves the previous one under the label.
  const Bytes previous = SignerKey("downloaded");
  EXPECT_ANY_THROW(store_->ImportServerGeneratedPrivateKey("downloaded", "-----BEGIN PRIVATE KEY-----\nAAAA\n"));
  EXPECT_EQ(SignerKey("downloaded"), previous);
  EXPECT_EQ(token_->ListPrivateKeyLabels(1), std::vector<std::string>{"downloaded"});
  for (const char* label : {"agent-identity", "varnel-dek-wrap", "agent-rotate-x"}) {
    EXPECT_THROW(store_->ImportServerGeneratedPrivateKey(label, pem), Shared::Diagnostics::ArgumentError) << label;
  }

  store_->GenerateEnrollmentKey("CN=h", (dir_ / "none.keyref").string());
  token_->GenerateRsaKeyPair(1, "varnel-dek-wrap", 1024);
  token_->GenerateRsaKeyPair(1, "agent-rotate-7", 1024);
  for (const char* label : {"", "agent-identity", "varnel-dek-wrap", "agent-rotate-7"}) {
    store_->DestroyPrivateKeyByLabel(label);
  }
  EXPECT_EQ(token_->ListPrivateKeyLabels(1),
            (std::vector<std::string>{"agent-identity", "agent-rotate-7", "downloaded", "varnel-dek-wrap"}));
  store_->DestroyPrivateKeyByLabel("downloaded");
  EXPECT_EQ(token_->ListPrivateKeyLabels(1),
            (std::vector<std::string>{"agent-identity", "agent-rotate-7", "varnel-dek-wrap"}));
}

// A rotation that gives up removes its own new key, and only a key under a
// rotation label: the identity, the wrap key and certificate keys are refused.
TEST_F(TpmPkcs11KeyStoreTest, DiscardRotationKeyRemovesOnlyARotationKey) {
  store_->GenerateEnrollmentKey("CN=h", (dir_ / "none.keyref").string());
  token_->GenerateRsaKeyPair(1, "varnel-dek-wrap", 1024);
  store_->PromoteStagedKey(ClientKey("web").Reference());
  const auto rotation = ClientKey("agent-rotate-1");
  ASSERT_EQ(token_->ListPrivateKeyLabels(1).size(), 4u);
  for (const char* label : {"", "agent-identity", "varnel-dek-wrap", "web", "agent-rotate"}) {
    Shared::Keys::AgentPrivateKeyReference other;
    other.ObjectLabel = label;
    EXPECT_THROW(store_->DiscardRotationKey(other), Shared::Diagnostics::ArgumentError) << label;
  }
  store_->DiscardRotationKey(rotation.Reference());
  store_->DiscardRotationKey(rotation.Reference());  // gone already: no error
  EXPECT_EQ(token_->ListPrivateKeyLabels(1), (std::vector<std::string>{"agent-identity", "varnel-dek-wrap", "web"}));
}

TEST_F(TpmPkcs11KeyStoreTest, AFullTokenRefusesNewKeys) {
  for (int i = 0; i < 16; ++i) token_->GenerateRsaKeyPair(1, "filler" + std::to_string(i), 1024);
  try {
    ClientKey("one-more");
    FAIL() << "a key in a full token";
  } catch (const Shared::Diagnostics::NotSupportedError& error) {
    EXPECT_EQ(error.Message(), "TPM storage is full. Free space before creating or importing a private key.");
  }
}

// The identity key made by tpm2_ptool in swtpm, its request and a signature.
TEST(TpmPkcs11KeyStoreSwtpmTest, EnrollmentKeyThroughTheTool) {
  Varnel::Testing::TempDir dir;
  Tpm::TestRigs::Pkcs11TestRig rig(dir / "rig");
  ASSERT_EQ(rig.StartTpm(), "");
  Varnel::Testing::WriteFile(dir / "tpmrm0", "");
  Tpm::TpmPkcs11Host host =
      Tpm::TpmPkcs11Availability::SystemHost([](const Shared::Configuration::ClientConfig&) { return false; });
  host.Device = std::make_shared<Tpm::TpmDeviceProbe>(std::vector<std::string>{(dir / "tpmrm0").string()});
  host.ShortRunTimeout = host.AddTokenTimeout = Varnel::Testing::Scaled(std::chrono::seconds(60));
  auto availability = std::make_shared<Tpm::TpmPkcs11Availability>(host);
  Shared::Configuration::ClientConfig config;
  config.KeyCustody = "tpm";
  config.TpmPkcs11Store = (dir / "store").string();
  config.TpmPkcs11Module = Tpm::TestRigs::kTpm2Pkcs11Module;
  std::string error;
  ASSERT_TRUE(availability->TryPrepare(config, error)) << error;
  auto library = std::make_shared<Tpm::Pkcs11NativeLibrary>(config.TpmPkcs11Module, config.TpmPkcs11Store);
  TpmPkcs11KeyStore store(config, library, availability);
  const auto result = store.GenerateEnrollmentKey("CN=tpm-host", (dir / "client.keyref").string());
  const Request request(result.CsrPem());
  EXPECT_TRUE(request.SignatureVerifies());
  const auto signer = store.CreateRsaSigner(result.Reference());
  EXPECT_EQ(signer->PublicKeySpkiDer(), request.PublicKey());
  EXPECT_EQ(signer->SignSha256(Bytes{'x'}).size(), 256u);
}

}  // namespace
}  // namespace Varnel::Agent::Keys
