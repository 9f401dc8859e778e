/*
 * Checks MockPkcs11Library against the numbers its header gives. The tests cover handle numbering,
 * the 5000-byte memory accounting and its cap, duplicate-label lookup and listing, and the
 * messages for uninitialised use and unknown handles. They also cover the one-shot dek-wrap switch
 * and a sign, verify and OAEP round trip checked with plain OpenSSL. Most tests share a fixture
 * that initialises the token and opens a session before each test, and all keys are 1024 bits.
 */
#include "agent/keys/tpm/mock_pkcs11_library.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <functional>

#include "agent/keys/tpm/pkcs11_exception.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Tpm {
namespace {

using Shared::Diagnostics::InvalidStateError;
using Shared::Diagnostics::NotSupportedError;

class MockPkcs11LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token_.Initialize();
    session_ = token_.OpenSession();
  }
  Pkcs11KeyPair Generate(std::string_view label) { return token_.GenerateRsaKeyPair(session_, label, 1024); }
  // Dereferences the optional directly; the in-memory token always fills FreeBytes.
  std::uint64_t FreeBytes() { return *token_.GetTokenPrivateMemory().FreeBytes; }

  MockPkcs11Library token_;
  Pkcs11Handle session_ = 0;
};

TEST_F(MockPkcs11LibraryTest, HandlesStartAtTwoAndComeInPairs) {
  const auto first = Generate("a");
  const auto second = Generate("b");
  // The counter starts at 1 and is pre-incremented, so handles begin at 2, with the private handle
  // first in each pair.
  EXPECT_EQ(first.PrivateKey, 2u);
  EXPECT_EQ(first.PublicKey, 3u);
  EXPECT_EQ(second.PrivateKey, 4u);
  EXPECT_EQ(second.PublicKey, 5u);
  EXPECT_EQ(token_.FindPrivateKeyByLabel(session_, "b"), 4u);
  EXPECT_EQ(token_.FindPublicKeyByLabel(session_, "b"), 5u);
}

TEST_F(MockPkcs11LibraryTest, SixteenPairsFillTheTokenAndDestroyingFreesRoom) {
  EXPECT_EQ(token_.GetTokenPrivateMemory().TotalBytes, 100000u);
  // Sixteen pairs at 5000 bytes each use up the 80000 free bytes exactly.
  for (int i = 0; i < 16; ++i) Generate("k" + std::to_string(i));
  EXPECT_EQ(FreeBytes(), 0u);
  try {
    Generate("k16");
    FAIL() << "a seventeenth pair fit";
  } catch (const NotSupportedError& error) {
    EXPECT_EQ(error.Message(), "TPM storage is full.");
  }
  // Destroying one pair removes two entries and refunds 2 * 5000, so free memory goes from 0 to
  // 10000 and 15 private objects remain.
  token_.TryDestroyPrivateKeyByLabel(session_, "k3");
  EXPECT_EQ(FreeBytes(), 10000u);
  EXPECT_EQ(token_.CountPrivateKeyObjects(session_), 15u);
}

TEST_F(MockPkcs11LibraryTest, DestroyingALabelRemovesEveryEntryAndFreeNeverExceedsTotal) {
  Generate("twice");
  Generate("twice");
  Generate("other");
  token_.TryDestroyPrivateKeyByLabel(session_, "twice");
  // A label with no entries is no failure and changes nothing.
  token_.TryDestroyPrivateKeyByLabel(session_, "missing");
  EXPECT_EQ(token_.CountPrivateKeyObjects(session_), 1u);
  EXPECT_THROW(token_.FindPrivateKeyByLabel(session_, "twice"), InvalidStateError);
  EXPECT_THROW(token_.FindPublicKeyByLabel(session_, "twice"), InvalidStateError);
  EXPECT_EQ(FreeBytes(), 85000u);  // 80000 - 3 * 5000 + 4 * 5000
  token_.TryDestroyPrivateKeyByLabel(session_, "other");
  // Destroying "other" removes two more entries: 85000 + 10000.
  EXPECT_EQ(FreeBytes(), 95000u);
  // Each round costs 5000 and refunds 10000. For x, free memory goes 95000, 90000, 100000; for y,
  // it goes 95000, then the refund is capped at 100000.
  for (const char* label : {"x", "y"}) {
    Generate(label);
    token_.TryDestroyPrivateKeyByLabel(session_, label);
  }
  EXPECT_EQ(FreeBytes(), 100000u);  // never above the total
}

TEST_F(MockPkcs11LibraryTest, DuplicateLabelsFindTheLowestHandleAndListOnce) {
  const auto b_first = Generate("b");
  Generate("a");
  Generate("b");
  // The first "b" holds handle 2, lower than the later pair's 6, so the earlier pair is found.
  EXPECT_EQ(token_.FindPrivateKeyByLabel(session_, "b"), b_first.PrivateKey);
  EXPECT_EQ(token_.FindPublicKeyByLabel(session_, "b"), b_first.PublicKey);
  // Labels come back sorted and once each, while the count still sees three private entries.
  EXPECT_EQ(token_.ListPrivateKeyLabels(session_), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(token_.CountPrivateKeyObjects(session_), 3u);
}

// This token is never initialised, so OpenSession must fail. The later calls pass session 1, which
// the mock ignores.
TEST(MockPkcs11LibraryStateTest, SessionsNeedInitializeAndUnknownHandlesFail) {
  MockPkcs11Library token;
  try {
    token.OpenSession();
    FAIL() << "a session opened before Initialize";
  } catch (const InvalidStateError& error) {
    EXPECT_EQ(error.Message(), "PKCS#11 library is not initialized.");
  }
  // An all-zero 32-byte buffer serves as input; handle 99 was never issued, so each call fails
  // before any cryptography runs.
  const std::array<std::uint8_t, 32> hash{};
  const struct {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { token.SignRsaPkcs1(1, 99, hash); }, "PKCS#11 private key handle not found."},
      {[&] { token.ExportRsaPublicParameters(1, 99, 2048); }, "PKCS#11 key handle not found."},
      {[&] { token.RsaOaepEncrypt(1, 99, hash); }, "PKCS#11 public key handle not found."},
      {[&] { token.RsaOaepDecrypt(1, 99, hash); }, "PKCS#11 private key handle not found."},
      {[&] { token.FindPrivateKeyByLabel(1, "x"); }, "PKCS#11 private key 'x' was not found in the token."},
      {[&] { token.FindPublicKeyByLabel(1, "x"); }, "PKCS#11 public key 'x' was not found in the token."},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const InvalidStateError& error) {
      EXPECT_EQ(error.Message(), c.message);
    }
  }
}

TEST_F(MockPkcs11LibraryTest, TheSwitchFailsTheFirstDekWrapLookupOnly) {
  const auto pair = Generate("varnel-dek-wrap");
  // The switch is set after generating, so only the lookups below can meet it.
  token_.ThrowPkcs11NotFoundForDekWrapOnFirstLookup = true;
  try {
    token_.FindPublicKeyByLabel(session_, "varnel-dek-wrap");
    FAIL() << "the first lookup succeeded";
  } catch (const Pkcs11Exception& error) {
    EXPECT_EQ(error.Operation(), "find_objects");
    EXPECT_EQ(error.ReturnCode(), 0x82u);
  }
  // The second lookup finds the key although the switch is still on.
  EXPECT_EQ(token_.FindPublicKeyByLabel(session_, "varnel-dek-wrap"), pair.PublicKey);
}

TEST_F(MockPkcs11LibraryTest, SignsVerifiablyAndRoundTripsOaepAndHandsOutOnlyPrivateBacking) {
  const auto pair = Generate("k");
  std::array<std::uint8_t, 32> hash{};
  hash.fill(0x5a);
  // The 32-byte array is signed as a ready SHA-256 hash.
  const auto signature = token_.SignRsaPkcs1(session_, pair.PrivateKey, hash);
  const auto backing = token_.TryGetBackingRsa(pair.PrivateKey);
  ASSERT_TRUE(backing.has_value());
  EXPECT_FALSE(token_.TryGetBackingRsa(pair.PublicKey).has_value());
  // The backing PKCS#8 DER is decoded with OpenSSL alone, so the signature is verified outside the
  // token.
  const unsigned char* der = backing->data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_AutoPrivateKey(nullptr, &der, static_cast<long>(backing->size())), EVP_PKEY_free);
  ASSERT_TRUE(key);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> verify(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_verify_init(verify.get()), 1);
  EVP_PKEY_CTX_set_rsa_padding(verify.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(verify.get(), EVP_sha256());
  EXPECT_EQ(EVP_PKEY_verify(verify.get(), signature.data(), signature.size(), hash.data(), hash.size()), 1);

  const std::vector<std::uint8_t> secret = {1, 2, 3, 4};
  const auto ciphertext = token_.RsaOaepEncrypt(session_, pair.PublicKey, secret);
  const auto plaintext = token_.RsaOaepDecrypt(session_, pair.PrivateKey, ciphertext);
  EXPECT_EQ(std::vector<std::uint8_t>(plaintext.span().begin(), plaintext.span().end()), secret);
  // Decrypting with the public handle is refused, even though both entries share one key.
  EXPECT_THROW(token_.RsaOaepDecrypt(session_, pair.PublicKey, ciphertext), InvalidStateError);
  const auto parameters = token_.ExportRsaPublicParameters(session_, pair.PublicKey, 0);
  // A 1024-bit key gives a 128-byte modulus, and 65537 is the bytes 1, 0, 1.
  EXPECT_EQ(parameters.Modulus.size(), 128u);
  EXPECT_EQ(parameters.Exponent, (std::vector<std::uint8_t>{1, 0, 1}));
}

}  // namespace
}  // namespace Varnel::Agent::Tpm
