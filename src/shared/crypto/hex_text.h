// Bytes as hexadecimal text, two digits per byte (digests, thumbprints,
// fingerprints). Pure functions; any thread.
#ifndef VARNEL_SHARED_CRYPTO_HEX_TEXT_H_
#define VARNEL_SHARED_CRYPTO_HEX_TEXT_H_

#include <cstdint>
#include <span>
#include <string>

namespace Varnel::Shared::Crypto {

// "00ff..." style.
std::string ToLowerHex(std::span<const std::uint8_t> bytes);
// "00FF..." style.
std::string ToUpperHex(std::span<const std::uint8_t> bytes);

}  // namespace Varnel::Shared::Crypto

#endif  // VARNEL_SHARED_CRYPTO_HEX_TEXT_H_
