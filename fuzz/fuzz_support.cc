/*
 * Implements the shared fuzz helpers. SplitParts splits at NUL bytes. A per-process scratch
 * directory under the system temp directory is emptied, recreated and restricted on each request.
 * A binary writer aborts when a write fails, so a failed write shows as a crash.
 */
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace Varnel::Fuzz {
namespace {

struct ScratchDirectory {
  ScratchDirectory() {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    // The process id in the name keeps fuzzers running side by side out of each other's directory.
    path = base / ("varnel-fuzz-" + std::to_string(::getpid()));
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

}  // namespace

std::vector<std::string_view> SplitParts(std::string_view text, std::size_t max_parts) {
  std::vector<std::string_view> parts;
  // The loop stops one part short, so the last part keeps the rest. For example "a\0b\0c" with 2
  // parts gives "a" and "b\0c"; a limit of 0 or 1 gives the whole text as one part.
  while (parts.size() + 1 < max_parts) {
    std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  parts.push_back(text);
  return parts;
}

const std::filesystem::path& FreshScratchDirectory() {
  // Created on the first call; its destructor at process exit removes the directory.
  static ScratchDirectory directory;
  std::filesystem::remove_all(directory.path);
  std::filesystem::create_directories(directory.path);
  // Sets the mode to owner read, write and execute only.
  std::filesystem::permissions(directory.path, std::filesystem::perms::owner_all);
  return directory.path;
}

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

}  // namespace Varnel::Fuzz
