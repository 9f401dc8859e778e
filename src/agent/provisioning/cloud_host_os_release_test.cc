/*
 * Writes each table case to a file in a temporary directory and reads it back with Read, tries a
 * file that does not exist, and checks Unquote directly on quoted and half-quoted input.
 */
#include "agent/provisioning/cloud_host_os_release.h"

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Provisioning {
namespace {

TEST(CloudHostOsReleaseTest, TakesIdAndCodenameOnly) {
  struct Case {
    std::string text;
    std::string id;
    std::string codename;
  };
  // The cases cover CRLF endings, blanks around keys and values, kept single quotes, the last ID
  // winning, lowercase and commented keys being ignored, a lone quote being kept, a bare "ID=" and
  // an empty file.
  const std::vector<Case> cases{
      {"NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"24.04\"\nVERSION_CODENAME=noble\n", "ubuntu", "noble"},
      {"ID=\"debian\"\r\nVERSION_CODENAME=\"bookworm\"\r\n", "debian", "bookworm"},
      {"  ID='rhel'  \n\tVERSION_CODENAME=  \"x y\"  \n", "'rhel'", "x y"},
      {"ID=first\nID=second\n", "second", ""},
      {"id=lower\nVersion_Codename=x\n# ID=commented\n", "", ""},
      {"ID=\"\nVERSION_CODENAME=\"\"\n", "\"", ""},
      {"ID=", "", ""},
      {"", "", ""},
  };
  Testing::TempDir temp;
  for (const auto& c : cases) {
    // Every case overwrites the same file, so each Read sees only that case's text.
    Testing::WriteFile(temp / "os-release", c.text);
    const auto release = CloudHostOsRelease::Read(temp / "os-release");
    EXPECT_EQ(release.Id, c.id) << c.text;
    EXPECT_EQ(release.VersionCodename, c.codename) << c.text;
  }
  const auto missing = CloudHostOsRelease::Read(temp / "absent");
  EXPECT_EQ(missing.Id, "");
  EXPECT_EQ(missing.VersionCodename, "");
}

TEST(CloudHostOsReleaseTest, UnquoteRemovesOnlyAPairOfDoubleQuotes) {
  EXPECT_EQ(CloudHostOsRelease::Unquote(" \"noble\" "), "noble");
  EXPECT_EQ(CloudHostOsRelease::Unquote("\"\""), "");
  EXPECT_EQ(CloudHostOsRelease::Unquote("\""), "\"");
  EXPECT_EQ(CloudHostOsRelease::Unquote("'noble'"), "'noble'");
  EXPECT_EQ(CloudHostOsRelease::Unquote("\"noble"), "\"noble");
}

}  // namespace
}  // namespace Varnel::Agent::Provisioning
