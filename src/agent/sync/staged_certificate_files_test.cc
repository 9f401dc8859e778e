// The deployed-material record written with a certificate's own files, and
// the one listing per directory that clears what a killed run left behind.
#include "agent/sync/staged_certificate_files.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/sync/deployed_material_record.h"
#include "gtest/gtest.h"
#include "shared/diagnostics/errors.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Sync {
namespace {

namespace fs = std::filesystem;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

std::vector<std::string> Recorded(const fs::path& directory) {
  return DeployedMaterialRecord::Read(directory).value_or(std::vector<std::string>{});
}

TEST(StagedCertificateFilesRecordTest, TheRecordNamesExactlyTheFilesThatWereCommitted) {
  struct Case {
    const char* what;
    std::optional<std::string> record_before;
    bool second_rename_fails;
    std::vector<std::string> record_after;
  };
  const Case cases[] = {
      {"a first deployment", std::nullopt, false, {"cert.pem", "chain.pem", "privkey.pem"}},
      {"earlier names are kept, known ones not repeated", "old.pem\ncert.pem\n", false,
       {"old.pem", "cert.pem", "chain.pem", "privkey.pem"}},
      // The chain cannot be put in place: the record stays as it was, so it
      // never names a file that was not deployed by the agent.
      {"a rename fails part-way", "old.pem\n", true, {"old.pem"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.record_before) WriteFile(dir / ".varnel-deployed", *c.record_before);
    if (c.second_rename_fails) {
      // An operator's directory where the chain would go.
      fs::create_directory(dir / "chain.pem");
      WriteFile(dir / "chain.pem" / "mine", "operator file");
    }
    StagedCertificateFiles staged;
    staged.RecordIn(dir.Path());
    staged.Stage("cert", dir / "cert.pem", "cert", false, std::nullopt);
    staged.Stage("chain", dir / "chain.pem", "chain", false, std::nullopt);
    staged.Stage("privkey", dir / "privkey.pem", "key", true, std::nullopt);
    // Nothing is on the record before the files are in place.
    EXPECT_EQ(DeployedMaterialRecord::Read(dir.Path()).has_value(), c.record_before.has_value());
    if (c.second_rename_fails) {
      EXPECT_THROW(staged.CommitAll(), Shared::Diagnostics::IoError);
    } else {
      EXPECT_EQ(staged.CommitAll().size(), 3u);
    }
    EXPECT_EQ(Recorded(dir.Path()), c.record_after);
    EXPECT_FALSE(fs::exists(dir / ".varnel-deployed.tmp"));
    for (const char* name : {"cert.pem.tmp", "chain.pem.tmp", "privkey.pem.tmp"}) {
      EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
  }
}

TEST(StagedCertificateFilesRecordTest, FilesOutsideTheRecordedDirectoryAreNotRecorded) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  StagedCertificateFiles staged;
  staged.RecordIn(dir / "sub");
  staged.Stage("cert", dir / "sub" / "cert.pem", "cert", false, std::nullopt);
  staged.Stage("chain", dir / "chain.pem", "chain", false, std::nullopt);
  staged.CommitAll();
  EXPECT_EQ(Recorded(dir / "sub"), std::vector<std::string>{"cert.pem"});
  EXPECT_FALSE(fs::exists(dir / ".varnel-deployed"));
}

TEST(StagedCertificateFilesLeftoversTest, OnlyTheTemporaryFilesOfTheTargetsAndTheRecordGo) {
  TempDir dir;
  const std::vector<fs::path> targets = {dir / "cert.pem", dir / "privkey.pem"};
  // Left by a killed run.
  WriteFile(dir / "cert.pem.tmp", "half");
  WriteFile(dir / "privkey.pem.tmp", "half");
  WriteFile(dir / ".varnel-deployed.tmp", "half");
  // An operator's own files, whatever they are called.
  for (const char* name : {"notes.tmp", "chain.pem.tmp", "cert.pem.tmp.bak", "cert.pem"}) {
    WriteFile(dir / name, "operator");
  }
  StagedCertificateFiles::RemoveLeftovers(dir.Path(), targets);
  for (const char* gone : {"cert.pem.tmp", "privkey.pem.tmp", ".varnel-deployed.tmp"}) {
    EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  }
  for (const char* kept : {"notes.tmp", "chain.pem.tmp", "cert.pem.tmp.bak", "cert.pem"}) {
    EXPECT_EQ(ReadFile(dir / kept), "operator") << kept;
  }
  // A directory that is not there has nothing to clear.
  StagedCertificateFiles::RemoveLeftovers(dir / "missing", {dir / "missing" / "cert.pem"});
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace Varnel::Agent::Sync
