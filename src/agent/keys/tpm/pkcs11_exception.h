// A failed PKCS#11 call: the operation word ("initialize", "open_session",
// "login", "sign", ...) is also the message, and the return value is the
// module's CK_RV. TpmPkcs11Availability::DescribePkcs11Failure turns it into
// an operator sentence before it reaches a log. Immutable; any thread.
#ifndef VARNEL_AGENT_KEYS_TPM_PKCS11_EXCEPTION_H_
#define VARNEL_AGENT_KEYS_TPM_PKCS11_EXCEPTION_H_

#include <cstdint>
#include <memory>
#include <string>

#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Tpm {

class Pkcs11Exception : public Shared::Diagnostics::Pkcs11Error {
 public:
  Pkcs11Exception(std::string operation, std::uint32_t return_code)
      : Shared::Diagnostics::Pkcs11Error(operation, return_code, operation) {}

  std::uint32_t ReturnCode() const noexcept { return static_cast<std::uint32_t>(ReturnValue()); }

  std::shared_ptr<const Shared::Diagnostics::Error> Clone() const override {
    return std::make_shared<Pkcs11Exception>(*this);
  }
  [[noreturn]] void Rethrow() const override { throw *this; }
};

// Return values the agent tests.
inline constexpr std::uint32_t kCkrGeneralError = 0x5;
inline constexpr std::uint32_t kCkrAttributeSensitive = 0x11;
inline constexpr std::uint32_t kCkrObjectHandleInvalid = 0x82;
inline constexpr std::uint32_t kCkrTokenNotPresent = 0xE0;
inline constexpr std::uint32_t kCkrSessionClosed = 0xB0;
inline constexpr std::uint32_t kCkrSessionHandleInvalid = 0xB3;
inline constexpr std::uint32_t kCkrUserNotLoggedIn = 0x101;
inline constexpr std::uint32_t kCkrCryptokiNotInitialized = 0x190;

// Whether a failure means the session or object handle died under its user
// (another component finalised or re-initialised the module): reopening the
// session and looking the key up again can succeed.
inline bool IsStaleHandle(std::uint32_t return_code) noexcept {
  return return_code == kCkrObjectHandleInvalid || return_code == kCkrSessionClosed ||
         return_code == kCkrSessionHandleInvalid || return_code == kCkrUserNotLoggedIn ||
         return_code == kCkrCryptokiNotInitialized;
}

}  // namespace Varnel::Agent::Tpm

#endif  // VARNEL_AGENT_KEYS_TPM_PKCS11_EXCEPTION_H_
