// Replaces the changed files of one certificate together: each new file is
// first written in full to "<target>.tmp" in the target's directory (flushed,
// mode 0600 for key material, modification time already set), and only when
// every download of the certificate has succeeded are all of them renamed
// over their targets in one pass. A failed download therefore never leaves a
// new certificate beside an old key, and a killed agent never leaves a
// partial deployed file: at worst a ".tmp" file, which the next cycle
// removes before it stages anything for that certificate.
//
// One instance per certificate per cycle, owned by the sync worker thread.
// Staged files that were not committed are removed on destruction.
#ifndef VARNEL_AGENT_SYNC_STAGED_CERTIFICATE_FILES_H_
#define VARNEL_AGENT_SYNC_STAGED_CERTIFICATE_FILES_H_

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Agent::Sync {

class StagedCertificateFiles {
 public:
  static constexpr std::string_view kTemporarySuffix = ".tmp";

  // One committed file.
  struct CommittedFile {
    std::string type;
    std::filesystem::path path;
    std::size_t size = 0;
  };

  StagedCertificateFiles() = default;
  ~StagedCertificateFiles();
  StagedCertificateFiles(const StagedCertificateFiles&) = delete;
  StagedCertificateFiles& operator=(const StagedCertificateFiles&) = delete;

  // "<target>.tmp".
  static std::filesystem::path TemporaryPathFor(const std::filesystem::path& target);

  // Removes "<target>.tmp" left behind by an earlier run that was killed.
  static void RemoveLeftover(const std::filesystem::path& target) noexcept;

  // Writes `bytes` to the temporary file of `target` (creating the target's
  // directory when missing); a target staged before gets the new bytes.
  // Throws IoError; nothing is renamed yet.
  void Stage(std::string type, const std::filesystem::path& target, std::string_view bytes, bool holds_private_key,
             std::optional<std::chrono::sys_seconds> last_modified);

  bool empty() const { return staged_.empty(); }
  std::size_t size() const { return staged_.size(); }

  // Renames every staged file over its target, in staging order, then
  // flushes the directories. Returns the files in that order. A failure
  // part-way throws IoError; the remaining temporary files are removed.
  std::vector<CommittedFile> CommitAll();

  // Removes every staged temporary file.
  void Discard() noexcept;

 private:
  struct Entry {
    CommittedFile file;
    std::filesystem::path temporary;
  };
  std::vector<Entry> staged_;
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_STAGED_CERTIFICATE_FILES_H_
