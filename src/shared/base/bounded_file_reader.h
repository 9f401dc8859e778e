// Reading a whole file with an upper bound on its size, so a file that is
// larger than its format allows (or a device node named by mistake) cannot
// make the agent allocate without limit. The content is read straight into
// the returned buffer, grown without leaving copies behind, and a buffer
// abandoned on failure is zeroed: key files may be read this way.
//
// Stateless free functions; any thread.
#ifndef VARNEL_SHARED_BASE_BOUNDED_FILE_READER_H_
#define VARNEL_SHARED_BASE_BOUNDED_FILE_READER_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Varnel::Shared::Base {

// The file's bytes. Throws IoError: "Could not read <path>: <reason>." when
// it cannot be opened or read, "Could not read <path>: the file is larger
// than <max_bytes> bytes." when it holds more.
std::string ReadFileBounded(const std::filesystem::path& path, std::size_t max_bytes);
std::vector<std::uint8_t> ReadFileBytesBounded(const std::filesystem::path& path, std::size_t max_bytes);

// The bytes of a regular file of at most `max_bytes`; nothing when the file
// is missing, not a regular file, unreadable or larger.
std::optional<std::string> TryReadFileBounded(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace Varnel::Shared::Base

#endif  // VARNEL_SHARED_BASE_BOUNDED_FILE_READER_H_
