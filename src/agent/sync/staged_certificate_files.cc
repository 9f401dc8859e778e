#include "agent/sync/staged_certificate_files.h"

#include <algorithm>
#include <system_error>

#include "agent/sync/deploy_file_system.h"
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

void StagedCertificateFiles::Stage(std::string type, const std::filesystem::path& target, std::string_view bytes,
                                   bool holds_private_key, std::optional<std::chrono::sys_seconds> last_modified) {
  std::filesystem::path directory = target.parent_path();
  if (!directory.empty()) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
      throw Shared::Diagnostics::IoError("Could not create the directory " + directory.string() + ": " +
                                         error.message() + ".");
    }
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

std::vector<StagedCertificateFiles::CommittedFile> StagedCertificateFiles::CommitAll() {
  std::vector<CommittedFile> committed;
  std::vector<std::filesystem::path> directories;
  while (!staged_.empty()) {
    Entry entry = std::move(staged_.front());
    staged_.erase(staged_.begin());
    try {
      DeployFileSystem::RenameReplacing(entry.temporary, entry.file.path);
    } catch (...) {
      DeployFileSystem::RemoveQuietly(entry.temporary);
      throw;
    }
    std::filesystem::path directory = entry.file.path.parent_path();
    if (directory.empty()) directory = ".";
    if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
      directories.push_back(directory);
    }
    committed.push_back(std::move(entry.file));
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
