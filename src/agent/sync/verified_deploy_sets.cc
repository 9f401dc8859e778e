#include "agent/sync/verified_deploy_sets.h"

#include <string_view>

namespace Varnel::Agent::Sync {

std::uint64_t VerifiedDeploySets::KeyOf(const std::filesystem::path& directory) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (char c : std::string_view(directory.native())) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace Varnel::Agent::Sync
