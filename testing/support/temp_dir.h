// A temporary directory that is removed with everything in it when the
// object goes out of scope. For tests only.
#ifndef VARNEL_TESTING_SUPPORT_TEMP_DIR_H_
#define VARNEL_TESTING_SUPPORT_TEMP_DIR_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace Varnel::Testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Small file helpers for tests.
void WriteFile(const std::filesystem::path& path, std::string_view content);
std::string ReadFile(const std::filesystem::path& path);
// The permission bits of `path`; throws when it cannot be read.
unsigned FileMode(const std::filesystem::path& path);

}  // namespace Varnel::Testing

#endif  // VARNEL_TESTING_SUPPORT_TEMP_DIR_H_
