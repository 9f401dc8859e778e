/*
 * Tests the patcher by writing agent.conf into a temporary directory, calling its public entry
 * points and checking the resulting bytes, the directory listing and the file metadata.
 * ApplyGivesExactBytes is table-driven: each case gives the file before, the patch and the exact
 * bytes after. Other tests read results back through ClientConfigLoader and check that refused
 * input leaves the file unchanged. They also cover token removal and the custody-only patch,
 * inject a failing AtomicFileReplacer, and check that mode and owner survive replacement.
 */
#include "shared/configuration/client_config_enrollment_patcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "shared/configuration/client_config_loader.h"
#include "shared/diagnostics/errors.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Shared::Configuration {
namespace {

using Patch = ClientConfigEnrollmentPatcher::EnrollmentPatch;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

// Expected outputs begin with this mark because every non-empty write adds it.
constexpr char kBom[] = "\xEF\xBB\xBF";

// The trailing slash lets cases tell a replaced ServerUrl (slashes trimmed) from an inserted one
// (slash kept).
Patch BasicPatch() { return Patch{"https://new.example/", "/var/lib/id", "/var/lib/keys", std::nullopt}; }

std::vector<std::string> DirectoryNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  // Sorted so the listing compares with a fixed vector whatever the directory order; used to prove
  // no temporary file was left behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ClientConfigEnrollmentPatcherTest, ApplyGivesExactBytes) {
  struct Case {
    const char* name;
    std::string before;
    Patch patch;
    std::string after;
  };
  // In the first case the start tag lands at output index 2, so IdentityPath and
  // CertificateStoragePath are inserted at 2 while the block's own token and ServerUrl stay. In
  // the third, the block opens at index 0, so both inserted keys precede it and both IdentityPath
  // lines are replaced. With no block (fourth and fifth cases), inserted lines go at the end in
  // ServerUrl, IdentityPath, CertificateStoragePath, KeyCustody order. The last case reads a
  // leading mark, CR LF and a lone CR, and writes LF.
  const Case cases[] = {
      {"replaces in place, drops global token, inserts before the first block",
       "# agent\n  serverurl http://old/  # old server\nEnrollmentToken abc\n<Certificate \"a\">\n"
       "  EnrollmentToken keep\n  ServerUrl inner\n</Certificate>\n",
       BasicPatch(),
       std::string(kBom) +
           "# agent\nServerUrl https://new.example\nIdentityPath /var/lib/id\nCertificateStoragePath /var/lib/keys\n"
           "<Certificate \"a\">\n  EnrollmentToken keep\n  ServerUrl inner\n</Certificate>\n"},
      {"inserted server URL keeps its slash; custody untouched without a patch value",
       "KeyCustody tpm\nenrollmenttoken X", BasicPatch(),
       std::string(kBom) +
           "KeyCustody tpm\nServerUrl https://new.example/\nIdentityPath /var/lib/id\n"
           "CertificateStoragePath /var/lib/keys\n"},
      {"lower-case start tag opens a block; end tag with a comment closes it",
       "<certificate \"b\">\nEnrollmentToken inner\n</Certificate>   # end of b\nEnrollmentToken outer\n"
       "IdentityPath /old # x\nIdentityPath /older\n",
       BasicPatch(),
       std::string(kBom) +
           "ServerUrl https://new.example/\nCertificateStoragePath /var/lib/keys\n<certificate \"b\">\n"
           "EnrollmentToken inner\n</Certificate>   # end of b\nIdentityPath /var/lib/id\nIdentityPath /var/lib/id\n"},
      {"custody replaced trimmed and added when missing",
       "keycustody tpm\n", Patch{"https://s", "/i", "/k", std::string(" software_sealed ")},
       std::string(kBom) + "KeyCustody software_sealed\nServerUrl https://s\nIdentityPath /i\nCertificateStoragePath /k\n"},
      {"custody inserted when missing", "ServerUrl https://a\n", Patch{"https://s", "/i", "/k", std::string("tpm")},
       std::string(kBom) + "ServerUrl https://s\nIdentityPath /i\nCertificateStoragePath /k\nKeyCustody tpm\n"},
      {"CR LF and CR line ends become LF; untouched lines keep their bytes",
       std::string(kBom) + "# caf\xC3\xA9 \xFF\xFE raw\r\nTpmTokenLabel \xC0\xAF\rServerUrl x\r\n", BasicPatch(),
       std::string(kBom) + "# caf\xC3\xA9 \xFF\xFE raw\nTpmTokenLabel \xC0\xAF\nServerUrl https://new.example\n"
                           "IdentityPath /var/lib/id\nCertificateStoragePath /var/lib/keys\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir dir;
    // Each case gets a fresh directory so the listing check sees only this case's files.
    WriteFile(dir / "agent.conf", test.before);
    ClientConfigEnrollmentPatcher::Apply((dir / "agent.conf").string(), test.patch);
    EXPECT_EQ(ReadFile(dir / "agent.conf"), test.after);
    // Only agent.conf may remain, proving the temporary file did not survive.
    EXPECT_EQ(DirectoryNames(dir.Path()), std::vector<std::string>{"agent.conf"});
  }
}

TEST(ClientConfigEnrollmentPatcherTest, ApplyCreatesMissingDirectoryAndFile) {
  TempDir dir;
  const auto path = dir / "etc/varnel/agent.conf";
  // Blanks around the path and a missing nested directory are both accepted. The new file holds
  // only inserted lines, so ServerUrl keeps its slash.
  ClientConfigEnrollmentPatcher::Apply(" " + path.string() + " ", BasicPatch());
  EXPECT_EQ(ReadFile(path), std::string(kBom) +
                                "ServerUrl https://new.example/\nIdentityPath /var/lib/id\n"
                                "CertificateStoragePath /var/lib/keys\n");
}

TEST(ClientConfigEnrollmentPatcherTest, PatchedValuesReadBackUnchanged) {
  TempDir dir;
  const auto path = dir / "agent.conf";
  WriteFile(path, "IdentityPath /old\n<Certificate \"a\">\n</Certificate>\n");
  // Values that need quoting: "#" in the URL, leading and trailing blanks plus "#" in the identity
  // path, and double quotes in the storage path.
  const Patch patch{"https://s.example/x#frag", "  /opt/my id/#1  ", "/keys/\"quoted\"", std::string("tpm")};
  ClientConfigEnrollmentPatcher::Apply(path.string(), patch);

  ClientConfigLoadOptions options;
  // An environment lookup that returns nothing keeps overrides from changing the values read back.
  options.environment = [](std::string_view) { return std::optional<std::string>(); };
  const ClientConfig config = ClientConfigLoader::Load(path.string(), options);
  EXPECT_EQ(config.ServerUrl, patch.ServerUrl);
  EXPECT_EQ(config.IdentityPath, patch.IdentityPath);
  EXPECT_EQ(config.CertificateStoragePath, patch.CertificateStoragePath);
  EXPECT_EQ(config.KeyCustody, "tpm");
  // The certificate block survives as exactly one rule after the patch.
  EXPECT_EQ(config.CertificateRules.size(), 1u);
}

TEST(ClientConfigEnrollmentPatcherTest, RefusesValuesNoLineCanCarryAndLeavesFileAlone) {
  TempDir dir;
  const auto path = dir / "agent.conf";
  const std::string original = "ServerUrl https://old\n";
  WriteFile(path, original);
  struct Case {
    Patch patch;
    const char* message;
  };
  // A line break in any field (custody included), a value mixing quotes and "#", and each blank
  // required field all throw ArgumentError with their own message.
  const Case cases[] = {
      {Patch{"https://s", "/i\n/etc", "/k", std::nullopt}, "IdentityPath must not contain a line break."},
      {Patch{"https://s\r", "/i", "/k", std::nullopt}, "ServerUrl must not contain a line break."},
      {Patch{"https://s", "/i", "/k", std::string("tp\nm")}, "KeyCustody must not contain a line break."},
      {Patch{"https://s", "/i", "a\"#b", std::nullopt},
       "CertificateStoragePath value 'a\"#b' cannot be written to agent.conf: it mixes double quotes and \"#\"."},
      {Patch{"  ", "/i", "/k", std::nullopt}, "ServerUrl is required."},
      {Patch{"https://s", "", "/k", std::nullopt}, "IdentityPath is required."},
      {Patch{"https://s", "/i", " ", std::nullopt}, "CertificateStoragePath is required."},
  };
  for (const Case& test : cases) {
    try {
      ClientConfigEnrollmentPatcher::Apply(path.string(), test.patch);
      ADD_FAILURE() << "no error for " << test.message;
    } catch (const Diagnostics::ArgumentError& error) {
      EXPECT_EQ(error.Message(), test.message);
    }
  }
  // Checked after all cases, so no refused patch wrote to the file.
  EXPECT_EQ(ReadFile(path), original);
  EXPECT_THROW(ClientConfigEnrollmentPatcher::Apply(" ", BasicPatch()), Diagnostics::ArgumentError);
}

TEST(ClientConfigEnrollmentPatcherTest, RemoveEnrollmentToken) {
  TempDir dir;
  const auto path = dir / "agent.conf";
  // A missing file returns false and is not created.
  EXPECT_FALSE(ClientConfigEnrollmentPatcher::RemoveEnrollmentToken(path.string()));
  EXPECT_FALSE(std::filesystem::exists(path));

  // A token inside a block is not global, so nothing is rewritten and the CR LF and absent mark
  // stay.
  const std::string untouched = "ServerUrl https://s\r\n<Certificate \"a\">\nEnrollmentToken inner\n</Certificate>";
  WriteFile(path, untouched);
  EXPECT_FALSE(ClientConfigEnrollmentPatcher::RemoveEnrollmentToken(path.string()));
  EXPECT_EQ(ReadFile(path), untouched);

  // Both casings are dropped, the line with a trailing comment as well; the remaining line gets LF
  // and a mark.
  WriteFile(path, "ENROLLMENTTOKEN a  # spent\r\nServerUrl https://s\r\n  enrollmenttoken b\r\n");
  EXPECT_TRUE(ClientConfigEnrollmentPatcher::RemoveEnrollmentToken(path.string()));
  EXPECT_EQ(ReadFile(path), std::string(kBom) + "ServerUrl https://s\n");

  WriteFile(path, "EnrollmentToken only\n");
  EXPECT_TRUE(ClientConfigEnrollmentPatcher::RemoveEnrollmentToken(path.string()));
  // Dropping the only line leaves an empty file without a mark.
  EXPECT_EQ(ReadFile(path), "");
  try {
    ClientConfigEnrollmentPatcher::RemoveEnrollmentToken("");
    ADD_FAILURE() << "no error";
  } catch (const Diagnostics::ArgumentError& error) {
    EXPECT_EQ(error.Message(), "Config path is required.");
  }
}

TEST(ClientConfigEnrollmentPatcherTest, CustodyOnlyPatchChangesNothingElse) {
  TempDir dir;
  const auto path = dir / "agent.conf";
  // A missing file is an IoError, and no file is created.
  EXPECT_THROW(ClientConfigEnrollmentPatcher::ApplyKeyCustody(path.string(), "software_sealed"), Diagnostics::IoError);
  EXPECT_FALSE(std::filesystem::exists(path));

  // The token, other settings and blocks stay; global custody lines are
  // replaced wherever they are.
  WriteFile(path, std::string(kBom) + "EnrollmentToken t\r\nkeycustody tpm # old\r\n<Certificate \"a\">\n"
                                      "KeyCustody tpm\n</Certificate>\nKeyCustody tpm\n");
  // The trimmed custody replaces both global lines, including the one with a comment, while the
  // token and the block's custody stay.
  ClientConfigEnrollmentPatcher::ApplyKeyCustody(path.string(), " software_sealed ");
  EXPECT_EQ(ReadFile(path), std::string(kBom) + "EnrollmentToken t\nKeyCustody software_sealed\n<Certificate \"a\">\n"
                                                "KeyCustody tpm\n</Certificate>\nKeyCustody software_sealed\n");

  // Without one, the line goes before the first block, or at the end.
  EXPECT_EQ(ClientConfigEnrollmentPatcher::WithKeyCustody({"ServerUrl x", "<CERTIFICATE \"b\">", "</certificate>"},
                                                          "tpm"),
            (std::vector<std::string>{"ServerUrl x", "KeyCustody tpm", "<CERTIFICATE \"b\">", "</certificate>"}));
  // With no block, the custody line is appended.
  EXPECT_EQ(ClientConfigEnrollmentPatcher::WithKeyCustody({"ServerUrl x"}, "tpm"),
            (std::vector<std::string>{"ServerUrl x", "KeyCustody tpm"}));

  // Captured so the two refusals below can be shown not to touch the file.
  const std::string before = ReadFile(path);
  EXPECT_THROW(ClientConfigEnrollmentPatcher::ApplyKeyCustody(path.string(), " "), Diagnostics::ArgumentError);
  // A custody holding a line break would otherwise become two directive lines, so it is refused
  // before writing.
  EXPECT_THROW(ClientConfigEnrollmentPatcher::ApplyKeyCustody(path.string(), "tpm\nServerUrl http://evil"),
               Diagnostics::ArgumentError);
  EXPECT_EQ(ReadFile(path), before);
}

TEST(ClientConfigEnrollmentPatcherTest, FailedRenameLeavesOriginalAndNoTemporaryFile) {
  TempDir dir;
  const auto path = dir / "agent.conf";
  WriteFile(path, "ServerUrl https://old\n");
  std::string temp_seen;
  // The injected rename records the temporary path, checks that it exists at rename time, and
  // fails with EXDEV, the errno for a cross-device rename.
  const AtomicFileReplacer failing([&](const std::string& from, const std::string&) {
    temp_seen = from;
    EXPECT_TRUE(std::filesystem::exists(from));
    return EXDEV;
  });
  EXPECT_THROW(ClientConfigEnrollmentPatcher::WriteAtomically(path.string(), {"ServerUrl https://new"}, failing),
               Diagnostics::IoError);
  // The original bytes survive and only agent.conf is left, so the temporary file was removed
  // after the failure.
  EXPECT_EQ(ReadFile(path), "ServerUrl https://old\n");
  EXPECT_EQ(DirectoryNames(dir.Path()), std::vector<std::string>{"agent.conf"});
  // The temporary name is the dotted target name plus ".enroll-" and 32 lowercase hex digits, in
  // the target's own directory.
  EXPECT_THAT(std::filesystem::path(temp_seen).filename().string(),
              ::testing::MatchesRegex("\\.agent\\.conf\\.enroll-[0-9a-f]{32}"));
  EXPECT_EQ(std::filesystem::path(temp_seen).parent_path(), dir.Path());
}

TEST(ClientConfigEnrollmentPatcherTest, KeepsModeAndOwnerOfTheReplacedFile) {
  TempDir dir;
  const auto path = dir / "agent.conf";
  WriteFile(path, "EnrollmentToken t\nServerUrl https://old\n");
  // A non-default mode, so keeping it is visible after the replacement.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  // Changing the owner needs root, so the owner half is checked only then; the ids are arbitrary.
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
  }

  // Dropping the token forces a real rewrite through a temporary file.
  ASSERT_TRUE(ClientConfigEnrollmentPatcher::RemoveEnrollmentToken(path.string()));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Only the permission and mode bits are compared, not the file type.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 4322u);
  }
}

}  // namespace
}  // namespace Varnel::Shared::Configuration
