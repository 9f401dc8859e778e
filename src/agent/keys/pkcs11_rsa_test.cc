/*
 * Tests Pkcs11Rsa and the RsaPkcs1Sha256 encoders. They check the byte layout of the DigestInfo
 * and of the padded block, that each signing mechanism on a SoftHSM module gives signatures
 * OpenSSL accepts, that a module whose signatures fail verification makes signing throw, and that
 * the in-memory token signs the digest. Every verification goes through the SPKI the signer
 * exports rather than through the signer's own key object.
 */
#include "agent/keys/pkcs11_rsa.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "agent/keys/tpm/mock_pkcs11_library.h"
#include "agent/keys/tpm/pkcs11_native_library.h"
#include "agent/keys/tpm/rsa_pkcs1_sha256.h"
#include "agent/keys/tpm/testing/pkcs11_test_rig.h"
#include "shared/crypto/crypto_error.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Keys {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reference SHA-256 used to build the expected digest; its return value is not checked.
Bytes Sha256(std::span<const std::uint8_t> data) {
  Bytes digest(32);
  EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return digest;
}

// Verifies with the public key the signer exports (SubjectPublicKeyInfo).
bool Verifies(const Pkcs11Rsa& signer, const Bytes& digest, const Bytes& signature) {
  // Round-trips the exported SubjectPublicKeyInfo through d2i_PUBKEY, so a wrong export shows up
  // as a failed verification.
  const Bytes spki = signer.PublicKeySpkiDer();
  const unsigned char* der = spki.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &der, static_cast<long>(spki.size())),
                                                          EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                     EVP_PKEY_CTX_free);
  return key && EVP_PKEY_verify_init(context.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

// For a 32-byte digest the DigestInfo is 51 bytes. It starts with the DER SEQUENCE tag 0x30, and
// byte 18 is 0x20, the 32-byte length of the digest's OCTET STRING. A 256-byte block is laid out
// as 00 01, then 0xFF padding through byte 203, a 00 separator at byte 204, and the DigestInfo in
// bytes 205 to 255 (256 - 51 = 205). A 20-byte digest is refused, and a 61-byte block is refused
// while a 62-byte block (51 + 11) is accepted.
TEST(RsaPkcs1Sha256Test, EncodesDigestInfoAndBlock) {
  const Bytes digest(32, 0x11);
  const Bytes info = Tpm::RsaPkcs1Sha256::EncodeDigestInfo(digest);
  ASSERT_EQ(info.size(), 51u);
  EXPECT_EQ(info[0], 0x30);
  EXPECT_EQ(info[18], 0x20);
  const Bytes block = Tpm::RsaPkcs1Sha256::EncodeDigestInfoBlock(digest, 256);
  ASSERT_EQ(block.size(), 256u);
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0x01);
  EXPECT_EQ(block[203], 0xFF);
  EXPECT_EQ(block[204], 0x00);
  EXPECT_TRUE(std::equal(info.begin(), info.end(), block.begin() + 205));
  EXPECT_THROW(Tpm::RsaPkcs1Sha256::EncodeDigestInfo(Bytes(20)), Shared::Crypto::CryptographicError);
  EXPECT_THROW(Tpm::RsaPkcs1Sha256::EncodeDigestInfoBlock(digest, 61), Shared::Crypto::CryptographicError);
  EXPECT_NO_THROW(Tpm::RsaPkcs1Sha256::EncodeDigestInfoBlock(digest, 62));
}

// Every mechanism on a real module gives a signature OpenSSL verifies.
TEST(Pkcs11RsaTest, EachMechanismVerifiesOnSoftHsm) {
  Varnel::Testing::TempDir dir;
  Tpm::TestRigs::Pkcs11TestRig rig(dir / "rig");
  // An empty string is the expected result; the test stops on anything else.
  ASSERT_EQ(rig.StartSoftHsm("signer"), "");
  auto library = std::make_shared<Tpm::Pkcs11NativeLibrary>(Tpm::TestRigs::kSoftHsmModule, (dir / "store").string(),
                                                            Tpm::TestRigs::kSoftHsmUserPin);
  library->Initialize();
  const auto session = library->OpenSession();
  library->LoginUser(session);
  // A fresh 2048-bit key is made in OpenSSL and imported as PEM, so the token holds a key pair
  // with both handles.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* pem = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &pem);
  const auto pair = library->ImportRsaPrivateKeyPem(session, "k", std::string_view(pem, static_cast<std::size_t>(length)));
  // The constructor reads the public parameters from the imported handles. The 2048 must match the
  // generated key, which is why every signature below is expected to be 256 bytes.
  Pkcs11Rsa signer(library, session, pair.PrivateKey, pair.PublicKey, 2048);

  const Bytes data = {'h', 'e', 'l', 'l', 'o'};
  const Bytes digest = Sha256(data);
  // Each mechanism is tried alone with both the message and the digest supplied, and a failure
  // reports the mechanism's enumerator value.
  for (const auto mechanism : {Pkcs11Rsa::Mechanism::kSha256RsaPkcs, Pkcs11Rsa::Mechanism::kRsaPkcsDigestInfo,
                               Pkcs11Rsa::Mechanism::kRsaX509Block}) {
    const Bytes signature = signer.TrySignWith(mechanism, data, digest);
    ASSERT_EQ(signature.size(), 256u) << static_cast<int>(mechanism);
    EXPECT_TRUE(Verifies(signer, digest, signature)) << static_cast<int>(mechanism);
  }
  EXPECT_TRUE(Verifies(signer, digest, signer.SignSha256(data)));
  EXPECT_TRUE(Verifies(signer, digest, signer.SignSha256Digest(digest)));
  // The digest-length check throws before any token call is made.
  EXPECT_THROW(signer.SignSha256Digest(Bytes(20)), Shared::Diagnostics::ArgumentError);
  library->CloseSession(session);
}

// A module whose signatures do not verify never has one handed out.
TEST(Pkcs11RsaTest, ASignatureThatDoesNotVerifyIsRefused) {
  // Uses a test module whose signatures fail verification, so signing must throw instead of
  // returning any of them.
  auto library = std::make_shared<Tpm::Pkcs11NativeLibrary>(VARNEL_FAKE_PKCS11_MODULE, "/var/lib/varnel-test/store");
  library->Initialize();
  const auto session = library->OpenSession();
  // Construction has to succeed here, so the module exports usable public parameters for these
  // handles; only signing is expected to fail.
  Pkcs11Rsa signer(library, session, 10, 10, 2048);
  // Both paths end in CryptographicError, because SignSha256 falls back to SignSha256Digest after
  // its first mechanism gives nothing.
  EXPECT_THROW(signer.SignSha256Digest(Bytes(32, 3)), Shared::Crypto::CryptographicError);
  EXPECT_THROW(signer.SignSha256(Bytes{1, 2, 3}), Shared::Crypto::CryptographicError);
}

TEST(Pkcs11RsaTest, InMemoryTokenSignsTheDigest) {
  auto token = std::make_shared<Tpm::MockPkcs11Library>();
  token->Initialize();
  const auto pair = token->GenerateRsaKeyPair(token->OpenSession(), "k", 2048);
  Pkcs11Rsa signer(token, 1, pair.PrivateKey, pair.PublicKey, 2048);
  const Bytes data = {'x'};
  // On the in-memory token, SignSha256 hashes the data and hands the digest to the token's
  // SignRsaPkcs1, and the result still verifies as an ordinary PKCS#1 v1.5 SHA-256 signature.
  EXPECT_TRUE(Verifies(signer, Sha256(data), signer.SignSha256(data)));
  // The error the token raises for these handles is neither a CryptographicError nor a
  // Pkcs11Exception, so the constructor does not swallow it and it reaches the caller.
  EXPECT_THROW(Pkcs11Rsa(token, 1, 999, 998, 2048), Shared::Diagnostics::InvalidStateError);
}

}  // namespace
}  // namespace Varnel::Agent::Keys
