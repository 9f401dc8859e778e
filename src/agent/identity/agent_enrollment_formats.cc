/*
 * Converts between the enrollment's wire forms: CSR PEM to DER, DER back to PEM, a SHA-256 node
 * fingerprint, the JSON enrollment answer and the text of an error answer. ParseCsrDer gathers the
 * base64 lines between the CSR markers and hands them to DecodeBase64. TryReadApiErrorFromBody
 * prefers a JSON member and otherwise shortens the raw body with Utf8PrefixBytes. The functions
 * share no state.
 */
#include "agent/identity/agent_enrollment_formats.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "shared/base/ascii_text.h"
#include "shared/crypto/guid_text.h"
#include "shared/base/hex_text.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Identity {
namespace {

using Shared::Base::ContainsIgnoreCase;
using Shared::Base::IsBlank;
using Shared::Base::Trim;
using Shared::Diagnostics::FormatError;
using Shared::Diagnostics::InvalidStateError;
using Shared::Diagnostics::JsonError;

// Counted in code points, not bytes; a longer body is cut and gets "..." appended.
constexpr std::size_t kMaxErrorMessageCharacters = 200;

std::vector<std::uint8_t> DecodeBase64(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    // Whitespace is removed first so the length test below counts base64 characters only.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact.push_back(c);
  }
  // EVP_DecodeBlock works on whole 4-character groups, so a 10-character body is refused here.
  if (compact.size() % 4 != 0) throw FormatError("CSR PEM is invalid.");
  std::vector<std::uint8_t> out(compact.size() / 4 * 3);
  const int length = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                                     static_cast<int>(compact.size()));
  // EVP_DecodeBlock counts "=" padding as decoded bytes; the padding count below removes them,
  // e.g. "TWE=" decodes to length 3 and one "=" trims it to 2.
  if (length < 0) throw FormatError("CSR PEM is invalid.");
  std::size_t padding = 0;
  if (!compact.empty() && compact.back() == '=') ++padding;
  if (compact.size() > 1 && compact[compact.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

// The first `limit` characters of UTF-8 text (a character is a code point;
// a truncated multi-byte sequence is never produced).
std::size_t Utf8PrefixBytes(std::string_view text, std::size_t limit, bool& longer) {
  std::size_t characters = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Stops at the limit only when more text follows, so text of exactly `limit` characters leaves
    // longer false.
    if (characters == limit) {
      longer = true;
      return i;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Step from the lead byte: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx four;
    // any other byte counts as a one-byte character.
    std::size_t step = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    i += step;
    ++characters;
  }
  longer = false;
  return text.size();
}

std::optional<std::string> NonBlankStringMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  // A missing or null member is treated like a blank one; only a non-string value is an error.
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw JsonError(std::string("The enrollment error answer's \"") + name + "\" is not a string.");
  const std::string value(Trim(it->get_ref<const std::string&>()));
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<std::uint8_t> AgentEnrollmentFormats::ParseCsrDer(std::string_view pem) {
  std::string body;
  bool collecting = false;
  bool collected = false;
  std::size_t start = 0;
  // Using `<=` lets the last line be read when the text does not end with a newline.
  while (start <= pem.size()) {
    std::size_t end = pem.find('\n', start);
    if (end == std::string_view::npos) end = pem.size();
    std::string line;
    // Carriage returns are dropped so CRLF line ends give the same lines.
    for (char c : pem.substr(start, end - start)) {
      if (c != '\r') line.push_back(c);
    }
    start = end + 1;
    if (line.empty()) continue;
    if (!collecting) {
      // Lines before the BEGIN marker are skipped whatever they hold; marker matching ignores
      // case.
      if (ContainsIgnoreCase(line, "BEGIN CERTIFICATE REQUEST")) collecting = true;
      continue;
    }
    // Without an END marker the body runs to the end of the text.
    if (ContainsIgnoreCase(line, "END CERTIFICATE REQUEST")) break;
    body += Trim(line);
    collected = true;
  }
  // No body raises InvalidStateError here, while a body that is not valid base64 raises
  // FormatError from DecodeBase64.
  if (!collected || body.empty()) throw InvalidStateError("CSR PEM is invalid.");
  return DecodeBase64(body);
}

std::string AgentEnrollmentFormats::ToPem(std::span<const std::uint8_t> der, std::string_view label) {
  // Four characters per started 3-byte group plus one for the NUL EVP_EncodeBlock writes: 32 bytes
  // need 44 + 1.
  std::string encoded(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), der.data(),
                                     static_cast<int>(der.size()));
  encoded.resize(static_cast<std::size_t>(length));
  std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
  // Wrapped at 64 characters per line; no newline follows the END line.
  for (std::size_t i = 0; i < encoded.size(); i += 64) {
    pem += encoded.substr(i, 64);
    pem += '\n';
  }
  pem += "-----END " + std::string(label) + "-----";
  return pem;
}

std::string AgentEnrollmentFormats::Sha256Hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digest_length, EVP_sha256(), nullptr) != 1) {
    throw InvalidStateError("SHA-256 is not available.");
  }
  return Shared::Base::ToLowerHex(std::span<const std::uint8_t>(digest, digest_length));
}

std::string AgentEnrollmentFormats::ComputeNodeFingerprint(const std::function<std::string()>& read_machine_id) {
  // An exception of any type from reading the machine id yields the fingerprint "unknown" instead
  // of propagating.
  try {
    const std::string machine_id = read_machine_id();
    return Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(machine_id.data()), machine_id.size()));
  } catch (...) {
    return "unknown";
  }
}

AgentEnrollResponse AgentEnrollmentFormats::ParseEnrollResponse(std::string_view body) {
  // Parsing without exceptions yields a discarded value for malformed JSON, which the object test
  // below refuses with a JsonError.
  const nlohmann::json document = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) throw JsonError("The enrollment answer is not a JSON object.");
  AgentEnrollResponse response;
  auto id = document.find("clientId");
  // A missing or non-string clientId leaves ClientId at its default without an error.
  if (id != document.end() && id->is_string()) response.ClientId = Shared::Crypto::TryParseGuid(id->get_ref<const std::string&>());
  const auto read_pem = [&document](const char* name) {
    auto it = document.find(name);
    if (it == document.end()) throw JsonError(std::string("The enrollment answer has no \"") + name + "\".");
    // A null PEM member becomes an empty string, while a missing one is an error.
    if (it->is_null()) return std::string();
    if (!it->is_string()) throw JsonError(std::string("The enrollment answer's \"") + name + "\" is not a string.");
    return it->get<std::string>();
  };
  response.ClientCertificatePem = read_pem("clientCertificatePem");
  response.CaChainPem = read_pem("caChainPem");
  return response;
}

std::optional<std::string> AgentEnrollmentFormats::TryReadApiErrorFromBody(std::string_view body) {
  if (IsBlank(body)) return std::nullopt;
  const nlohmann::json document = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // Only valid JSON is searched for members, "error" before "title"; anything else falls through
  // to the raw text.
  if (!document.is_discarded()) {
    // Valid JSON that is not an object, such as an array, is an error here rather than shown as
    // text.
    if (!document.is_object()) throw JsonError("The enrollment error answer is not a JSON object.");
    if (auto error = NonBlankStringMember(document, "error")) return error;
    if (auto title = NonBlankStringMember(document, "title")) return title;
  }
  const std::string_view trimmed = Trim(body);
  bool longer = false;
  const std::size_t bytes = Utf8PrefixBytes(trimmed, kMaxErrorMessageCharacters, longer);
  std::string message(trimmed.substr(0, bytes));
  // For example, a 250-character body gives its first 200 characters followed by "...".
  if (longer) message += "...";
  return message;
}

}  // namespace Varnel::Agent::Identity
