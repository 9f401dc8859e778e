/*
 * Exercises TpmSealingService against MockPkcs11Library, which serves as a token shared across
 * services. The tests cover creating the wrap pair once and finding it again, round trips,
 * rejecting wrong-sized keys, and treating an invalid-handle answer on first lookup as a missing
 * pair.
 */
#include "agent/keys/tpm/tpm_sealing_service.h"

#include <gtest/gtest.h>

#include "agent/keys/tpm/mock_pkcs11_library.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Tpm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a DEK of `size` bytes, all set to `fill`; the defaults give a valid 32-byte key.
Bytes Dek(std::uint8_t fill = 7, std::size_t size = 32) { return Bytes(size, fill); }

TEST(TpmSealingServiceTest, WrapKeyIsCreatedOnceAndSealsAcrossServices) {
  auto token = std::make_shared<MockPkcs11Library>();
  Shared::Configuration::ClientConfig config;
  Bytes sealed;
  {
    // A null availability is enough here, because the mock is not the native module and creation
    // takes the direct key-generation path.
    TpmSealingService first(config, token, nullptr);
    sealed = first.SealDek(Dek());
    // A 2048-bit RSA modulus gives 2048 / 8 = 256 bytes of OAEP ciphertext.
    EXPECT_EQ(sealed.size(), 256u);
  }
  TpmSealingService second(config, token, nullptr);
  const Pkcs11Handle session = token->OpenSession();
  // After two services, the token still holds exactly one private key under the wrap label: the
  // second service found the pair instead of adding another.
  EXPECT_EQ(token->ListPrivateKeyLabels(session), std::vector<std::string>{"varnel-dek-wrap"});
  EXPECT_EQ(token->CountPrivateKeyObjects(session), 1u);
  const auto unsealed = second.UnsealDek(sealed);
  EXPECT_EQ(Bytes(unsealed.span().begin(), unsealed.span().end()), Dek());
  EXPECT_NE(second.SealDek(Dek()), sealed);  // OAEP is randomised
}

TEST(TpmSealingServiceTest, DataKeysOfAnotherLengthAreRefused) {
  auto token = std::make_shared<MockPkcs11Library>();
  TpmSealingService service({}, token, nullptr);
  // 0, 31 and 33 bracket the only accepted length of 32.
  for (std::size_t size : {0u, 31u, 33u}) {
    try {
      service.SealDek(Dek(1, size));
      ADD_FAILURE() << size;
    } catch (const Shared::Diagnostics::ArgumentError& error) {
      EXPECT_EQ(error.Message(), "DEK must be 32 bytes.");
    }
  }
  // 256 bytes of one repeated value is not a valid ciphertext for this pair, so unsealing is
  // expected to fail with some library error.
  EXPECT_THROW(service.UnsealDek(Bytes(256, 1)), Shared::Diagnostics::Error);
  // A null library is rejected before any token work.
  EXPECT_THROW(TpmSealingService({}, nullptr, nullptr), Shared::Diagnostics::ArgumentError);
}

// A lookup that answers "invalid handle" counts as no pair: one is made.
TEST(TpmSealingServiceTest, InvalidHandleOnTheFirstLookupCreatesAPair) {
  auto token = std::make_shared<MockPkcs11Library>();
  // Makes the mock's first lookup of the wrap label fail with a PKCS#11 not-found code, which
  // drives the constructor into creation.
  token->ThrowPkcs11NotFoundForDekWrapOnFirstLookup = true;
  TpmSealingService service({}, token, nullptr);
  const auto unsealed = service.UnsealDek(service.SealDek(Dek(9)));
  EXPECT_EQ(Bytes(unsealed.span().begin(), unsealed.span().end()), Dek(9));
}

}  // namespace
}  // namespace Varnel::Agent::Tpm
