/*
 * Tests atomic writing on real files in a temporary directory. The target gets a new inode with
 * the requested mode, and a symbolic link at the target is replaced rather than followed. The mode
 * policy holds under a restrictive umask, and temporary files vanish unless committed or kept.
 */
#include "shared/base/atomic_file_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "shared/diagnostics/errors.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Shared::Base {
namespace {

namespace fs = std::filesystem;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

// Uses lstat, not stat, so a symbolic link is described itself rather than the file it points to.
struct stat Lstat(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

std::size_t Entries(const fs::path& directory) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(directory), fs::directory_iterator{}));
}

// Sets the process umask for one scope and restores the previous mask, which umask returns, on
// exit.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AtomicFileWriterTest, ReplacesContentModeAndLinksWholeAndLeavesNothingElse) {
  TempDir dir;
  const fs::path path = dir / "file";
  WriteFile(path, std::string(10000, 'o'));
  ::chmod(path.c_str(), 0644);
  const ino_t old_inode = Lstat(path).st_ino;
  WriteFileAtomically(path, std::string_view("new"), 0600);
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(Lstat(path).st_mode & 07777, 0600u);
  EXPECT_NE(Lstat(path).st_ino, old_inode);  // a new file, not the old one rewritten

  // A link at the name is replaced, its target left alone.
  const fs::path victim = dir / "victim";
  WriteFile(victim, "keep");
  fs::remove(path);
  fs::create_symlink(victim, path);
  const std::uint8_t bytes[] = {1, 2, 3};
  WriteFileAtomically(path, bytes, 0640);
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_TRUE(S_ISREG(Lstat(path).st_mode));
  EXPECT_EQ(ReadFile(path), std::string("\x01\x02\x03"));
  // Only victim and the new regular file remain, so no temporary file was left in the directory.
  EXPECT_EQ(Entries(dir.Path()), 2u);
}

TEST(AtomicFileWriterTest, ModesFollowThePolicyWhateverTheUmask) {
  TempDir dir;
  // With umask 077, kExact still yields 0644 through fchmod, while kUmaskApplies turns 0666 into
  // 0600.
  UmaskScope mask(0077);
  WriteFileAtomically(dir / "exact", std::string_view("x"), 0644);
  EXPECT_EQ(Lstat(dir / "exact").st_mode & 07777, 0644u);
  WriteFileAtomically(dir / "umask", std::string_view("x"), 0666, FileModePolicy::kUmaskApplies);
  EXPECT_EQ(Lstat(dir / "umask").st_mode & 07777, 0600u);
}

TEST(AtomicFileWriterTest, AFailedReplacementKeepsTheTargetAndRemovesTheTemporaryFile) {
  TempDir dir;
  // The target is a non-empty directory, so the rename fails.
  WriteFile(dir / "target" / "inside", "x");
  EXPECT_THROW(WriteFileAtomically(dir / "target", std::string_view("data"), 0600), Diagnostics::IoError);
  // Only the target directory remains: the temporary file created beside it was unlinked when the
  // rename threw.
  EXPECT_EQ(Entries(dir.Path()), 1u);
  EXPECT_EQ(ReadFile(dir / "target" / "inside"), "x");
  // A missing directory is not created.
  EXPECT_THROW(WriteFileAtomically(dir / "missing" / "f", std::string_view("data"), 0600), Diagnostics::IoError);
  EXPECT_FALSE(fs::exists(dir / "missing"));
  // A path ending in a separator has no file name, so CreateBeside rejects it before touching the
  // disk.
  EXPECT_THROW(WriteFileAtomically(dir.Path() / "", std::string_view("data"), 0600), Diagnostics::ArgumentError);
}

TEST(AtomicFileWriterTest, TemporaryFileIsExclusiveAndRemovedUnlessCommittedOrKept) {
  TempDir dir;
  const fs::path name = dir / "staged";
  {
    TemporaryFile file = TemporaryFile::Create(name, 0600);
    file.Write(std::string_view("abc"));
    // Exclusive: neither a second file nor a link of that name is reused.
    EXPECT_THROW(TemporaryFile::Create(name, 0600), Diagnostics::IoError);
    // The move transfers the path, so the file exists until the moved-to object leaves the scope.
    TemporaryFile moved = std::move(file);
    EXPECT_TRUE(fs::exists(name));
  }
  EXPECT_FALSE(fs::exists(name));

  fs::create_symlink(dir / "elsewhere", name);
  EXPECT_THROW(TemporaryFile::Create(name, 0600), Diagnostics::IoError);
  // Creation fails on the existing link and does not create the file it points at.
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  fs::remove(name);

  {
    TemporaryFile file = TemporaryFile::Create(name, 0600);
    file.Write(std::string_view("kept"));
    file.Finish();
    file.Keep();
  }
  EXPECT_EQ(ReadFile(name), "kept");

  TemporaryFile beside = TemporaryFile::CreateBeside(dir / "target", 0600);
  EXPECT_EQ(beside.Path().parent_path(), dir.Path());
  EXPECT_TRUE(beside.Path().filename().string().starts_with(".target.tmp-"));
  beside.Write(std::string_view("done"));
  beside.CommitTo(dir / "target");
  EXPECT_EQ(ReadFile(dir / "target"), "done");
  // The temporary file was renamed onto target, so only staged and target are left.
  EXPECT_EQ(Entries(dir.Path()), 2u);
}

}  // namespace
}  // namespace Varnel::Shared::Base
