#include "shared/crypto/pem_file_reader.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Crypto {
namespace {

[[noreturn]] void ThrowReadError(const std::filesystem::path& path, int error_number) {
  throw Diagnostics::IoError("Could not read " + path.string() + ": " + std::strerror(error_number) + ".");
}

}  // namespace

std::string ReadPemFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowReadError(path, errno);
  std::string content;
  // Reserve the whole size up front so key text is not left behind in
  // buffers freed while growing.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0 && static_cast<size_t>(info.st_size) <= kMaxPemFileBytes) {
    content.reserve(static_cast<size_t>(info.st_size) + 1);
  }
  char buffer[8192];
  struct Cleanse {
    char* data;
    size_t size;
    ~Cleanse() { OPENSSL_cleanse(data, size); }
  } cleanse{buffer, sizeof(buffer)};
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error_number = errno;
      ::close(fd);
      OPENSSL_cleanse(content.data(), content.size());
      ThrowReadError(path, error_number);
    }
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > kMaxPemFileBytes) {
      ::close(fd);
      OPENSSL_cleanse(content.data(), content.size());
      throw Diagnostics::IoError("Could not read " + path.string() + ": the file is larger than " +
                                 std::to_string(kMaxPemFileBytes) + " bytes.");
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

bool IsBlankPath(const std::filesystem::path& path) {
  const std::string& text = path.native();
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace Varnel::Shared::Crypto
