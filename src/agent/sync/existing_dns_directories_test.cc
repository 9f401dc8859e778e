// Finding a certificate's existing deploy directory in any letter case with
// one listing per parent.
#include "agent/sync/existing_dns_directories.h"

#include <optional>
#include <string>
#include <vector>

#include "agent/sync/certificate_deployable_storage_paths.h"
#include "gtest/gtest.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Sync {
namespace {

namespace fs = std::filesystem;

TEST(ExistingDnsDirectoriesTest, FindsTheDirectoryOfANameInAnyCase) {
  struct Case {
    const char* what;
    std::vector<std::string> directories;  // made below the parent
    std::vector<std::string> files;        // plain files below the parent
    std::string name;
    std::optional<std::string> found;
  } cases[] = {
      {"exact spelling", {"www.demo.test", "WWW.demo.test"}, {}, "www.demo.test", "www.demo.test"},
      {"another spelling", {"WWW.Demo.test"}, {}, "www.demo.test", "WWW.Demo.test"},
      {"smallest of several spellings", {"www.demo.TEST", "WWW.demo.test", "www.Demo.test"}, {}, "www.demo.test",
       "WWW.demo.test"},
      {"none", {"other.test"}, {}, "www.demo.test", std::nullopt},
      {"a plain file is no directory", {}, {"WWW.demo.test"}, "www.demo.test", std::nullopt},
      {"no parent", {}, {}, "www.demo.test", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Testing::TempDir root;
    fs::path parent = root / "keys";
    if (c.what != std::string("no parent")) fs::create_directory(parent);
    for (const auto& name : c.directories) fs::create_directory(parent / name);
    for (const auto& name : c.files) Testing::WriteFile(parent / name, "x");
    ExistingDnsDirectories existing;
    std::optional<fs::path> expected;
    if (c.found) expected = parent / *c.found;
    EXPECT_EQ(existing.Find(parent, c.name), expected);
    // The one-off lookup agrees.
    EXPECT_EQ(CertificateDeployableStoragePaths::FindExistingDirectoryIgnoringCase(parent, c.name), expected);
  }
}

TEST(ExistingDnsDirectoriesTest, ChangesAfterTheListingAreSeen) {
  Testing::TempDir root;
  fs::path parent = root / "keys";
  fs::create_directories(parent / "A.test");
  fs::create_directories(parent / "B.test");
  ExistingDnsDirectories existing;
  EXPECT_EQ(existing.Find(parent, "a.test"), parent / "A.test");  // lists the parent

  // Removed since the listing: not handed out.
  fs::remove(parent / "B.test");
  EXPECT_EQ(existing.Find(parent, "b.test"), std::nullopt);
  // Made since the listing in the asked spelling: found.
  fs::create_directory(parent / "c.test");
  EXPECT_EQ(existing.Find(parent, "c.test"), parent / "c.test");
  // Made since the listing in another spelling: seen after Clear().
  fs::create_directory(parent / "D.test");
  EXPECT_EQ(existing.Find(parent, "d.test"), std::nullopt);
  existing.Clear();
  EXPECT_EQ(existing.Find(parent, "d.test"), parent / "D.test");
}

}  // namespace
}  // namespace Varnel::Agent::Sync
