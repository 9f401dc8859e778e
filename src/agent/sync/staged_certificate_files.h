// Replaces the changed files of one certificate together: each new file is
// first written in full to "<target>.tmp" in the target's directory (flushed,
// mode 0600 for key material, modification time already set), and only when
// every download of the certificate has succeeded are all of them renamed
// over their targets in one pass. A failed download therefore never leaves a
// new certificate beside an old key, and a killed agent never leaves a
// partial deployed file: at worst a ".tmp" file, which the next cycle
// removes before it stages anything for that certificate.
//
// With RecordIn(), the names of the files committed into the certificate's
// directory go on its deployed-material record in the same pass: the
// record's next text is written and flushed before anything is renamed, and
// replaces the record after the last file is in place and before the
// directory is flushed once. The record thus never names a file that is not
// deployed, and is durable together with the files.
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

  // The same for every target of `directory` and for its record, with one
  // listing of the directory: only leftovers found are unlinked.
  static void RemoveLeftovers(const std::filesystem::path& directory,
                              const std::vector<std::filesystem::path>& targets) noexcept;

  // Adds the files committed into `directory` to its deployed-material
  // record (DeployedMaterialRecord) as part of CommitAll.
  void RecordIn(std::filesystem::path directory) { record_directory_ = std::move(directory); }

  // Writes `bytes` to the temporary file of `target` (creating the target's
  // directory when missing); a target staged before gets the new bytes.
  // Throws IoError; nothing is renamed yet.
  void Stage(std::string type, const std::filesystem::path& target, std::string_view bytes, bool holds_private_key,
             std::optional<std::chrono::sys_seconds> last_modified);

  bool empty() const { return staged_.empty(); }
  std::size_t size() const { return staged_.size(); }

  // Renames every staged file over its target, in staging order, then
  // flushes the directories. Returns the files in that order. A failure
  // part-way throws IoError; the remaining temporary files are removed (and
  // the record is left as it was). A record that cannot be written throws
  // before anything is renamed.
  std::vector<CommittedFile> CommitAll();

  // Removes every staged temporary file.
  void Discard() noexcept;

 private:
  struct Entry {
    CommittedFile file;
    std::filesystem::path temporary;
  };
  // Writes the record's next text beside it; its temporary path, or nothing
  // when the record already names every file.
  std::optional<std::filesystem::path> StageRecord() const;

  std::vector<Entry> staged_;
  std::optional<std::filesystem::path> record_directory_;
  std::filesystem::path created_directory_;  // the last one Stage made sure of
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_STAGED_CERTIFICATE_FILES_H_
