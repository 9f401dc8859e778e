// Clears the hidden temporary files that the agent's atomic writers leave
// behind when the process dies between creating one and renaming it over its
// target: ".<name>.tmp-<16 hex digits>" (TemporaryFile::CreateBeside) and
// ".<name>.enroll-<32 hex digits>" (the agent.conf enrollment patch).
//
// Only regular files directly in the directory are removed (never a link or
// a directory), only names of exactly those forms, only when `<name>` is one
// of `owned_names` (any name when it is empty: for directories the agent
// owns alone), and only files last written before `started` (a writer still
// at work, in this process or another, keeps its file). Failures to list or
// remove are not errors: the sweep is tidying, and what it leaves is
// harmless beside the real files.
//
// Stateless; any thread.
#ifndef VARNEL_SHARED_BASE_STALE_TEMPORARY_FILES_H_
#define VARNEL_SHARED_BASE_STALE_TEMPORARY_FILES_H_

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Shared::Base {

// True when `file_name` is a temporary name of the forms above; `target`
// receives `<name>`.
bool IsAgentTemporaryFileName(std::string_view file_name, std::string_view& target);

// Removes the stale temporary files of `directory`; returns the removed
// paths.
std::vector<std::filesystem::path> RemoveStaleTemporaryFiles(const std::filesystem::path& directory,
                                                             std::span<const std::string> owned_names,
                                                             std::chrono::system_clock::time_point started);

}  // namespace Varnel::Shared::Base

#endif  // VARNEL_SHARED_BASE_STALE_TEMPORARY_FILES_H_
