// Reads the two values of the os-release file that the provision claim
// sends: ID and VERSION_CODENAME, each unquoted.
//
// Lines are trimmed; "ID=" and "VERSION_CODENAME=" are matched exactly and
// case-sensitively at the start of a line (so ID_LIKE and VERSION_ID are not
// taken) and a later line overwrites an earlier one. A missing or unreadable
// file gives two empty values; at most the first 64 KiB are read.
//
// Stateless; any thread.
#ifndef VARNEL_AGENT_PROVISIONING_CLOUD_HOST_OS_RELEASE_H_
#define VARNEL_AGENT_PROVISIONING_CLOUD_HOST_OS_RELEASE_H_

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace Varnel::Agent::Provisioning {

struct CloudHostOsRelease {
  static constexpr std::string_view kDefaultPath = "/etc/os-release";
  static constexpr std::size_t kMaxBytes = 64 * 1024;

  std::string Id;
  std::string VersionCodename;

  static CloudHostOsRelease Read(const std::filesystem::path& path);

  // Trimmed; a result of two or more characters that starts and ends with a
  // double quote loses those two. Single quotes stay.
  static std::string Unquote(std::string_view text);
};

}  // namespace Varnel::Agent::Provisioning

#endif  // VARNEL_AGENT_PROVISIONING_CLOUD_HOST_OS_RELEASE_H_
