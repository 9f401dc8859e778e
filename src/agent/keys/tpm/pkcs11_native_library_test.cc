/*
 * Tests Pkcs11NativeLibrary against SoftHSM2, against tpm2-pkcs11 on a software TPM, and against a
 * fake module that gives odd answers. OpenSSL helpers create keys, hash, build DigestInfo blocks,
 * verify signatures and decrypt OAEP in software, so the token's output is checked outside the
 * token. ExerciseToken runs one shared sequence: import, find, sign, export, encrypt, list, count,
 * relabel, destroy. The fake-module tests cover construction failures, attribute widths and
 * sign-size announcements. ValueConversions calls the static conversions directly.
 */
#include "agent/keys/tpm/pkcs11_native_library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <array>
#include <memory>

#include "agent/keys/tpm/pkcs11_exception.h"
#include "agent/keys/tpm/testing/pkcs11_test_rig.h"
#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "shared/crypto/crypto_error.h"
#include "shared/diagnostics/errors.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Tpm {
namespace {

using Shared::Diagnostics::ArgumentError;
using Shared::Diagnostics::InvalidStateError;
using Bytes = std::vector<std::uint8_t>;

// Holds an OpenSSL key, released through EVP_PKEY_free by the unique_ptr deleter, together with
// its PEM text. The PEM goes into the token import and the EVP key checks what the token returns.
struct Key {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, EVP_PKEY_free};
  std::string pem;
};

// Writes the generated key as unencrypted PEM, since the cipher and password arguments are null.
Key NewRsaKey(int bits) {
  Key key;
  key.pkey.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key.pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's buffer without a terminator, so the length is passed
  // explicitly. The text is copied before the BIO is freed on return.
  const long length = BIO_get_mem_data(bio.get(), &data);
  key.pem.assign(data, static_cast<std::size_t>(length));
  return key;
}

Bytes Sha256(const std::string& text) {
  Bytes digest(32);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// DER DigestInfo of SHA-256 followed by the digest.
Bytes DigestInfo(const Bytes& digest) {
  Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  info.insert(info.end(), digest.begin(), digest.end());
  return info;
}

// Verification must be given the digest, not the message. With the signature digest set to
// SHA-256, OpenSSL compares the padded DigestInfo of that digest. The && chain returns false at
// the first step that fails.
bool Verifies(EVP_PKEY* key, const Bytes& digest, const Bytes& signature) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key, nullptr),
                                                                     EVP_PKEY_CTX_free);
  return EVP_PKEY_verify_init(context.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

// Uses SHA-256 for both the OAEP hash and MGF1, so only ciphertext built the same way decrypts.
// The 512-byte buffer covers moduli up to 4096 bits, and length is both input and output. Any
// failure returns an empty vector, which can never equal a 32-byte secret.
Bytes SoftwareOaepDecrypt(EVP_PKEY* key, const Bytes& ciphertext) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key, nullptr),
                                                                     EVP_PKEY_CTX_free);
  Bytes plaintext(512);
  std::size_t length = plaintext.size();
  if (EVP_PKEY_decrypt_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_decrypt(context.get(), plaintext.data(), &length, ciphertext.data(), ciphertext.size()) != 1) {
    return {};
  }
  plaintext.resize(length);
  return plaintext;
}

// Import, find, sign with both mechanisms, OAEP, list, count and destroy on a
// real module; shared by SoftHSM2 and tpm2-pkcs11 on swtpm.
// SoftHSM2 decrypts OAEP only with SHA-1: there the software encryption is
// checked against OpenSSL instead of the token.
void ExerciseToken(Pkcs11NativeLibrary& library, Pkcs11Handle session, bool token_decrypts_oaep_sha256) {
  const Key key = NewRsaKey(2048);
  // An import returns one handle in both fields because it creates only a private object. Looking
  // up a public object under that label therefore fails as a Pkcs11Exception from find_objects
  // with code 0x82.
  const auto imported = library.ImportRsaPrivateKeyPem(session, "imported", key.pem);
  EXPECT_EQ(imported.PublicKey, imported.PrivateKey);
  const Pkcs11Handle found = library.FindPrivateKeyByLabel(session, "imported");
  try {
    library.FindPublicKeyByLabel(session, "imported");
    ADD_FAILURE() << "an import created a public object";
  } catch (const Pkcs11Exception& error) {
    EXPECT_EQ(error.Operation(), "find_objects");
    EXPECT_EQ(error.ReturnCode(), 0x82u);
  }

  const Bytes digest = Sha256("signed by the token");
  // The token is handed the message itself, whose SHA-256 is `digest`. A passing Verifies shows
  // that SignRsaPkcs1 hashes the data with SHA-256 inside the token.
  const Bytes by_token_hash = library.SignRsaPkcs1(session, found, Bytes{'s', 'i', 'g', 'n', 'e', 'd', ' ', 'b', 'y',
                                                                         ' ', 't', 'h', 'e', ' ', 't', 'o', 'k', 'e', 'n'});
  EXPECT_TRUE(Verifies(key.pkey.get(), digest, by_token_hash));
  // With the plain PKCS#1 mechanism the token only pads the DigestInfo it is given, so the same
  // digest verifies. A 2048-bit key gives 256 bytes.
  const Bytes by_digest_info =
      library.SignWithMechanism(session, found, Pkcs11NativeLibrary::kCkmRsaPkcs, DigestInfo(digest));
  EXPECT_EQ(by_digest_info.size(), 256u);
  EXPECT_TRUE(Verifies(key.pkey.get(), digest, by_digest_info));

  const auto parameters = library.ExportRsaPublicParameters(session, found, 2048);
  EXPECT_EQ(parameters.Modulus.size(), 256u);
  // EVP_RSA_gen uses the exponent 65537, which exports as its minimal big-endian bytes.
  EXPECT_EQ(parameters.Exponent, (Bytes{1, 0, 1}));
  const Bytes secret(32, 0x42);
  const Bytes ciphertext = library.RsaOaepEncrypt(session, found, secret);
  if (token_decrypts_oaep_sha256) {
    const auto plaintext = library.RsaOaepDecrypt(session, found, ciphertext);
    EXPECT_EQ(Bytes(plaintext.span().begin(), plaintext.span().end()), secret);
  } else {
    EXPECT_EQ(SoftwareOaepDecrypt(key.pkey.get(), ciphertext), secret);
  }

  // Five private objects now exist: imported, b, a, a second b and an unlabelled one. The label
  // list is sorted, holds "b" once and skips the empty label, while the count includes all five.
  library.ImportRsaPrivateKeyPem(session, "b", NewRsaKey(2048).pem);
  library.ImportRsaPrivateKeyPem(session, "a", NewRsaKey(2048).pem);
  library.ImportRsaPrivateKeyPem(session, "b", NewRsaKey(2048).pem);
  library.ImportRsaPrivateKeyPem(session, "", NewRsaKey(2048).pem);  // an object without a label
  EXPECT_EQ(library.ListPrivateKeyLabels(session), (std::vector<std::string>{"a", "b", "imported"}));
  EXPECT_EQ(library.CountPrivateKeyObjects(session), 5u);

  // Relabelling keeps the object and its handle; only the label moves, so the old handle is found
  // under the new name.
  library.RelabelObjects(session, "imported", "renamed");  // a staged key taking its label
  EXPECT_EQ(library.FindPrivateKeyByLabel(session, "renamed"), found);
  library.RelabelObjects(session, "renamed", "imported");
  // Both objects labelled "b" are destroyed, so the count drops from 5 to 3. An unknown label is
  // not an error.
  library.TryDestroyPrivateKeyByLabel(session, "b");
  library.TryDestroyPrivateKeyByLabel(session, "no-such-label");
  EXPECT_EQ(library.ListPrivateKeyLabels(session), (std::vector<std::string>{"a", "imported"}));
  EXPECT_EQ(library.CountPrivateKeyObjects(session), 3u);
  try {
    // A missing private key is reported as InvalidStateError with the label in the message, unlike
    // the Pkcs11Exception for the missing public object.
    library.FindPrivateKeyByLabel(session, "b");
    ADD_FAILURE() << "a destroyed key was found";
  } catch (const InvalidStateError& error) {
    EXPECT_EQ(error.Message(), "PKCS#11 private key 'b' was not found in the token.");
  }
}

// Starts a SoftHSM2 token labelled "varnel-test" in a temporary directory. StartSoftHsm returns an
// empty string on success, or error text that the assertion prints. dir_ is declared first, so it
// outlives rig_.
class SoftHsmTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(rig_.StartSoftHsm("varnel-test"), ""); }

  Varnel::Testing::TempDir dir_;
  TestRigs::Pkcs11TestRig rig_{dir_ / "rig"};
};

TEST_F(SoftHsmTest, ImportsSignsDecryptsListsAndDestroys) {
  // Every operation fails with InvalidStateError until Initialize succeeds. Repeating Initialize
  // or LoginUser is accepted.
  Pkcs11NativeLibrary library(TestRigs::kSoftHsmModule, (dir_ / "store").string(), TestRigs::kSoftHsmUserPin);
  try {
    library.OpenSession();
    FAIL() << "a session opened before Initialize";
  } catch (const InvalidStateError& error) {
    EXPECT_EQ(error.Message(), "PKCS#11 library is not initialized.");
  }
  library.Initialize();
  library.Initialize();  // already initialised is success
  const Pkcs11Handle session = library.OpenSession();
  library.LoginUser(session);
  library.LoginUser(session);  // already logged in is success
  ExerciseToken(library, session, /*token_decrypts_oaep_sha256=*/false);
  library.CloseSession(session);
  // The module is re-initialised and the first slot's sessions are closed, so the old handle is
  // gone. A new session then needs a fresh login, which must still succeed.
  library.PrepareForNativeSession();
  library.LoginUser(library.OpenSession());
}

TEST_F(SoftHsmTest, AWrongPinFailsAsLogin) {
  // The PIN differs from the rig's kSoftHsmUserPin. Login failure surfaces as a Pkcs11Exception
  // whose operation and message are both "login".
  Pkcs11NativeLibrary library(TestRigs::kSoftHsmModule, (dir_ / "store").string(), "0000");
  library.Initialize();
  try {
    library.LoginUser(library.OpenSession());
    FAIL() << "a wrong PIN logged in";
  } catch (const Pkcs11Exception& error) {
    EXPECT_EQ(error.Operation(), "login");
    EXPECT_EQ(error.Message(), "login");
    EXPECT_EQ(error.ReturnCode(), 0xA0u);  // CKR_PIN_INCORRECT
  }
}

// A whitespace-only module path counts as missing. A module without C_SignInit is rejected at
// construction, because that call is bound by name. Catching the shared Error base lets each case
// throw its own subtype. A path that does not load throws InvalidStateError.
TEST(Pkcs11NativeLibraryTest, ConstructionChecksArgumentsAndExports) {
  const struct {
    std::string module;
    std::string store;
    std::string message;
  } cases[] = {
      {" ", "/s", "Module path is required."},
      {VARNEL_FAKE_PKCS11_MODULE, "", "Store path is required."},
      {VARNEL_FAKE_PKCS11_MODULE_WITHOUT_SIGN_INIT, "/s", "PKCS#11 module does not export C_SignInit."},
  };
  for (const auto& c : cases) {
    try {
      Pkcs11NativeLibrary library(c.module, c.store);
      ADD_FAILURE() << c.message;
    } catch (const Shared::Diagnostics::Error& error) {
      EXPECT_EQ(error.Message(), c.message);
    }
  }
  EXPECT_THROW(Pkcs11NativeLibrary("/nonexistent/module.so", "/s"), InvalidStateError);
}

// Answers real tokens do not give on demand, from the fake module.
TEST(Pkcs11NativeLibraryTest, OddModuleAnswers) {
  Pkcs11NativeLibrary library(VARNEL_FAKE_PKCS11_MODULE, "/var/lib/varnel-test/store");
  library.Initialize();
  library.Initialize();
  library.PrepareForNativeSession();  // CKR_SESSION_COUNT is success
  const Pkcs11Handle session = library.OpenSession();
  library.LoginUser(session);

  // Handle 10 answers with a full 256-byte modulus. Handle 11 answers with a shorter one, which
  // the export left-pads with zeros to the 256 bytes of a 2048-bit key.
  const auto wide = library.ExportRsaPublicParameters(session, 10, 2048);
  EXPECT_EQ(wide.Modulus, Bytes(256, 0xAB));
  EXPECT_EQ(wide.Exponent, (Bytes{1, 0, 1}));  // 4 bytes little-endian
  const auto narrow = library.ExportRsaPublicParameters(session, 11, 2048);
  ASSERT_EQ(narrow.Modulus.size(), 256u);
  EXPECT_EQ(narrow.Modulus[0], 0);
  EXPECT_EQ(narrow.Exponent, (Bytes{1, 0, 1}));  // 3 bytes as they are
  // A zero key size is an argument error. At 1024 bits the 256-byte modulus of handle 10 cannot be
  // brought to 128 bytes.
  EXPECT_THROW(library.ExportRsaPublicParameters(session, 10, 0), ArgumentError);
  EXPECT_THROW(library.ExportRsaPublicParameters(session, 10, 1024), Shared::Crypto::CryptographicError);

  // The first C_Sign announces 300 bytes, the second writes 255.
  const Bytes signature = library.SignRsaPkcs1(session, 10, Bytes(32, 1));
  // SignRsaPkcs1 returns the 255 bytes as written. Normalisation then adds one leading zero to
  // reach 256. An empty signature, or one longer than the key size such as 300 bytes, is rejected.
  EXPECT_EQ(signature, Bytes(255, 0x5A));
  const Bytes normalized = Pkcs11NativeLibrary::NormalizeRsaPkcs1Signature(signature, 2048);
  ASSERT_EQ(normalized.size(), 256u);
  EXPECT_EQ(normalized[0], 0);
  EXPECT_THROW(Pkcs11NativeLibrary::NormalizeRsaPkcs1Signature({}, 2048), Shared::Crypto::CryptographicError);
  EXPECT_THROW(Pkcs11NativeLibrary::NormalizeRsaPkcs1Signature(Bytes(300, 1), 2048),
               Shared::Crypto::CryptographicError);
}

// From these cases: an empty exponent yields 65537. Two-byte values and the four-byte value are
// read little-endian. Three- and five-byte values are read big-endian with leading zeros dropped.
// Eight zero bytes shrink to a single zero.
TEST(Pkcs11NativeLibraryTest, ValueConversions) {
  const struct {
    Bytes in;
    Bytes exponent;
  } exponents[] = {
      {{}, {1, 0, 1}},
      {{0x01, 0x00, 0x01, 0x00}, {1, 0, 1}},
      {{0x03, 0x00}, {3}},
      {{0, 0, 0, 0, 0, 0, 0, 0}, {0}},
      {{0x01, 0x00, 0x01}, {1, 0, 1}},
      {{0x00, 0x00, 0x01, 0x00, 0x01}, {1, 0, 1}},
  };
  for (const auto& c : exponents) EXPECT_EQ(Pkcs11NativeLibrary::FromPkcs11PublicExponent(c.in), c.exponent);
  EXPECT_EQ(Pkcs11NativeLibrary::FromPkcs11BigInteger(Bytes{0, 0, 0}), Bytes{0});
  // Leading zeros are dropped, then the value is left-padded to the requested width: {0,7} with
  // width 3 becomes {0,0,7}.
  EXPECT_EQ(Pkcs11NativeLibrary::FromPkcs11BigInteger(Bytes{0, 7}, 3), (Bytes{0, 0, 7}));
  EXPECT_EQ(Pkcs11NativeLibrary::ToPkcs11BigInteger(Bytes{}), Bytes{});
}

// tpm2-pkcs11 on swtpm: the store and token made by the preparation with the
// real tpm2_ptool, a key added by the tool, then the module's operations.
TEST(Tpm2Pkcs11Test, PreparesTheStoreAndWorksTheTokenThroughTheModule) {
  Varnel::Testing::TempDir dir;
  TestRigs::Pkcs11TestRig rig(dir / "rig");
  ASSERT_EQ(rig.StartTpm(), "");
  // The empty file gives TpmDeviceProbe an existing device path inside the test directory.
  Varnel::Testing::WriteFile(dir / "tpmrm0", "");
  TpmPkcs11Host host = TpmPkcs11Availability::SystemHost([](const Shared::Configuration::ClientConfig&) { return false; });
  host.Device = std::make_shared<TpmDeviceProbe>(std::vector<std::string>{(dir / "tpmrm0").string()});
  // A software TPM on a loaded machine creates primary keys slowly.
  host.ShortRunTimeout = Varnel::Testing::Scaled(std::chrono::seconds(60));
  host.AddTokenTimeout = Varnel::Testing::Scaled(std::chrono::seconds(60));
  const TpmPkcs11Availability availability(host);
  Shared::Configuration::ClientConfig config;
  config.KeyCustody = "tpm";
  config.TpmPkcs11Store = (dir / "store").string();
  config.TpmPkcs11Module = TestRigs::kTpm2Pkcs11Module;
  std::string error;
  ASSERT_TRUE(availability.TryPrepare(config, error)) << error;
  const auto database = dir / "store/tpm2_pkcs11.sqlite3";
  ASSERT_TRUE(std::filesystem::exists(database));
  // Reads the database inode, or zero if stat fails. Comparing inodes shows the file was kept, not
  // recreated under the same path.
  const auto inode = [&] {
    struct stat info {};
    ::stat(database.c_str(), &info);
    return info.st_ino;
  };
  const auto first_inode = inode();
  config.TpmTokenLabel = "second-token";
  ASSERT_TRUE(availability.TryPrepare(config, error)) << error;
  EXPECT_EQ(inode(), first_inode);  // the same database, one more token
  EXPECT_TRUE(availability.TryVerifyPkcs11Runtime(config, config.TpmPkcs11Store, error)) << error;

  std::string detail;
  // Unlike an imported key, a key added by the tool also has a public object, so
  // FindPublicKeyByLabel succeeds here.
  ASSERT_TRUE(availability.TryAddKeyWithPtool(config.TpmPkcs11Store, "", "tool-key", 2048, detail)) << detail;
  // No PIN is given: the default empty PIN is what LoginUser presents to the tpm2-pkcs11 token.
  Pkcs11NativeLibrary library(TestRigs::kTpm2Pkcs11Module, config.TpmPkcs11Store);
  library.Initialize();
  const Pkcs11Handle session = library.OpenSession();
  library.LoginUser(session);
  const Pkcs11Handle key = library.FindPrivateKeyByLabel(session, "tool-key");
  const Pkcs11Handle public_key = library.FindPublicKeyByLabel(session, "tool-key");
  const auto parameters = library.ExportRsaPublicParameters(session, public_key, 2048);
  const Bytes digest = Sha256("agent");
  const Bytes signature = library.SignWithMechanism(session, key, Pkcs11NativeLibrary::kCkmRsaPkcs, DigestInfo(digest));
  const Bytes ciphertext = library.RsaOaepEncrypt(session, public_key, Bytes(32, 7));
  // This token decrypts OAEP with SHA-256 itself, so the round trip stays inside the module. Only
  // the length of the plaintext is checked.
  EXPECT_EQ(library.RsaOaepDecrypt(session, key, ciphertext).size(), 32u);
  EXPECT_EQ(library.ListPrivateKeyLabels(session), std::vector<std::string>{"tool-key"});
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_EQ(parameters.Modulus.size(), 256u);
  library.CloseSession(session);
}

}  // namespace
}  // namespace Varnel::Agent::Tpm
