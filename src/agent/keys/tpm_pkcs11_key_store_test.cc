#include "agent/keys/tpm_pkcs11_key_store.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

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

std::string PrivateKeyPem(int bits, const char* passphrase = nullptr) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(static_cast<unsigned>(bits)), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  const EVP_CIPHER* cipher = passphrase != nullptr ? EVP_aes_256_cbc() : nullptr;
  PEM_write_bio_PrivateKey(bio.get(), key.get(), cipher, nullptr, 0, nullptr, const_cast<char*>(passphrase));
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Runs `action` in a child process: its exit code, or -1 when it did not end
// in time (it is killed then).
int RunInChild(const std::function<int()>& action) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(action());
  if (child < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + Varnel::Testing::Scaled(std::chrono::seconds(10));
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
// The pair under the label moves aside before the staged one takes the
// label: when that relabel fails, the previous pair still signs under it.
TEST_F(TpmPkcs11KeyStoreTest, AFailedRelabelKeepsThePreviousKey) {
  store_->ImportServerGeneratedPrivateKey("downloaded", PrivateKeyPem(2048));
  store_->PromoteStagedKey(ClientKey("web").Reference());
  struct Case {
    const char* label;
    std::function<void()> replace;
  };
  const auto rekey = ClientKey("web");
  const Case cases[] = {
      {"downloaded", [&] { store_->ImportServerGeneratedPrivateKey("downloaded", PrivateKeyPem(2048)); }},
      {"web", [&] { store_->PromoteStagedKey(rekey.Reference()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes previous = SignerKey(c.label);
    token_->FailRelabelFrom(std::string(c.label) + ".staged");
    EXPECT_THROW(c.replace(), Tpm::Pkcs11Exception);
    EXPECT_EQ(SignerKey(c.label), previous);
    token_->FailRelabelFrom("");
    c.replace();
    EXPECT_NE(SignerKey(c.label), previous);
  }
  EXPECT_EQ(token_->ListPrivateKeyLabels(1), (std::vector<std::string>{"downloaded", "web"}));
}

// An encrypted key is refused at once; no passphrase is asked for.
TEST_F(TpmPkcs11KeyStoreTest, AnEncryptedKeyIsRefusedWithoutAPrompt) {
  const std::string encrypted = PrivateKeyPem(2048, "secret");
  ASSERT_NE(encrypted.find("ENCRYPTED"), std::string::npos);
  // No controlling terminal, and a standard input nobody writes to: a
  // passphrase prompt would wait for ever.
  EXPECT_EQ(RunInChild([&] {
    int input[2];
    if (::setsid() < 0 || ::pipe(input) != 0 || ::dup2(input[0], STDIN_FILENO) < 0) return 3;
    try {
      store_->ImportServerGeneratedPrivateKey("downloaded", encrypted);
    } catch (const Shared::Crypto::CryptographicError& error) {
      return error.Message().find("an encrypted key is not accepted") != std::string::npos ? 0 : 2;
    }
    return 1;
  }), 0);
  EXPECT_EQ(token_->CountPrivateKeyObjects(1), 0u);
}

// A re-initialisation whose C_Initialize failed leaves the module finalised:
// the next operation initialises it again and runs; when that fails too,
// only the operation fails; releasing a store never throws.
TEST(TpmPkcs11KeyStoreModuleTest, AFinalisedModuleIsInitialisedAgain) {
  Varnel::Testing::TempDir dir;
  Shared::Configuration::ClientConfig config;
  config.KeyCustody = "tpm";
  config.TpmPkcs11Store = (dir / "store").string();
  auto library = std::make_shared<Tpm::Pkcs11NativeLibrary>(VARNEL_FAKE_PKCS11_MODULE, config.TpmPkcs11Store);
  auto used = std::make_unique<TpmPkcs11KeyStore>(config, library, nullptr);
  auto idle = std::make_unique<TpmPkcs11KeyStore>(config, library, nullptr);
  const auto finalise = [&] {
    ::setenv("VARNEL_FAKE_PKCS11_FAIL_INITIALIZE", "1", 1);
    EXPECT_THROW(library->Reinitialize(), Tpm::Pkcs11Exception);
    EXPECT_FALSE(library->IsInitialized());
  };
  finalise();
  ::unsetenv("VARNEL_FAKE_PKCS11_FAIL_INITIALIZE");
  EXPECT_NO_THROW(used->DestroyPrivateKeyByLabel("web"));
  EXPECT_TRUE(library->IsInitialized());

  finalise();
  idle.reset();  // its session went with the module
  EXPECT_THROW(used->DestroyPrivateKeyByLabel("web"), Tpm::Pkcs11Exception);
  used.reset();
  ::unsetenv("VARNEL_FAKE_PKCS11_FAIL_INITIALIZE");
}

// tpm2_ptool import reads the key from a memory file, never from a disk one,
// even where /dev/shm is on disk (a bind mount in a mount namespace of the
// child). The fake tool notes the path, its file system and the key's first
// line.
TEST(TpmPkcs11KeyStoreModuleTest, TheToolReadsAnImportedKeyFromMemory) {
  Varnel::Testing::TempDir dir;
  std::filesystem::create_directories(dir / "disk-shm");
  const auto tool = dir / "tpm2_ptool";
  Varnel::Testing::WriteFile(tool, "#!/bin/sh\n"
                                   "while [ $# -gt 0 ]; do [ \"$1\" = --privkey ] && key=\"$2\"; shift; done\n"
                                   "[ -n \"$key\" ] || exit 0\n"
                                   "{ echo \"$key\"; stat -L -f -c %T \"$key\"; head -n 1 \"$key\"; } > \"$0.seen\"\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  Shared::Configuration::ClientConfig config;
  config.KeyCustody = "tpm";
  config.TpmPkcs11Store = (dir / "store").string();
  Tpm::TpmPkcs11Host host =
      Tpm::TpmPkcs11Availability::SystemHost([](const Shared::Configuration::ClientConfig&) { return false; });
  host.PtoolPath = tool.string();
  auto availability = std::make_shared<Tpm::TpmPkcs11Availability>(host);
  const std::string pem = PrivateKeyPem(2048);
  const int code = RunInChild([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((dir / "disk-shm").c_str(), "/dev/shm", nullptr, MS_BIND, nullptr) != 0) {
      return 3;
    }
    auto library = std::make_shared<Tpm::Pkcs11NativeLibrary>(VARNEL_FAKE_PKCS11_MODULE, config.TpmPkcs11Store);
    TpmPkcs11KeyStore store(config, library, availability);
    try {
      store.ImportServerGeneratedPrivateKey("downloaded", pem);
    } catch (const Shared::Diagnostics::InvalidStateError&) {
      return 0;  // the fake module holds no key afterwards
    }
    return 1;
  });
  ASSERT_EQ(code, 0);
  std::istringstream seen(Varnel::Testing::ReadFile(dir / "tpm2_ptool.seen"));
  std::string path, file_system, first_line;
  std::getline(seen, path);
  std::getline(seen, file_system);
  std::getline(seen, first_line);
  EXPECT_EQ(file_system, "tmpfs") << path;
  EXPECT_EQ(first_line, "-----BEGIN PRIVATE KEY-----");
  EXPECT_EQ(path.rfind(config.TpmPkcs11Store, 0), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "disk-shm"));
}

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
