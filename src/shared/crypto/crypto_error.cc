/*
 * Turns the calling thread's queued OpenSSL errors into text and raises CryptographicError
 * carrying them, so a failure message ends with OpenSSL's own reasons, if it queued any.
 */
#include "shared/crypto/crypto_error.h"

#include <openssl/err.h>

namespace Varnel::Shared::Crypto {

std::string DrainOpenSslErrors() {
  std::string reasons;
  unsigned long code = 0;
  while ((code = ERR_get_error()) != 0) {
    char buffer[256];
    // Each reason is cut to fit the 256-byte buffer; reasons are joined in the order OpenSSL
    // queued them.
    ERR_error_string_n(code, buffer, sizeof(buffer));
    if (!reasons.empty()) reasons += "; ";
    reasons += buffer;
  }
  return reasons;
}

void ThrowCryptographicError(std::string_view sentence) {
  std::string message(sentence);
  const std::string reasons = DrainOpenSslErrors();
  if (!reasons.empty()) message += " (" + reasons + ")";
  throw CryptographicError(std::move(message));
}

}  // namespace Varnel::Shared::Crypto
