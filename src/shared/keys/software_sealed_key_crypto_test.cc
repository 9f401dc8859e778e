#include "shared/keys/software_sealed_key_crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <map>

#include "shared/crypto/crypto_error.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/base64.h"
#include "shared/keys/machine_identity.h"
#include "shared/keys/pem_bytes.h"
#include "testing/freed_memory/freed_memory_watch.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Shared::Keys {
namespace {

using Crypto::CryptographicError;
using Diagnostics::ArgumentError;
using Diagnostics::FormatError;
using Diagnostics::InvalidStateError;
using Testing::TempDir;
using Testing::WriteFile;

std::vector<std::uint8_t> Hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> ToVector(const SecretBytes& bytes) { return {bytes.span().begin(), bytes.span().end()}; }

TEST(SoftwareSealedKeyCryptoTest, HkdfMatchesRfc5869TestCase1) {
  const SecretBytes okm = SoftwareSealedKeyCrypto::HkdfSha256(Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                                                              Hex("000102030405060708090a0b0c"),
                                                              Hex("f0f1f2f3f4f5f6f7f8f9"), 32);
  EXPECT_EQ(ToVector(okm), Hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"));
}

// Produced by an independent implementation (Python "cryptography": HKDF and
// AESGCM) for machine id "0123456789abcdef0123456789abcdef", install secret
// bytes 0x00..0x1f and nonce 0x10..0x1b.
constexpr std::string_view kKnownWrappingKey = "f520cf1f8f5513426143c4403ea60029fffc5ad250f542a89a0068db6688b1c6";
constexpr std::string_view kKnownBlob =
    "101112131415161718191a1b51ef4c044503cac8717486aa56aa0bd684b7d87a0559d859dd2b261212c380eb0689ed0d9e3ad156696e4e"
    "8c780557";

SecretBytes KnownWrappingKey() {
  std::vector<std::uint8_t> secret(32);
  for (int i = 0; i < 32; ++i) secret[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  // Surrounding white space and a final newline are not part of the id.
  return SoftwareSealedKeyCrypto::DeriveWrappingKey(" 0123456789abcdef0123456789abcdef\n", secret);
}

TEST(SoftwareSealedKeyCryptoTest, UnsealsABlobSealedByAnIndependentImplementation) {
  const SecretBytes key = KnownWrappingKey();
  EXPECT_EQ(ToVector(key), Hex(kKnownWrappingKey));
  const SecretBytes plaintext = SoftwareSealedKeyCrypto::Unseal(Hex(kKnownBlob), key.span());
  EXPECT_EQ(ToVector(plaintext), Bytes("varnel sealed blob known answer"));
}

TEST(SoftwareSealedKeyCryptoTest, EveryAlteredBitAndAWrongKeyFailTheTagCheck) {
  const SecretBytes key = KnownWrappingKey();
  const std::vector<std::uint8_t> blob = Hex(kKnownBlob);
  for (std::size_t byte = 0; byte < blob.size(); ++byte) {
    std::vector<std::uint8_t> altered = blob;
    altered[byte] ^= static_cast<std::uint8_t>(1u << (byte % 8));
    EXPECT_THROW(SoftwareSealedKeyCrypto::Unseal(altered, key.span()), CryptographicError) << byte;
  }
  std::vector<std::uint8_t> secret(32, 7);
  const SecretBytes other = SoftwareSealedKeyCrypto::DeriveWrappingKey("0123456789abcdef0123456789abcdef", secret);
  EXPECT_THROW(SoftwareSealedKeyCrypto::Unseal(blob, other.span()), CryptographicError);
}

TEST(SoftwareSealedKeyCryptoTest, SealUsesAFreshNonceAndRoundTrips) {
  const SecretBytes key = KnownWrappingKey();
  const std::vector<std::uint8_t> plaintext = Bytes("private key bytes");
  const auto a = SoftwareSealedKeyCrypto::Seal(plaintext, key.span());
  const auto b = SoftwareSealedKeyCrypto::Seal(plaintext, key.span());
  EXPECT_EQ(a.size(), plaintext.size() + 28);
  EXPECT_NE(a, b);
  EXPECT_EQ(ToVector(SoftwareSealedKeyCrypto::Unseal(a, key.span())), plaintext);
  EXPECT_EQ(ToVector(SoftwareSealedKeyCrypto::Unseal(b, key.span())), plaintext);

  const auto empty = SoftwareSealedKeyCrypto::Seal({}, key.span());
  ASSERT_EQ(empty.size(), 28u);
  EXPECT_TRUE(SoftwareSealedKeyCrypto::Unseal(empty, key.span()).empty());
  try {
    SoftwareSealedKeyCrypto::Unseal(std::vector<std::uint8_t>(27), key.span());
    ADD_FAILURE();
  } catch (const CryptographicError& e) {
    EXPECT_EQ(e.Message(), "sealed blob is too short.");
  }
}

TEST(SoftwareSealedKeyCryptoTest, ArgumentChecks) {
  for (std::size_t size : {31u, 33u}) {
    const std::vector<std::uint8_t> key(size);
    for (auto call : {+[](std::span<const std::uint8_t> k) { SoftwareSealedKeyCrypto::Seal({}, k); },
                      +[](std::span<const std::uint8_t> k) { SoftwareSealedKeyCrypto::Unseal(std::vector<std::uint8_t>(40), k); }}) {
      try {
        call(key);
        ADD_FAILURE();
      } catch (const ArgumentError& e) {
        EXPECT_EQ(e.Message(), "wrapping key must be 32 bytes.");
      }
    }
  }
  const std::vector<std::uint8_t> secret(32, 1);
  EXPECT_THROW(SoftwareSealedKeyCrypto::DeriveWrappingKey(" \n", secret), ArgumentError);
  EXPECT_THROW(SoftwareSealedKeyCrypto::DeriveWrappingKey("id", {}), ArgumentError);
}

TEST(SoftwareSealedKeyCryptoTest, FingerprintIsLowerCaseSha256OfTheDer) {
  EXPECT_EQ(SoftwareSealedKeyCrypto::ComputePublicKeyFingerprintSha256(Bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class MachineIdentityTest : public ::testing::Test {
 protected:
  MachineIdentity Identity() {
    return MachineIdentity((dir_ / "machine-id").string(), [this](std::string_view name) -> std::optional<std::string> {
      auto it = environment_.find(std::string(name));
      if (it == environment_.end()) return std::nullopt;
      return it->second;
    });
  }
  TempDir dir_;
  std::map<std::string, std::string> environment_;
};

TEST_F(MachineIdentityTest, MachineIdComesFromTheFileThenTheVariable) {
  try {
    Identity().ReadMachineId();
    ADD_FAILURE();
  } catch (const InvalidStateError& e) {
    EXPECT_EQ(e.Message(), "Could not read machine id from /etc/machine-id. Set VARNEL_AGENT_MACHINE_ID for tests.");
  }
  environment_["VARNEL_AGENT_MACHINE_ID"] = "  from-env \n";
  WriteFile(dir_ / "machine-id", " \n");
  EXPECT_EQ(Identity().ReadMachineId(), "from-env");
  WriteFile(dir_ / "machine-id", "abc123\n");
  EXPECT_EQ(Identity().ReadMachineId(), "abc123");
}

TEST_F(MachineIdentityTest, InstallSecretSources) {
  const std::string path = (dir_ / "agent-identity.secret").string();
  try {
    Identity().ReadInstallSecret(path);
    ADD_FAILURE();
  } catch (const InvalidStateError& e) {
    EXPECT_EQ(e.Message(), "Install secret not found at " + path + ".");
  }
  EXPECT_FALSE(Identity().IsInstallSecretAvailable(path));

  const std::string short_secret(31, 'x');
  WriteFile(path, short_secret);
  EXPECT_TRUE(Identity().IsInstallSecretAvailable(path));
  try {
    Identity().ReadInstallSecret(path);
    ADD_FAILURE();
  } catch (const InvalidStateError& e) {
    EXPECT_EQ(e.Message(), "Install secret must be at least 32 bytes.");
  }
  // The same 31 bytes through the variable are accepted, and it wins over the file.
  environment_["VARNEL_AGENT_IDENTITY_SECRET"] = " " + Base64::Encode(Bytes(short_secret)) + " ";
  EXPECT_EQ(ToVector(Identity().ReadInstallSecret(path)), Bytes(short_secret));

  WriteFile(path, std::string(32, 'f') + "\n");
  environment_.erase("VARNEL_AGENT_IDENTITY_SECRET");
  EXPECT_EQ(ToVector(Identity().ReadInstallSecret(path)), Bytes(std::string(32, 'f') + "\n"));

  environment_["VARNEL_AGENT_IDENTITY_SECRET"] = "not*base64";
  EXPECT_THROW(Identity().ReadInstallSecret(path), FormatError);
  EXPECT_THROW(Identity().ReadInstallSecret(" "), ArgumentError);
}

// The secret passes through the lookup's and the file reader's buffers:
// none of them goes back to the heap still holding it.
TEST_F(MachineIdentityTest, NoFreedBlockStillHoldsTheInstallSecret) {
  if (!Testing::FreedMemoryWatch::Available()) GTEST_SKIP() << "a sanitizer runtime owns operator delete";
  const std::string path = (dir_ / "agent-identity.secret").string();
  const std::string secret = "install-secret-7d1f0c9a4be2-install-secret-7d1f0c9a4be2";
  const std::string encoded = Base64::Encode(Bytes(secret));
  struct Case {
    const char* name;
    bool from_variable;
    std::string marker;
  } cases[] = {{"variable", true, encoded}, {"file", false, secret}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    environment_.clear();
    if (c.from_variable) environment_["VARNEL_AGENT_IDENTITY_SECRET"] = encoded;
    WriteFile(path, secret);
    const MachineIdentity identity = Identity();
    bool available = false;
    std::size_t size = 0;
    int freed_with_secret = 0;
    {
      Testing::FreedMemoryWatch watch(c.marker);
      available = identity.IsInstallSecretAvailable(path);
      size = identity.ReadInstallSecret(path).size();
      freed_with_secret = watch.FreedBlocksWithMarker();
    }
    EXPECT_TRUE(available);
    EXPECT_EQ(size, secret.size());
    EXPECT_EQ(freed_with_secret, 0);
  }
}

TEST(Base64Test, RoundTripsAndRejectsMalformedText) {
  for (std::string_view text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    const std::string encoded = Base64::Encode(Bytes(text));
    auto decoded = Base64::Decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(ToVector(*decoded), Bytes(text));
  }
  EXPECT_EQ(Base64::Encode(Bytes("foobar")), "Zm9vYmFy");
  EXPECT_TRUE(Base64::Decode("Zm9v\r\nYmFy"));
  for (std::string_view bad : {"Zm9", "Zg=", "Z===", "Zg==Zg==", "Zm9v!", "Zg=a"}) {
    EXPECT_FALSE(Base64::Decode(bad)) << bad;
  }
}

// A fresh key as PEM in the given form: "pkcs8", "pkcs1" (RSA) or "sec1" (EC).
std::string KeyPem(const char* algorithm, const char* form, std::vector<std::uint8_t>* pkcs8_der) {
  EVP_PKEY* key = std::string(algorithm) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                                                  : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  if (std::string(form) == "pkcs8") {
    PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    // The traditional forms: "RSA PRIVATE KEY" / "EC PRIVATE KEY".
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  const int der_length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  pkcs8_der->assign(der, der + der_length);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(key);
  return pem;
}

TEST(PemBytesTest, FromPkcs8PrivateKeyToleratesLineEndingsAndIndentation) {
  std::vector<std::uint8_t> der;
  const std::string pem = KeyPem("EC", "pkcs8", &der);
  std::string messy;
  for (char c : pem) {
    if (c == '\n') {
      messy += "\r\n   ";
    } else {
      messy.push_back(c);
    }
  }
  EXPECT_EQ(ToVector(PemBytes::FromPkcs8PrivateKey(pem)), der);
  EXPECT_EQ(ToVector(PemBytes::FromPkcs8PrivateKey(messy)), der);
  try {
    PemBytes::FromPkcs8PrivateKey("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    ADD_FAILURE();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.Message(), "PEM must contain a PRIVATE KEY block.");
  }
  EXPECT_THROW(PemBytes::FromPkcs8PrivateKey("  "), ArgumentError);
}

TEST(PemBytesTest, ToPkcs8DerConvertsTraditionalForms) {
  for (const char* algorithm : {"RSA", "EC"}) {
    for (const char* form : {"pkcs8", "traditional"}) {
      std::vector<std::uint8_t> der;
      const std::string pem = KeyPem(algorithm, form, &der);
      if (std::string(form) == "traditional") {
        ASSERT_NE(pem.find(std::string(algorithm) == "RSA" ? "BEGIN RSA PRIVATE KEY" : "BEGIN EC PRIVATE KEY"),
                  std::string::npos);
      }
      // Another block in front (a certificate bundle) does not matter.
      const std::string bundle = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + pem;
      EXPECT_EQ(ToVector(PemBytes::ToPkcs8Der(bundle)), der) << algorithm << " " << form;
    }
  }
  EXPECT_THROW(PemBytes::ToPkcs8Der("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
               CryptographicError);
  EXPECT_THROW(PemBytes::ToPkcs8Der("no key here"), ArgumentError);
}

}  // namespace
}  // namespace Varnel::Shared::Keys
