// Bytes as hexadecimal text, two digits per byte (digests, thumbprints,
// fingerprints), and percent-encoding. Pure functions; any thread.
#ifndef VARNEL_SHARED_BASE_HEX_TEXT_H_
#define VARNEL_SHARED_BASE_HEX_TEXT_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Varnel::Shared::Base {

// "00ff..." style.
std::string ToLowerHex(std::span<const std::uint8_t> bytes);
// "00FF..." style.
std::string ToUpperHex(std::span<const std::uint8_t> bytes);

// `text` with every byte outside the unreserved set of RFC 3986
// (A-Z a-z 0-9 - . _ ~) written as "%XX", upper-case hex.
std::string PercentEncode(std::string_view text);

}  // namespace Varnel::Shared::Base

#endif  // VARNEL_SHARED_BASE_HEX_TEXT_H_
