/*
 * Resolves agent.conf identity settings to usable values. Path settings are trimmed and replaced
 * by a built-in default when blank, and day counts fall back to their defaults unless set and
 * positive. AgentIdentityLayout builds a sealed key's file name from a label reduced to a safe
 * character set.
 */
#include "shared/configuration/agent_identity_path_resolver.h"

#include <filesystem>

#include "shared/base/ascii_text.h"

namespace Varnel::Shared::Configuration {
namespace {

// Returns the trimmed setting, so " /srv/id " becomes "/srv/id"; an empty or all-blank value gives
// `fallback`.
std::string OrDefault(const std::string& value, std::string_view fallback) {
  const std::string_view trimmed = Base::Trim(value);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

}  // namespace

std::string AgentIdentityPathResolver::ResolveIdentityPath(const ClientConfig& config) {
  return OrDefault(config.IdentityPath, kDefaultIdentityPath);
}

std::string AgentIdentityPathResolver::ResolveCertificateStoragePath(const ClientConfig& config) {
  return OrDefault(config.CertificateStoragePath, kDefaultCertificateStoragePath);
}

std::string AgentIdentityPathResolver::ResolveInstallSecretPath(const ClientConfig& config) {
  return OrDefault(config.IdentityInstallSecretPath, kDefaultInstallSecretPath);
}

int AgentIdentityPathResolver::ResolveRenewBeforeDays(const ClientConfig& config) {
  const auto& days = config.IdentityRenewBeforeDays;
  // Zero or a negative value counts as unset, so 0 gives 7.
  return days.has_value() && *days > 0 ? *days : kDefaultRenewBeforeDays;
}

int AgentIdentityPathResolver::ResolveKeyRotationDays(const ClientConfig& config) {
  const auto& days = config.IdentityKeyRotationDays;
  return days.has_value() && *days > 0 ? *days : kDefaultKeyRotationDays;
}

std::string AgentIdentityLayout::SealedKeyPath(std::string_view keys_path, std::string_view object_label) {
  // For example, keys "/k" with label "web 1" gives "/k/web_1.key.enc".
  return (std::filesystem::path(std::string(keys_path)) / (SanitizeLabel(object_label) + ".key.enc")).string();
}

std::string AgentIdentityLayout::SanitizeLabel(std::string_view label) {
  if (Base::IsBlank(label)) return "key";
  std::string out;
  out.reserve(label.size());
  for (size_t i = 0; i < label.size(); ++i) {
    // Read as unsigned so bytes of 0x80 and above compare as large values, as the UTF-8 tests
    // below need.
    const auto c = static_cast<unsigned char>(label[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '_';
      // One "_" per UTF-16 unit: skip the continuation bytes of a UTF-8
      // sequence; a character outside the basic plane takes two.
      if (c >= 0xF0) out += '_';
      // A lead byte of 0xC0 or more starts a multibyte sequence, and its 10xxxxxx continuation
      // bytes are skipped. "é" (C3 A9) gives "_", and a four-byte sequence gives "__". A stray
      // continuation byte on its own gets one "_".
      if (c >= 0xC0) {
        while (i + 1 < label.size() && (static_cast<unsigned char>(label[i + 1]) & 0xC0) == 0x80) ++i;
      }
    }
  }
  return out;
}

}  // namespace Varnel::Shared::Configuration
