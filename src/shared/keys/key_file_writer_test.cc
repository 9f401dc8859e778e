#include "shared/keys/key_file_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shared/diagnostics/errors.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Shared::Keys {
namespace {

namespace fs = std::filesystem;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;
using Varnel::Testing::FileMode;

std::size_t Entries(const fs::path& directory) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(directory), fs::directory_iterator{}));
}

TEST(KeyFileWriterTest, CreatesPrivateFilesAndDirectoriesAndReplacesAtomically) {
  TempDir dir;
  const fs::path path = dir / "a" / "b" / "key.enc";
  KeyFileWriter::WriteAtomically(path, std::string_view("first"));
  EXPECT_EQ(ReadFile(path), "first");
  EXPECT_EQ(FileMode(path), 0600u);
  EXPECT_EQ(FileMode(dir / "a"), 0700u);
  EXPECT_EQ(FileMode(dir / "a" / "b"), 0700u);

  // A world-readable file of the same name is replaced by a private one.
  ::chmod(path.c_str(), 0644);
  KeyFileWriter::WriteAtomically(path, std::string_view("second"));
  EXPECT_EQ(ReadFile(path), "second");
  EXPECT_EQ(FileMode(path), 0600u);
  EXPECT_EQ(Entries(dir / "a" / "b"), 1u);
}

TEST(KeyFileWriterTest, AFailedWriteLeavesNoTemporaryFileBehind) {
  TempDir dir;
  // The target is a non-empty directory, so the final rename fails.
  WriteFile(dir / "target" / "inside", "x");
  EXPECT_THROW(KeyFileWriter::WriteAtomically(dir / "target", std::string_view("key")), Diagnostics::IoError);
  EXPECT_EQ(Entries(dir.Path()), 1u);
  EXPECT_EQ(ReadFile(dir / "target" / "inside"), "x");
  // A file where a directory should be.
  WriteFile(dir / "file", "x");
  EXPECT_THROW(KeyFileWriter::WriteAtomically(dir / "file" / "key", std::string_view("key")), Diagnostics::IoError);
}

}  // namespace
}  // namespace Varnel::Shared::Keys
