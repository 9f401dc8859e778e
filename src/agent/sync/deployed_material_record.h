// The record, kept in each deploy directory, of the files the agent put
// there: ".varnel-deployed", one file name per line. Withdrawal deletes only
// names on this list, so an operator's own files in a deploy directory (and
// a directory the agent never deployed into, such as a key store's own
// subdirectory) are never touched.
//
// Names are plain file names of the directory itself (no "/", not "." or
// "..", not the record's own name); anything else on a line is ignored when
// read and refused when added. The file is replaced atomically, mode 0600.
// A certificate's deployment stages the record with its own files and
// renames it after them (StagedCertificateFiles), so the record never names
// a file before it is in place and is made durable with the files.
// Stateless; any thread (one writer per directory at a time).
#ifndef VARNEL_AGENT_SYNC_DEPLOYED_MATERIAL_RECORD_H_
#define VARNEL_AGENT_SYNC_DEPLOYED_MATERIAL_RECORD_H_

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Agent::Sync {

class DeployedMaterialRecord {
 public:
  static constexpr std::string_view kFileName = ".varnel-deployed";

  // The recorded names in file order, or nothing when the directory has no
  // readable record.
  static std::optional<std::vector<std::string>> Read(const std::filesystem::path& directory);

  // Adds the names that are not on the record yet (keeping the earlier
  // ones); writes only when something is new. Throws IoError.
  static void Add(const std::filesystem::path& directory, const std::vector<std::string>& names);

  // The record's text with `names` added (earlier names first), or nothing
  // when every name is on it already. A name that is not recordable throws
  // ArgumentError.
  static std::optional<std::string> TextWith(const std::filesystem::path& directory,
                                             const std::vector<std::string>& names);

  // Held while the record of `directory` is read and replaced (Add takes
  // it itself), so that two writers of one directory keep each other's
  // names. One lock covers many directories; never hold two.
  static std::unique_lock<std::mutex> Lock(const std::filesystem::path& directory);

  // Where the record's next text is written before it replaces the record.
  static std::filesystem::path TemporaryPath(const std::filesystem::path& directory);

  // Whether `name` may be recorded: a plain file name of the directory.
  static bool IsRecordableName(std::string_view name) noexcept;
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_DEPLOYED_MATERIAL_RECORD_H_
