// The error raised when a cryptographic operation fails: a certificate, key or
// request that does not parse, a signature that does not verify, a key that
// does not belong to its certificate.
//
// Callers that treat "cryptographic or invalid-state" failures alike (the
// identity-binding checks) catch this type. Immutable; any thread.
#ifndef VARNEL_SHARED_CRYPTO_CRYPTO_ERROR_H_
#define VARNEL_SHARED_CRYPTO_CRYPTO_ERROR_H_

#include <memory>
#include <string>
#include <string_view>

#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Crypto {

class CryptographicError : public Diagnostics::Error {
 public:
  explicit CryptographicError(std::string message, std::shared_ptr<const Diagnostics::Error> inner = nullptr)
      : Diagnostics::Error(Diagnostics::ErrorKind::kOther, std::move(message), std::move(inner)) {}
  std::shared_ptr<const Diagnostics::Error> Clone() const override {
    return std::make_shared<CryptographicError>(*this);
  }
  [[noreturn]] void Rethrow() const override { throw *this; }
};

// Takes every queued OpenSSL error of this thread and returns the reasons
// joined by "; " (empty when none was queued). Clears the queue.
std::string DrainOpenSslErrors();

// Throws CryptographicError with `sentence` followed, when OpenSSL queued any
// reason, by " (" + reasons + ")". Clears this thread's OpenSSL error queue.
[[noreturn]] void ThrowCryptographicError(std::string_view sentence);

}  // namespace Varnel::Shared::Crypto

#endif  // VARNEL_SHARED_CRYPTO_CRYPTO_ERROR_H_
