/*
 * Exercises SharedPkcs11Module against the fake PKCS#11 module, and checks that
 * TpmPkcs11AccessGate serialises callers and lets them nest. Each fixture test owns its own slot,
 * so no state crosses tests through Process(). Setting VARNEL_FAKE_PKCS11_FAIL_INITIALIZE forces
 * initialisation to fail, because the fake reads it on every C_Initialize. The fixture destructor
 * unsets it, so an assertion that ends a test early cannot break later tests.
 */
#include "agent/keys/tpm/shared_pkcs11_module.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "agent/keys/tpm/pkcs11_exception.h"
#include "agent/keys/tpm/tpm_pkcs11_access_gate.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Tpm {
namespace {

using Shared::Configuration::ClientConfig;

// The fake module under the software-sealed custody, which needs no token
// store preparation.
class SharedPkcs11ModuleTest : public ::testing::Test {
 protected:
  SharedPkcs11ModuleTest() {
    TpmPkcs11Host host;
    host.UseMockModule = [](const ClientConfig&) { return false; };
    slot_ = std::make_unique<SharedPkcs11Module>(std::make_shared<TpmPkcs11Availability>(host));
    config_.KeyCustody = "software_sealed";
    config_.TpmPkcs11Module = VARNEL_FAKE_PKCS11_MODULE;
    // Store paths live in the per-test temporary directory; tests switch between store-a and
    // store-b to force a reload.
    config_.TpmPkcs11Store = (dir_ / "store-a").string();
  }
  ~SharedPkcs11ModuleTest() override { ::unsetenv("VARNEL_FAKE_PKCS11_FAIL_INITIALIZE"); }

  Varnel::Testing::TempDir dir_;
  ClientConfig config_;
  std::unique_ptr<SharedPkcs11Module> slot_;
};

TEST_F(SharedPkcs11ModuleTest, KeepsOneModulePerStorePath) {
  // Pointer equality shows the cached library comes back while the path is unchanged. A new path
  // yields a new instance and a new recorded path, and that instance is usable.
  const auto first = slot_->GetSharedNativeLibrary(config_);
  EXPECT_EQ(slot_->GetSharedNativeLibrary(config_), first);
  EXPECT_EQ(slot_->SharedNativeStorePath(), config_.TpmPkcs11Store);
  config_.TpmPkcs11Store = (dir_ / "store-b").string();
  const auto second = slot_->GetSharedNativeLibrary(config_);
  EXPECT_NE(second, first);
  EXPECT_EQ(slot_->SharedNativeStorePath(), config_.TpmPkcs11Store);
  EXPECT_NO_THROW(second->OpenSession());
}

TEST_F(SharedPkcs11ModuleTest, AFailedReinitialisationEmptiesTheSlot) {
  const auto loaded = slot_->GetSharedNativeLibrary(config_);
  ::setenv("VARNEL_FAKE_PKCS11_FAIL_INITIALIZE", "1", 1);
  try {
    // With a library loaded and initialisation forced to fail, the quiesce must rethrow the
    // PKCS#11 error; 0x5 is CKR_GENERAL_ERROR, the code the fake returns.
    slot_->QuiesceSharedPkcs11AfterExclusiveUse(config_, false);
    FAIL() << "the quiesce hid a failed C_Initialize";
  } catch (const Pkcs11Exception& error) {
    EXPECT_EQ(error.Operation(), "initialize");
    EXPECT_EQ(error.ReturnCode(), 0x5u);
  }
  // The failure cleared the slot, so the next call tries a fresh load; that load fails again while
  // the variable is set and leaves the slot empty.
  EXPECT_FALSE(slot_->SharedNativeStorePath().has_value());
  EXPECT_THROW(slot_->GetSharedNativeLibrary(config_), Pkcs11Exception);
  EXPECT_FALSE(slot_->SharedNativeStorePath().has_value());

  ::unsetenv("VARNEL_FAKE_PKCS11_FAIL_INITIALIZE");
  // With the variable gone the reload succeeds and yields a new instance rather than the discarded
  // one.
  const auto fresh = slot_->GetSharedNativeLibrary(config_);
  EXPECT_NE(fresh, loaded);
  EXPECT_NO_THROW(fresh->OpenSession());
}

TEST_F(SharedPkcs11ModuleTest, QuiesceReinitialisesOnlyALoadedNativeModule) {
  slot_->QuiesceSharedPkcs11AfterExclusiveUse(config_, false);  // nothing loaded: nothing to do
  EXPECT_FALSE(slot_->SharedNativeStorePath().has_value());
  const auto loaded = slot_->GetSharedNativeLibrary(config_);
  ::setenv("VARNEL_FAKE_PKCS11_FAIL_INITIALIZE", "1", 1);
  slot_->QuiesceSharedPkcs11AfterExclusiveUse(config_, true);  // the mock: the module is left alone
  ::unsetenv("VARNEL_FAKE_PKCS11_FAIL_INITIALIZE");
  // A successful quiesce keeps the same instance in the slot, and that instance can still open
  // sessions.
  slot_->QuiesceSharedPkcs11AfterExclusiveUse(config_, false);
  EXPECT_EQ(slot_->GetSharedNativeLibrary(config_), loaded);
  EXPECT_NO_THROW(loaded->OpenSession());
}

TEST_F(SharedPkcs11ModuleTest, TheMockIsOneTokenForTheProcess) {
  // Repeated calls and SharedMock hand out one mock, and using it loads no native module.
  const auto mock = slot_->CreatePkcs11Library(config_, true);
  EXPECT_EQ(slot_->CreatePkcs11Library(config_, true), mock);
  EXPECT_EQ(mock, slot_->SharedMock());
  EXPECT_FALSE(slot_->SharedNativeStorePath().has_value());
}

TEST_F(SharedPkcs11ModuleTest, PreparationAndModuleFailuresKeepTheSlot) {
  const auto loaded = slot_->GetSharedNativeLibrary(config_);
  ClientConfig other = config_;
  other.TpmPkcs11Store = (dir_ / "store-b").string();
  other.TpmPkcs11Module = (dir_ / "missing.so").string();
  try {
    // Loading for a different store with a nonexistent module file fails before the old library is
    // released.
    slot_->GetSharedNativeLibrary(other);
    FAIL() << "a missing module loaded";
  } catch (const Shared::Diagnostics::InvalidStateError& error) {
    EXPECT_TRUE(error.Message().starts_with("TPM PKCS#11 module not found at " + other.TpmPkcs11Module + ". "))
        << error.Message();
  }
  other.TpmPkcs11Module = config_.TpmPkcs11Module;
  other.KeyCustody = "tpm";  // no TPM device: preparation fails
  try {
    slot_->GetSharedNativeLibrary(other);
    FAIL() << "an unprepared store loaded";
  } catch (const Shared::Diagnostics::InvalidStateError& error) {
    // A non-blank preparation error is passed through unchanged.
    EXPECT_EQ(error.Message(), kTpmDeviceAccessDeniedSentence);
  }
  // Neither failure touched the slot: the original path and the same instance remain.
  EXPECT_EQ(slot_->SharedNativeStorePath(), config_.TpmPkcs11Store);
  EXPECT_EQ(slot_->GetSharedNativeLibrary(config_), loaded);
}

// Many threads signing through the in-memory token: never two inside the
// gate at once, and a thread holding it may take it again.
TEST(TpmPkcs11AccessGateTest, SerialisesSignersAndNests) {
  // The mock token's 1024-bit key gives 128-byte signatures, so four threads of 25 rounds must
  // count exactly 100.
  MockPkcs11Library token;
  token.Initialize();
  const auto pair = token.GenerateRsaKeyPair(token.OpenSession(), "k", 1024);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> signatures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        TpmPkcs11AccessGate::Run([&] {
          const int now = ++inside;
          // most keeps the highest number of threads seen inside the gate at once, so a final
          // value of 1 means each entry ran alone.
          most = std::max(most.load(), now);
          const std::array<std::uint8_t, 32> hash{};
          // A store operation whose signer takes the gate again.
          const auto signature = TpmPkcs11AccessGate::Run([&] { return token.SignRsaPkcs1(1, pair.PrivateKey, hash); });
          if (signature.size() == 128) ++signatures;
          --inside;
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(signatures.load(), 100);
  // Run hands back the callable's return value and lets its exceptions propagate.
  EXPECT_EQ(TpmPkcs11AccessGate::Run([] { return 7; }), 7);
  EXPECT_THROW(TpmPkcs11AccessGate::Run([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(TpmPkcs11AccessGate::Run([] { return 8; }), 8);  // released after the failure
}

}  // namespace
}  // namespace Varnel::Agent::Tpm
