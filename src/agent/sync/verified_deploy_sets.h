// Remembers which deployed certificate sets were last found whole (every
// file what its type says and belonging to the set's certificate), by a
// hash of their directory and of their files' stamps (device, inode, size,
// modification and change times). A set whose files still carry the same
// stamps is the same set: its files need not be read and parsed again in
// the next cycle. Any write, rename or time change moves a file's change
// time and so forgets the set.
//
// Owned by the sync cycle for the life of the process (about 16 bytes per
// certificate); used on the sync worker thread only.
#ifndef VARNEL_AGENT_SYNC_VERIFIED_DEPLOY_SETS_H_
#define VARNEL_AGENT_SYNC_VERIFIED_DEPLOY_SETS_H_

#include <cstdint>
#include <filesystem>
#include <unordered_map>

namespace Varnel::Agent::Sync {

class VerifiedDeploySets {
 public:
  static std::uint64_t KeyOf(const std::filesystem::path& directory);
  // Folds one file (its path and stamp identity, 0 when missing) into the
  // stamps of a set.
  static std::uint64_t Mix(std::uint64_t stamps, const std::filesystem::path& file, std::uint64_t identity) {
    stamps = (stamps ^ KeyOf(file)) * 1099511628211ull;
    return (stamps ^ identity) * 1099511628211ull;
  }

  bool IsVerified(std::uint64_t key, std::uint64_t stamps) const {
    auto it = sets_.find(key);
    return it != sets_.end() && it->second == stamps;
  }
  void Remember(std::uint64_t key, std::uint64_t stamps) { sets_[key] = stamps; }
  void Forget(std::uint64_t key) { sets_.erase(key); }

 private:
  std::unordered_map<std::uint64_t, std::uint64_t> sets_;
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_VERIFIED_DEPLOY_SETS_H_
