/*
 * Reads a file into a string or byte vector without exceeding a caller-given bound. ReadInto opens
 * and stats the file and sizes a buffer from the reported size, or from a 4096-byte first chunk
 * when none is reported. It doubles the buffer as needed and refuses once more than max_bytes
 * bytes arrive. A buffer replaced by a larger one or abandoned on failure is zeroed first.
 * ReadOrThrow turns the status into IoError messages, and TryReadFileBounded turns any failure
 * into nothing.
 */
#include "shared/base/bounded_file_reader.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Base {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFirstChunk = 4096;

enum class ReadStatus { kOk, kOpenFailed, kNotRegular, kReadFailed, kTooLarge };

// Closes the descriptor on whichever path ReadInto returns by.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

template <typename Buffer>
void Wipe(Buffer& buffer) noexcept {
  if (!buffer.empty()) ::explicit_bzero(buffer.data(), buffer.size());
}

// Grows `buffer` to `size` elements through a fresh allocation, zeroing the
// old one, so no copy of the content stays behind in freed memory.
template <typename Buffer>
void GrowTo(Buffer& buffer, std::size_t used, std::size_t size) {
  Buffer bigger(size, typename Buffer::value_type{});
  std::copy_n(buffer.begin(), used, bigger.begin());
  Wipe(buffer);
  buffer.swap(bigger);
}

template <typename Buffer>
ReadStatus ReadInto(const fs::path& path, std::size_t max_bytes, bool regular_only, Buffer& out, int& error_number) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) {
    error_number = errno;
    return ReadStatus::kOpenFailed;
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) {
    error_number = errno;
    return ReadStatus::kReadFailed;
  }
  const bool regular = S_ISREG(info.st_mode);
  if (regular_only && !regular) return ReadStatus::kNotRegular;
  std::size_t expected = kFirstChunk;
  if (regular) {
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    if (size > max_bytes) return ReadStatus::kTooLarge;
    // Kernel files (/proc) report no size: they are read in chunks.
    if (size != 0) expected = static_cast<std::size_t>(size);
  }
  // One element more than expected, so the end of the file is seen without
  // a second allocation.
  Buffer buffer(std::min(expected, max_bytes) + 1, typename Buffer::value_type{});
  std::size_t used = 0;
  for (;;) {
    // The buffer is full: more than max_bytes elements means the file is too large, otherwise the
    // buffer grows. For example, a bound of 4096 on a 4097-byte file gives a 4097-element buffer;
    // once it is full, 4097 exceeds 4096 and the read stops.
    if (used == buffer.size()) {
      if (used > max_bytes) {
        Wipe(buffer);
        return ReadStatus::kTooLarge;
      }
      // Doubling is capped at max_bytes + 1, one element past the bound, so an endless stream is
      // caught at the next full buffer.
      GrowTo(buffer, used, std::min(buffer.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(file.fd, buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_number = errno;
      Wipe(buffer);
      return ReadStatus::kReadFailed;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > max_bytes) {
    Wipe(buffer);
    return ReadStatus::kTooLarge;
  }
  // Shrinks to the bytes read, and the swap hands the buffer to the caller without copying it.
  buffer.resize(used);
  out.swap(buffer);
  return ReadStatus::kOk;
}

template <typename Buffer>
Buffer ReadOrThrow(const fs::path& path, std::size_t max_bytes) {
  Buffer content;
  int error_number = 0;
  // Passing false lets the throwing forms also read devices and other non-regular files, limited
  // only by max_bytes.
  switch (ReadInto(path, max_bytes, false, content, error_number)) {
    case ReadStatus::kOk:
      return content;
    case ReadStatus::kTooLarge:
      throw Diagnostics::IoError("Could not read " + path.string() + ": the file is larger than " +
                                 std::to_string(max_bytes) + " bytes.");
    case ReadStatus::kNotRegular:
    case ReadStatus::kOpenFailed:
    case ReadStatus::kReadFailed:
      break;
  }
  throw Diagnostics::IoError("Could not read " + path.string() + ": " + std::strerror(error_number) + ".");
}

}  // namespace

std::string ReadFileBounded(const fs::path& path, std::size_t max_bytes) {
  return ReadOrThrow<std::string>(path, max_bytes);
}

std::vector<std::uint8_t> ReadFileBytesBounded(const fs::path& path, std::size_t max_bytes) {
  return ReadOrThrow<std::vector<std::uint8_t>>(path, max_bytes);
}

std::optional<std::string> TryReadFileBounded(const fs::path& path, std::size_t max_bytes) {
  std::string content;
  int error_number = 0;
  // Passing true makes a device, a directory or any other non-regular file give nothing, like a
  // missing file.
  if (ReadInto(path, max_bytes, true, content, error_number) != ReadStatus::kOk) return std::nullopt;
  return content;
}

}  // namespace Varnel::Shared::Base
