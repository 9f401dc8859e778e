// The record, kept in each deploy directory, of the files the agent put
// there: ".varnel-deployed", one file name per line. Withdrawal deletes only
// names on this list, so an operator's own files in a deploy directory (and
// a directory the agent never deployed into, such as a key store's own
// subdirectory) are never touched.
//
// Names are plain file names of the directory itself (no "/", not "." or
// "..", not the record's own name); anything else on a line is ignored when
// read and refused when added. The file is replaced atomically, mode 0600.
// Stateless; used on the sync worker thread.
#ifndef VARNEL_AGENT_SYNC_DEPLOYED_MATERIAL_RECORD_H_
#define VARNEL_AGENT_SYNC_DEPLOYED_MATERIAL_RECORD_H_

#include <filesystem>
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

  // Whether `name` may be recorded: a plain file name of the directory.
  static bool IsRecordableName(std::string_view name) noexcept;
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_DEPLOYED_MATERIAL_RECORD_H_
