// Small helpers shared by the fuzz targets: the input as text, a scratch
// directory for targets whose entry points read files, and the rule for
// which exceptions count as a clean refusal.
//
// Each fuzz target runs in one thread; the scratch directory belongs to the
// process and is removed at exit.
#ifndef VARNEL_FUZZ_FUZZ_SUPPORT_H_
#define VARNEL_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/diagnostics/errors.h"

namespace Varnel::Fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> AsBytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }

// Splits `text` at NUL bytes into at most `max_parts` parts (the last part
// keeps any further NULs).
std::vector<std::string_view> SplitParts(std::string_view text, std::size_t max_parts);

// A directory of this process, emptied on each call.
const std::filesystem::path& FreshScratchDirectory();

// Writes `bytes` to `path` (creating parent directories).
void WriteFile(const std::filesystem::path& path, std::string_view bytes);

// Runs `body`; the project's own errors (a clean refusal, which must carry an
// operator sentence) are swallowed, anything else escapes and is reported as a
// crash.
template <typename Body>
void RefusalsAllowed(Body&& body) {
  try {
    body();
  } catch (const Shared::Diagnostics::Error& error) {
    if (error.Message().empty()) __builtin_trap();
  }
}

}  // namespace Varnel::Fuzz

#endif  // VARNEL_FUZZ_FUZZ_SUPPORT_H_
