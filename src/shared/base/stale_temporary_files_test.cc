/*
 * Exercises the temporary-file sweep. A table of names checks which forms IsAgentTemporaryFileName
 * accepts and what target it gives. Two directory tests check that RemoveStaleTemporaryFiles
 * deletes only regular, owned files written before the start time, keeps links, directories and
 * the files of live writers, and treats a missing directory as empty.
 */
#include "shared/base/stale_temporary_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "shared/base/atomic_file_writer.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Shared::Base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using Testing::TempDir;
using Testing::WriteFile;

// Suffixes of 16 and 32 lower-case hex digits, the lengths the ".tmp-" and ".enroll-" forms take.
constexpr const char* kHex16 = "0123456789abcdef";
constexpr const char* kHex32 = "0123456789abcdef0123456789abcdef";

TEST(StaleTemporaryFilesTest, TellsTheWritersNamesFromOthers) {
  struct Case {
    std::string name;
    const char* target;  // nullptr: not a temporary name
  };
  // The too-long case fails on the marker, not the digits: the last 16 characters leave
  // "agent.crt.tmp-0", which does not end with ".tmp-". The 16-digit enroll name is shorter than
  // ".enroll-" plus 32 digits.
  const Case cases[] = {
      {std::string(".agent.crt.tmp-") + kHex16, "agent.crt"},
      {std::string(".agent.conf.enroll-") + kHex32, "agent.conf"},
      {std::string(".identity.meta.json.tmp-") + kHex16, "identity.meta.json"},
      {std::string("agent.crt.tmp-") + kHex16, nullptr},                 // not hidden
      {std::string(".agent.crt.tmp-") + "0123456789ABCDEF", nullptr},    // upper case
      {std::string(".agent.crt.tmp-") + "0123456789abcde", nullptr},     // too short
      {std::string(".agent.crt.tmp-") + kHex16 + "0", nullptr},          // too long
      {std::string(".agent.conf.enroll-") + kHex16, nullptr},            // enroll takes 32
      {std::string(".agent.crt.bak-") + kHex16, nullptr},
      {".agent.crt.tmp", nullptr},
      {".swp", nullptr},
  };
  for (const Case& c : cases) {
    std::string_view target;
    EXPECT_EQ(IsAgentTemporaryFileName(c.name, target), c.target != nullptr) << c.name;
    if (c.target != nullptr) {
      EXPECT_EQ(target, c.target) << c.name;
    }
  }
}

TEST(StaleTemporaryFilesTest, RemovesOnlyOldOwnedRegularTemporaryFiles) {
  TempDir dir;
  const fs::path stale_crt = dir / (std::string(".agent.crt.tmp-") + kHex16);
  const fs::path stale_conf = dir / (std::string(".agent.conf.enroll-") + kHex32);
  const fs::path operators = dir / (std::string(".notes.txt.tmp-") + kHex16);
  const fs::path real = dir / "agent.crt";
  const fs::path other = dir / ".agent.crt.swp";
  // Of these, only stale_crt and stale_conf are owned temporary names. operators has the target
  // notes.txt, real is not hidden, and other has no marker.
  for (const fs::path& path : {stale_crt, stale_conf, operators, real, other}) WriteFile(path, "x");
  // The link and the directory below have qualifying names and owned targets, so only the
  // file-type check keeps them.
  const fs::path link = dir / (std::string(".agent.key.enc.tmp-") + kHex16);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  fs::create_directory(dir / (std::string(".agent.pem.tmp-") + kHex16));

  // The process started after the files were written.
  const auto started = system_clock::now() + seconds(1);
  const std::vector<std::string> owned = {"agent.crt", "agent.conf", "agent.key.enc", "agent.pem"};
  auto removed = RemoveStaleTemporaryFiles(dir.Path(), owned, started);
  // Directory order is unspecified, so the list is sorted; ".agent.conf..." comes before
  // ".agent.crt..." because 'o' sorts before 'r'.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<fs::path>{stale_conf, stale_crt}));
  for (const fs::path& kept : {operators, real, other, link}) {
    // symlink_status looks at the link itself, not at the file it points to.
    EXPECT_NE(fs::symlink_status(kept).type(), fs::file_type::not_found) << kept;
  }
  EXPECT_TRUE(fs::is_directory(dir / (std::string(".agent.pem.tmp-") + kHex16)));

  // With no list of names every temporary file of the directory is the agent's.
  EXPECT_EQ(RemoveStaleTemporaryFiles(dir.Path(), {}, started), std::vector<fs::path>{operators});
}

TEST(StaleTemporaryFilesTest, KeepsFilesWrittenSinceTheStartAndMissingDirectoriesAreNoError) {
  TempDir dir;
  // The start lies 5 s in the past, so a file created now is newer and counts as still being
  // written.
  const auto started = system_clock::now() - seconds(5);
  // A writer at work now, as the atomic writer names its file.
  TemporaryFile live = TemporaryFile::CreateBeside(dir / "agent.crt", 0600);
  EXPECT_TRUE(RemoveStaleTemporaryFiles(dir.Path(), {}, started).empty());
  EXPECT_TRUE(fs::exists(live.Path()));
  // The same file seen by a process started later is stale.
  EXPECT_EQ(RemoveStaleTemporaryFiles(dir.Path(), {}, system_clock::now() + seconds(1)),
            std::vector<fs::path>{live.Path()});
  // A directory that does not exist gives an empty list without throwing.
  EXPECT_TRUE(RemoveStaleTemporaryFiles(dir / "missing", {}, started).empty());
}

}  // namespace
}  // namespace Varnel::Shared::Base
