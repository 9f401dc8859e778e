/*
 * Tests FileTovrinMeshProbeRunHistory, which keeps a map from test key to last run time in memory
 * and writes it under a state directory. Recording never touches the disk. SaveIfChanged, or
 * leaving a scope as the first test shows, writes a temporary file and renames it over kFileName,
 * and writes nothing if there was no change since the last save. Each line is "key, tab, UTC time
 * with seven fractional digits and Z", sorted as 'A' before 'a' before 'b'. Loading skips lines it
 * cannot read, and the next save drops them. Bad keys raise ArgumentError and file failures raise
 * IoError.
 */
#include "tovrin/mesh/file_tovrin_mesh_probe_run_history.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "shared/diagnostics/errors.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Tovrin::Mesh {
namespace {

namespace fs = std::filesystem;
using Contracts::TovrinUtcTime;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Builds a time in January 2025; At(2, 12, 0, 0, milliseconds(500)) is 2025-01-02T12:00:00.5,
// which the file stores as ".5000000Z".
TovrinUtcTime At(int day, int hour, int minute, int second, milliseconds fraction = milliseconds(0)) {
  return TovrinUtcTime(std::chrono::sys_days(std::chrono::year(2025) / 1 / day) + hours(hour) +
                       std::chrono::minutes(minute) + seconds(second) + fraction);
}

// Reads in binary mode so CR and CRLF bytes reach the assertions exactly as written.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes bytes verbatim, so tests can plant truncated or malformed history files.
void WriteAll(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

TEST(FileTovrinMeshProbeRunHistoryTest, StartsEmptyAndRoundTripsThroughTheFileInKeyOrder) {
  Varnel::Testing::TempDir dir;
  // The state directory is two levels deep and does not exist yet; the history must create it.
  const fs::path state = dir.Path() / "var" / "state";
  {
    // No SaveIfChanged is called in this scope, yet the file exists afterwards, so destroying the
    // history writes pending changes.
    FileTovrinMeshProbeRunHistory history(state.string());
    // A missing file reads as an empty history and is not created by reading.
    EXPECT_FALSE(history.TryGetLastRunUtc("b"));
    EXPECT_FALSE(fs::exists(history.Path()));
    history.RecordRunUtc("b", At(2, 12, 0, 0, milliseconds(500)));
    history.RecordRunUtc("A", At(1, 0, 0, 0));
    history.RecordRunUtc("a", At(3, 23, 59, 59));
  }
  // Masking with perms::all compares only the permission bits; the created directory must be owner
  // read, write and execute only.
  EXPECT_EQ((fs::status(state).permissions() & fs::perms::all), fs::perms::owner_all);
  // Keys were recorded as b, A, a but come out sorted, with 'A' before 'a'.
  EXPECT_EQ(ReadAll(state / FileTovrinMeshProbeRunHistory::kFileName),
            "A\t2025-01-01T00:00:00.0000000Z\n"
            "a\t2025-01-03T23:59:59.0000000Z\n"
            "b\t2025-01-02T12:00:00.5000000Z\n");
  // A second instance parses the file back; lookups are case-sensitive, so "B" finds nothing.
  FileTovrinMeshProbeRunHistory reloaded(state.string());
  EXPECT_EQ(reloaded.TryGetLastRunUtc("b"), At(2, 12, 0, 0, milliseconds(500)));
  EXPECT_EQ(reloaded.TryGetLastRunUtc("A"), At(1, 0, 0, 0));
  EXPECT_FALSE(reloaded.TryGetLastRunUtc("B"));
  // The rename leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);
}

// A save cut short by a kill leaves its temporary file; the next save must
// still go through.
TEST(FileTovrinMeshProbeRunHistoryTest, ATemporaryFileLeftByAKilledSaveDoesNotBlockTheNext) {
  Varnel::Testing::TempDir dir;
  // The leftover temporary file holds a cut-off line; the save must overwrite it rather than fail
  // because it exists.
  WriteAll(dir.Path() / (std::string(FileTovrinMeshProbeRunHistory::kFileName) + ".tmp"), "a\t2025-01");
  FileTovrinMeshProbeRunHistory history(dir.Path().string());
  history.RecordRunUtc("a", At(1, 0, 0, 0));
  history.SaveIfChanged();
  EXPECT_EQ(ReadAll(history.Path()), "a\t2025-01-01T00:00:00.0000000Z\n");
  // One entry means the rename consumed the temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

TEST(FileTovrinMeshProbeRunHistoryTest, EachSaveReplacesTheFileInsteadOfRewritingIt) {
  Varnel::Testing::TempDir dir;
  FileTovrinMeshProbeRunHistory history(dir.Path().string());
  history.RecordRunUtc("a", At(1, 0, 0, 0));
  history.SaveIfChanged();
  // A reader holding the old file (here a second link to it) sees it whole:
  // the new content arrives as a new file renamed into place.
  const fs::path held = dir.Path() / "held";
  // A hard link shares the file's inode, so an in-place rewrite would show the new content through
  // `held` as well.
  fs::create_hard_link(history.Path(), held);
  history.RecordRunUtc("b", At(2, 0, 0, 0));
  history.SaveIfChanged();
  // `held` still has the old single line, so the save wrote a new file and renamed it over the
  // path.
  EXPECT_EQ(ReadAll(held), "a\t2025-01-01T00:00:00.0000000Z\n");
  EXPECT_EQ(ReadAll(history.Path()), "a\t2025-01-01T00:00:00.0000000Z\nb\t2025-01-02T00:00:00.0000000Z\n");
}

// Records stay in memory until a save; a save without a change since the
// last one leaves the file alone (the same file, not a rewrite of it).
TEST(FileTovrinMeshProbeRunHistoryTest, RecordsAreWrittenOnlyBySavingAndOnlyWhenChanged) {
  Varnel::Testing::TempDir dir;
  FileTovrinMeshProbeRunHistory history(dir.Path().string());
  history.RecordRunUtc("a", At(1, 0, 0, 0));
  history.RecordRunUtc("b", At(2, 0, 0, 0));
  // Recording alone creates no file.
  EXPECT_FALSE(fs::exists(history.Path()));
  history.SaveIfChanged();
  const std::string saved = "a\t2025-01-01T00:00:00.0000000Z\nb\t2025-01-02T00:00:00.0000000Z\n";
  EXPECT_EQ(ReadAll(history.Path()), saved);
  const fs::path held = dir.Path() / "held";
  fs::create_hard_link(history.Path(), held);
  // Nothing changed since the previous save, so this save writes nothing.
  history.SaveIfChanged();
  // The cutoff equals the oldest run; only strictly earlier runs go, and a drop that removes
  // nothing does not count as a change.
  history.DropRunsBefore(At(1, 0, 0, 0));  // drops nothing
  history.SaveIfChanged();
  // Same inode as the hard link: neither save after the first replaced the file.
  EXPECT_TRUE(fs::equivalent(held, history.Path()));
  history.RecordRunUtc("c", At(3, 0, 0, 0));
  // The record of "c" is only in memory until the next save.
  EXPECT_EQ(ReadAll(history.Path()), saved);
}

TEST(FileTovrinMeshProbeRunHistoryTest, MalformedLinesAreSkippedAndDroppedAtTheNextSave) {
  Varnel::Testing::TempDir dir;
  // A BOM, CRLF and bare CR line ends, blank lines, a line starting with '#', a line without a
  // tab, an empty key, an unreadable time, a repeated key and an offset time, in that order.
  WriteAll(dir.Path() / FileTovrinMeshProbeRunHistory::kFileName,
           "\xEF\xBB\xBF"
           "good\t2025-01-02T12:00:00.5000000Z\r\n"
           "# comment\t2025-01-02T12:00:00.0000000Z\n"
           "   \n"
           "\n"
           "no tab here\n"
           "\t2025-01-02T12:00:00.0000000Z\n"
           "badtime\tyesterday\n"
           "dup\t2025-01-01T00:00:00.0000000Z\r"
           "dup\t2025-01-05T00:00:00.0000000Z\n"
           "offset\t2025-01-02T14:00:00+02:00");
  FileTovrinMeshProbeRunHistory history(dir.Path().string());
  EXPECT_EQ(history.TryGetLastRunUtc("good"), At(2, 12, 0, 0, milliseconds(500)));
  // "dup" keeps 2025-01-05, which is both its later line and its later time.
  EXPECT_EQ(history.TryGetLastRunUtc("dup"), At(5, 0, 0, 0));
  // 14:00 at +02:00 is read as 12:00 UTC.
  EXPECT_EQ(history.TryGetLastRunUtc("offset"), At(2, 12, 0, 0));
  EXPECT_FALSE(history.TryGetLastRunUtc("badtime"));
  // The '#' line has a valid time and is still skipped, so it is treated as a comment.
  EXPECT_FALSE(history.TryGetLastRunUtc("# comment"));
  // The new record marks the history changed, so the save below rewrites the whole file without
  // the skipped lines.
  history.RecordRunUtc("new", At(6, 0, 0, 0));
  history.SaveIfChanged();
  EXPECT_EQ(ReadAll(history.Path()),
            "dup\t2025-01-05T00:00:00.0000000Z\n"
            "good\t2025-01-02T12:00:00.5000000Z\n"
            "new\t2025-01-06T00:00:00.0000000Z\n"
            "offset\t2025-01-02T12:00:00.0000000Z\n");
}

TEST(FileTovrinMeshProbeRunHistoryTest, RefusesKeysThatCouldNotBeReadBack) {
  Varnel::Testing::TempDir dir;
  FileTovrinMeshProbeRunHistory history(dir.Path().string());
  // Tab, LF and CR would break the line format, and an empty key would be skipped on load; each is
  // refused and nothing is stored.
  for (const std::string key : {"tab\tkey", "line\nkey", "cr\rkey", ""}) {
    EXPECT_THROW(history.RecordRunUtc(key, At(1, 0, 0, 0)), Shared::Diagnostics::ArgumentError) << key;
    EXPECT_FALSE(history.TryGetLastRunUtc(key));
  }
  // Refused records are not changes, so no file appears.
  history.SaveIfChanged();
  EXPECT_FALSE(fs::exists(history.Path()));
  // The in-memory history applies the same key rule.
  InMemoryTovrinMeshProbeRunHistory memory;
  EXPECT_THROW(memory.RecordRunUtc("tab\tkey", At(1, 0, 0, 0)), Shared::Diagnostics::ArgumentError);
}

TEST(FileTovrinMeshProbeRunHistoryTest, DropsRunsOlderThanTheCutoffFromMemoryAndFile) {
  Varnel::Testing::TempDir dir;
  FileTovrinMeshProbeRunHistory history(dir.Path().string());
  history.RecordRunUtc("old", At(1, 0, 0, 0));
  history.RecordRunUtc("edge", At(2, 0, 0, 0));
  history.RecordRunUtc("young", At(3, 0, 0, 0));
  history.SaveIfChanged();
  // "edge" sits exactly at the cutoff and stays; only "old" is earlier.
  history.DropRunsBefore(At(2, 0, 0, 0));
  history.SaveIfChanged();
  EXPECT_FALSE(history.TryGetLastRunUtc("old"));
  EXPECT_TRUE(history.TryGetLastRunUtc("edge"));
  EXPECT_EQ(ReadAll(history.Path()),
            "edge\t2025-01-02T00:00:00.0000000Z\nyoung\t2025-01-03T00:00:00.0000000Z\n");

  InMemoryTovrinMeshProbeRunHistory memory;
  memory.RecordRunUtc("old", At(1, 0, 0, 0));
  memory.RecordRunUtc("young", At(3, 0, 0, 0));
  memory.DropRunsBefore(At(2, 0, 0, 0));
  EXPECT_FALSE(memory.TryGetLastRunUtc("old"));
  EXPECT_TRUE(memory.TryGetLastRunUtc("young"));
}

TEST(FileTovrinMeshProbeRunHistoryTest, ConstructionAndWriteFailuresAreReported) {
  Varnel::Testing::TempDir dir;
  // A blank state directory is an argument error, not an I/O error.
  EXPECT_THROW(FileTovrinMeshProbeRunHistory("  "), Shared::Diagnostics::ArgumentError);
  WriteAll(dir.Path() / "file", "x");
  // A regular file stands where a directory would have to be, and the constructor reports IoError.
  EXPECT_THROW(FileTovrinMeshProbeRunHistory((dir.Path() / "file" / "state").string()), Shared::Diagnostics::IoError);
  // An unreadable history (here a directory in its place) fails the constructor.
  fs::create_directories(dir.Path() / "dirstate" / FileTovrinMeshProbeRunHistory::kFileName);
  EXPECT_THROW(FileTovrinMeshProbeRunHistory((dir.Path() / "dirstate").string()), Shared::Diagnostics::IoError);

  // A write that fails keeps the old file whole and the new time in memory.
  const fs::path state = dir.Path() / "ro";
  FileTovrinMeshProbeRunHistory history(state.string());
  history.RecordRunUtc("kept", At(1, 0, 0, 0));
  history.SaveIfChanged();
  // Replacing the saved file with a directory makes the rename in the next save fail.
  fs::remove(history.Path());
  fs::create_directory(history.Path());  // the rename over a directory fails
  history.RecordRunUtc("next", At(2, 0, 0, 0));
  // The failed save throws, keeps the new time in memory, and leaves only the directory in
  // `state`, so no temporary file remains.
  EXPECT_THROW(history.SaveIfChanged(), Shared::Diagnostics::IoError);
  EXPECT_EQ(history.TryGetLastRunUtc("next"), At(2, 0, 0, 0));
  EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);
  // The failed save left the history changed: the next one writes it.
  fs::remove(history.Path());
  // The history is still marked changed after the failure, so this save writes both records.
  history.SaveIfChanged();
  EXPECT_EQ(ReadAll(history.Path()), "kept\t2025-01-01T00:00:00.0000000Z\nnext\t2025-01-02T00:00:00.0000000Z\n");
}

}  // namespace
}  // namespace Varnel::Tovrin::Mesh
