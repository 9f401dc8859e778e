/*
 * Parses an os-release file into the ID and VERSION_CODENAME values that the provision claim
 * sends. Read takes at most kMaxBytes, splits the text on CR or LF, trims each line and passes the
 * text after a matched prefix to Unquote.
 */
#include "agent/provisioning/cloud_host_os_release.h"

#include <fstream>

#include "shared/configuration/case_insensitive.h"

namespace Varnel::Agent::Provisioning {
namespace {

using Shared::Configuration::TrimBlanks;

constexpr std::string_view kIdPrefix = "ID=";
constexpr std::string_view kCodenamePrefix = "VERSION_CODENAME=";

}  // namespace

CloudHostOsRelease CloudHostOsRelease::Read(const std::filesystem::path& path) {
  CloudHostOsRelease release;
  std::ifstream file(path, std::ios::binary);
  if (!file) return release;
  // The whole kMaxBytes buffer is read in one call and then cut to what gcount reports, so a short
  // file leaves no trailing NULs and anything past 64 KiB is not read.
  std::string text(kMaxBytes, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));

  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = TrimBlanks(std::string_view(text).substr(start, end - start));
    if (line.size() > 2 && line.starts_with(kIdPrefix)) {
      release.Id = Unquote(line.substr(kIdPrefix.size()));
    } else if (line.starts_with(kCodenamePrefix)) {
      release.VersionCodename = Unquote(line.substr(kCodenamePrefix.size()));
    }
    // end + 1 skips the single CR or LF found; with CRLF the empty stretch before the LF becomes a
    // line that trims to nothing and matches no prefix.
    start = end + 1;
  }
  return release;
}

std::string CloudHostOsRelease::Unquote(std::string_view text) {
  std::string_view trimmed = TrimBlanks(text);
  if (trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"') {
    trimmed = trimmed.substr(1, trimmed.size() - 2);
  }
  return std::string(trimmed);
}

}  // namespace Varnel::Agent::Provisioning
