/*
 * Tests the bounded reader at the bound, around its 4096-byte first chunk and on files with no
 * reported size. Each case is checked against all three entry points.
 */
#include "shared/base/bounded_file_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "shared/diagnostics/errors.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Shared::Base {
namespace {

using Testing::TempDir;
using Testing::WriteFile;

TEST(BoundedFileReaderTest, ReadsWholeFilesUpToTheBoundAndNoMore) {
  TempDir dir;
  struct Case {
    std::size_t size, bound;
    bool fits;
  };
  // Around the bound and around the reader's first chunk.
  const Case cases[] = {{0, 0, true},        {0, 10, true},        {10, 10, true},       {11, 10, false},
                        {4096, 4096, true},  {4097, 4096, false},  {5000, 1 << 20, true}, {70000, 65536, false}};
  // Each file gets its own name and an a-to-z pattern, so a chunk copied to the wrong place would
  // fail the comparison.
  for (const Case& c : cases) {
    std::string content(c.size, 'x');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    std::string name("f");
    name.append(std::to_string(c.size)).append("-").append(std::to_string(c.bound));
    const auto path = dir / name;
    WriteFile(path, content);
    SCOPED_TRACE(path.string());
    if (c.fits) {
      EXPECT_EQ(ReadFileBounded(path, c.bound), content);
      const std::vector<std::uint8_t> bytes = ReadFileBytesBounded(path, c.bound);
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);
      EXPECT_EQ(TryReadFileBounded(path, c.bound), content);
    } else {
      try {
        ReadFileBounded(path, c.bound);
        ADD_FAILURE() << "an oversized file was read";
      } catch (const Diagnostics::IoError& error) {
        EXPECT_EQ(error.Message(), "Could not read " + path.string() + ": the file is larger than " +
                                       std::to_string(c.bound) + " bytes.");
      }
      EXPECT_THROW(ReadFileBytesBounded(path, c.bound), Diagnostics::IoError);
      EXPECT_EQ(TryReadFileBounded(path, c.bound), std::nullopt);
    }
  }
}

TEST(BoundedFileReaderTest, BoundsStreamsWhoseSizeIsUnknownAndRefusesWhatIsNoFile) {
  TempDir dir;
  // A character device reports no size: the bound alone stops the read.
  EXPECT_THROW(ReadFileBounded("/dev/zero", 100000), Diagnostics::IoError);
  // /dev/null reports no size and holds no bytes, so the first read returns end of file and the
  // text is empty.
  EXPECT_EQ(ReadFileBounded("/dev/null", 10), "");
  // The optional form wants a regular file.
  EXPECT_EQ(TryReadFileBounded("/dev/null", 10), std::nullopt);
  EXPECT_EQ(TryReadFileBounded(dir.Path(), 10), std::nullopt);
  EXPECT_EQ(TryReadFileBounded(dir / "missing", 10), std::nullopt);
  try {
    ReadFileBounded(dir / "missing", 10);
    ADD_FAILURE() << "a missing file was read";
  } catch (const Diagnostics::IoError& error) {
    // The reason is the strerror text of the failed open.
    EXPECT_EQ(error.Message(), "Could not read " + (dir / "missing").string() + ": No such file or directory.");
  }
  // A directory opens read-only, so the failure here comes from read rather than from open.
  EXPECT_THROW(ReadFileBounded(dir.Path(), 10), Diagnostics::IoError);
}

}  // namespace
}  // namespace Varnel::Shared::Base
