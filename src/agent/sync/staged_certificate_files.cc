#include "agent/sync/staged_certificate_files.h"

#include <algorithm>
#include <system_error>

#include "agent/sync/deploy_file_system.h"
#include "agent/sync/deployed_material_record.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Sync {

StagedCertificateFiles::~StagedCertificateFiles() { Discard(); }

std::filesystem::path StagedCertificateFiles::TemporaryPathFor(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  temporary += std::string(kTemporarySuffix);
  return temporary;
}

void StagedCertificateFiles::RemoveLeftover(const std::filesystem::path& target) noexcept {
  DeployFileSystem::RemoveQuietly(TemporaryPathFor(target));
}

void StagedCertificateFiles::RemoveLeftovers(const std::filesystem::path& directory,
                                             const std::vector<std::filesystem::path>& targets) noexcept {
  try {
    std::vector<std::string> leftovers{DeployedMaterialRecord::TemporaryPath(directory).filename().string()};
    for (const auto& target : targets) {
      if (target.parent_path() == directory) {
        leftovers.push_back(TemporaryPathFor(target).filename().string());
      } else {
        RemoveLeftover(target);
      }
    }
    DeployFileSystem::Directory opened(directory);
    for (const auto& name : opened.Names()) {
      if (std::find(leftovers.begin(), leftovers.end(), name) != leftovers.end()) opened.RemoveQuietly(name);
    }
  } catch (const std::exception&) {
    // Out of memory: the temporary file is replaced when it is staged again.
  }
}

void StagedCertificateFiles::Stage(std::string type, const std::filesystem::path& target, std::string_view bytes,
                                   bool holds_private_key, std::optional<std::chrono::sys_seconds> last_modified) {
  std::filesystem::path directory = target.parent_path();
  if (!directory.empty() && directory != created_directory_) {
    // A configured file name may put a target in a directory of its own:
    // made owner-only, as the deploy directory is.
    DeployFileSystem::CreateDeployDirectory(directory);
    created_directory_ = directory;
  }
  std::filesystem::path temporary = TemporaryPathFor(target);
  // Two artifacts the configuration names alike share one file: the later
  // one replaces the earlier, as successive writes would, instead of two
  // renames of one temporary file.
  std::erase_if(staged_, [&](const Entry& entry) { return entry.file.path == target; });
  // Registered first, so a failed write is cleaned up too.
  staged_.push_back(Entry{CommittedFile{std::move(type), target, bytes.size()}, temporary});
  DeployFileSystem::WriteNewFile(temporary, bytes, holds_private_key, last_modified);
}

std::optional<std::filesystem::path> StagedCertificateFiles::StageRecord() const {
  if (!record_directory_) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& entry : staged_) {
    if (entry.file.path.parent_path() != *record_directory_) continue;
    std::string name = entry.file.path.filename().string();
    if (DeployedMaterialRecord::IsRecordableName(name) && std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(std::move(name));
    }
  }
  if (names.empty()) return std::nullopt;
  std::optional<std::string> text = DeployedMaterialRecord::TextWith(*record_directory_, names);
  if (!text) return std::nullopt;
  std::filesystem::path temporary = DeployedMaterialRecord::TemporaryPath(*record_directory_);
  DeployFileSystem::WriteNewFile(temporary, *text, /*owner_only=*/true, std::nullopt);
  return temporary;
}

std::vector<StagedCertificateFiles::CommittedFile> StagedCertificateFiles::CommitAll() {
  std::unique_lock<std::mutex> record_lock;
  if (record_directory_) record_lock = DeployedMaterialRecord::Lock(*record_directory_);
  const std::optional<std::filesystem::path> record = StageRecord();
  std::vector<CommittedFile> committed;
  std::vector<std::filesystem::path> directories;
  while (!staged_.empty()) {
    Entry entry = std::move(staged_.front());
    staged_.erase(staged_.begin());
    try {
      DeployFileSystem::RenameReplacing(entry.temporary, entry.file.path);
    } catch (...) {
      DeployFileSystem::RemoveQuietly(entry.temporary);
      if (record) DeployFileSystem::RemoveQuietly(*record);
      Discard();
      throw;
    }
    std::filesystem::path directory = entry.file.path.parent_path();
    if (directory.empty()) directory = ".";
    if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
      directories.push_back(directory);
    }
    committed.push_back(std::move(entry.file));
  }
  if (record) {
    // Every file is in place: the record may name them now. Should this
    // fail, the cycle records them again once the certificate is through.
    try {
      DeployFileSystem::RenameReplacing(*record, *record_directory_ / DeployedMaterialRecord::kFileName);
    } catch (const std::exception&) {
      DeployFileSystem::RemoveQuietly(*record);
    }
    record_lock = {};
  }
  // Every file is in place by now: a directory that cannot be flushed must not
  // turn a finished deployment into a failure (its post hook would be lost).
  for (const auto& directory : directories) {
    try {
      DeployFileSystem::SyncDirectory(directory);
    } catch (const std::exception&) {
    }
  }
  return committed;
}

void StagedCertificateFiles::Discard() noexcept {
  for (const auto& entry : staged_) DeployFileSystem::RemoveQuietly(entry.temporary);
  staged_.clear();
}

}  // namespace Varnel::Agent::Sync
