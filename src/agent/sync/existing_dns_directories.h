// The deploy directories already present below their parent directories,
// found by DNS name in any letter case. Each parent is listed once, on the
// first name that is not there in its own spelling, so resolving the
// directories of N certificates costs one listing per parent rather than one
// per certificate.
//
// A sync cycle owns one and clears it when the cycle starts; a directory
// created during the cycle is found by its exact spelling, and one that was
// removed after the listing is not handed out. Not thread-safe.
#ifndef VARNEL_AGENT_SYNC_EXISTING_DNS_DIRECTORIES_H_
#define VARNEL_AGENT_SYNC_EXISTING_DNS_DIRECTORIES_H_

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Varnel::Agent::Sync {

class ExistingDnsDirectories {
 public:
  // The directory of `parent` named `dns_name` in any letter case (the exact
  // spelling first; among other spellings the smallest name), or nothing.
  std::optional<std::filesystem::path> Find(const std::filesystem::path& parent, std::string_view dns_name);

  // Forgets every listing.
  void Clear() { listings_.clear(); }

 private:
  // Per parent: the lower-cased name of each directory to its smallest
  // spelling on disk.
  using Listing = std::map<std::string, std::string, std::less<>>;
  static Listing List(const std::filesystem::path& parent);

  std::map<std::filesystem::path, Listing> listings_;
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_EXISTING_DNS_DIRECTORIES_H_
