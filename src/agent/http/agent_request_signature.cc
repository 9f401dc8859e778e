/*
 * Builds the parts of a signed agent request: a SHA-256 body digest, a random nonce, a UTC
 * timestamp with 100 ns precision, a canonical payload of six LF-joined fields signed with the
 * agent's RSA key, and a Base64 header carrying the same fields as compact JSON. SerializeHeader
 * copies SignatureBase64 as it stands, so Sign's result must be stored in the envelope first.
 */
#include "agent/http/agent_request_signature.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Http {
namespace {

// Lowercase digits, so digests and nonces come out as lowercase hex.
constexpr char kHex[] = "0123456789abcdef";

// Only ASCII letters change, so "post" becomes "POST" and other bytes pass through.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

// No trailing LF after the digest. Only the method is uppercased here; the header carries the
// method as given.
std::string AgentRequestSignatureEnvelope::BuildCanonicalPayload() const {
  return AgentId + "\n" + AgentRequestSignature::FormatTimestamp(TimestampUtc) + "\n" + Nonce + "\n" +
         Upper(Method) + "\n" + Path + "\n" + BodySha256;
}

// An empty body still hashes, giving the digest of zero bytes; the result is "sha256:" plus 64 hex
// digits.
std::string AgentRequestSignature::ComputeBodySha256(std::string_view body) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  std::string text = "sha256:";
  for (unsigned char b : digest) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  return text;
}

std::string AgentRequestSignature::FormatTimestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Division truncates toward zero, so times before the epoch are folded back: -1.5 s gives
  // seconds -1 and fraction -5,000,000, then seconds -2 and fraction 5,000,000, printed as
  // 23:59:58.5000000Z.
  const auto ticks = duration_cast<duration<std::int64_t, std::ratio<1, 10'000'000>>>(time.time_since_epoch());
  std::int64_t seconds = ticks.count() / 10'000'000;
  std::int64_t fraction = ticks.count() % 10'000'000;
  if (fraction < 0) {
    fraction += 10'000'000;
    --seconds;
  }
  std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%07lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(fraction));
  return buffer;
}

std::string AgentRequestSignature::NewNonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw Shared::Diagnostics::InvalidStateError("The system's random number generator failed.");
  }
  // Sets the version and variant bits of a random UUID; the loop then puts hyphens before bytes 4,
  // 6, 8 and 10 for the 8-4-4-4-12 form.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 15]);
  }
  return text;
}

std::string AgentRequestSignature::Sign(const Keys::IAgentRsaSigner& signer,
                                        const AgentRequestSignatureEnvelope& envelope) {
  const std::string payload = envelope.BuildCanonicalPayload();
  std::vector<std::uint8_t> signature = signer.SignSha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
}

std::string AgentRequestSignature::SerializeHeader(const AgentRequestSignatureEnvelope& envelope) {
  nlohmann::ordered_json json;
  json["agent_id"] = envelope.AgentId;
  json["timestamp"] = FormatTimestamp(envelope.TimestampUtc);
  json["nonce"] = envelope.Nonce;
  json["method"] = envelope.Method;
  json["path"] = envelope.Path;
  json["body_sha256"] = envelope.BodySha256;
  json["signature"] = envelope.SignatureBase64;
  // ordered_json keeps insertion order, dump(-1) writes compact text, and replace substitutes
  // invalid UTF-8 instead of throwing.
  return Base64Encode(json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string AgentRequestSignature::Base64Encode(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters for each started 3 bytes, then a NUL. For 5 bytes it
  // reserves 9 and returns 8, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace Varnel::Agent::Http
