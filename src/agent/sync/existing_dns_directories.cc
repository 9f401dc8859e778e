#include "agent/sync/existing_dns_directories.h"

#include <system_error>

#include "shared/base/ascii_text.h"

namespace Varnel::Agent::Sync {

namespace fs = std::filesystem;

ExistingDnsDirectories::Listing ExistingDnsDirectories::List(const fs::path& parent) {
  Listing listing;
  std::error_code error;
  fs::directory_iterator it(parent, error);
  if (error) return listing;
  for (const auto& entry : it) {
    if (!entry.is_directory(error)) continue;
    std::string name = entry.path().filename().string();
    auto [slot, inserted] = listing.try_emplace(Shared::Base::ToLowerAscii(name), name);
    // Several spellings on disk: the smallest name, so the choice is stable.
    if (!inserted && name < slot->second) slot->second = std::move(name);
  }
  return listing;
}

std::optional<fs::path> ExistingDnsDirectories::Find(const fs::path& parent, std::string_view dns_name) {
  std::error_code error;
  fs::path exact = parent / std::string(dns_name);
  if (fs::is_directory(exact, error)) return exact;
  auto listing = listings_.find(parent);
  if (listing == listings_.end()) listing = listings_.emplace(parent, List(parent)).first;
  auto found = listing->second.find(Shared::Base::ToLowerAscii(dns_name));
  if (found == listing->second.end()) return std::nullopt;
  fs::path directory = parent / found->second;
  if (!fs::is_directory(directory, error)) return std::nullopt;
  return directory;
}

}  // namespace Varnel::Agent::Sync
