/*
 * Reads and extends the per-directory list of deployed file names. Read splits the record into
 * lines, keeping only recordable names and dropping repeats. TextWith appends new names after the
 * recorded ones and yields text only when one was added. Add holds the directory's lock, builds
 * that text, writes it to the temporary path and renames it over the record. Lock and
 * TemporaryPath are public so that a caller staging the record with other files can follow the
 * same lock, write, rename order.
 */
#include "agent/sync/deployed_material_record.h"

#include <algorithm>
#include <functional>

#include "agent/sync/deploy_file_system.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Sync {
namespace {

// A deploy directory holds a handful of files; the bound only keeps a
// damaged record from being read without limit.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// Every directory maps to one of these 64 mutexes by hash, so unrelated directories can share one.
// That is why holding two at once is ruled out.
constexpr std::size_t kLockStripes = 64;

}  // namespace

std::unique_lock<std::mutex> DeployedMaterialRecord::Lock(const std::filesystem::path& directory) {
  // A function-local static, built once on first use and kept for the life of the process.
  static std::mutex stripes[kLockStripes];
  // The stripe index is the hash of the path's native string modulo 64.
  return std::unique_lock<std::mutex>(stripes[std::hash<std::string>{}(directory.native()) % kLockStripes]);
}

bool DeployedMaterialRecord::IsRecordableName(std::string_view name) noexcept {
  // Refusing kFileName keeps the record from ever listing itself. 255 bounds the length of a
  // single name.
  if (name.empty() || name == "." || name == ".." || name == kFileName || name.size() > 255) return false;
  // "/" would reach into another directory, and a newline would split the line format. A line
  // ending in "\r" is rejected whole, not trimmed, so CRLF records lose those lines on read.
  return std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || c == '\0' || c == '\n' || c == '\r'; });
}

std::optional<std::vector<std::string>> DeployedMaterialRecord::Read(const std::filesystem::path& directory) {
  // When TryReadFile yields nothing, the caller sees no record at all. That is distinct from an
  // empty record, which gives an empty list.
  auto text = DeployFileSystem::TryReadFile(directory / kFileName, kMaxRecordBytes);
  if (!text) return std::nullopt;
  std::vector<std::string> names;
  std::size_t start = 0;
  // For example, "a\n\nb\na" gives ["a", "b"]: the empty line fails IsRecordableName and the
  // repeated "a" is dropped. A final newline ends the loop because start then equals the size.
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    if (IsRecordableName(line) && std::find(names.begin(), names.end(), line) == names.end()) {
      names.emplace_back(line);
    }
    start = end + 1;
  }
  return names;
}

std::optional<std::string> DeployedMaterialRecord::TextWith(const std::filesystem::path& directory,
                                                            const std::vector<std::string>& names) {
  // A missing record is treated as empty, so the first Add writes every name.
  std::vector<std::string> recorded = Read(directory).value_or(std::vector<std::string>{});
  bool changed = false;
  for (const auto& name : names) {
    if (!IsRecordableName(name)) {
      // Thrown before anything is written, so one bad name leaves the record unchanged.
      throw Shared::Diagnostics::ArgumentError("The deployed file name '" + name + "' is not a plain file name.");
    }
    if (std::find(recorded.begin(), recorded.end(), name) != recorded.end()) continue;
    recorded.push_back(name);
    changed = true;
  }
  // Nothing new means no text, and Add then skips the write and rename.
  if (!changed) return std::nullopt;
  std::string text;
  // Every name, the last included, ends in a newline.
  for (const auto& name : recorded) text.append(name).push_back('\n');
  return text;
}

std::filesystem::path DeployedMaterialRecord::TemporaryPath(const std::filesystem::path& directory) {
  // The temporary file sits in the same directory, so the rename never crosses file systems.
  return directory / (std::string(kFileName) + ".tmp");
}

void DeployedMaterialRecord::Add(const std::filesystem::path& directory, const std::vector<std::string>& names) {
  // The lock is taken before the read, so a concurrent Add in this process cannot drop names
  // between the read and the replace.
  std::unique_lock<std::mutex> lock = Lock(directory);
  std::optional<std::string> text = TextWith(directory, names);
  if (!text) return;
  std::filesystem::path temporary = TemporaryPath(directory);
  // owner_only gives the record its 0600 mode before it becomes visible under its real name.
  DeployFileSystem::WriteNewFile(temporary, *text, /*owner_only=*/true, std::nullopt);
  // The rename replaces the record in one step, so a reader sees either the old text or the new,
  // never a partial file.
  DeployFileSystem::RenameReplacing(temporary, directory / kFileName);
}

}  // namespace Varnel::Agent::Sync
