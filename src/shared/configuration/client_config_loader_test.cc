/*
 * Tests that write small config trees into a temporary directory and load them through
 * ClientConfigLoader. They use either the whole Load path or only the collecting step in
 * LoadFileRecursive. The fixture's Load gives the loader an environment that never has a value and
 * sends deprecation text to err_, so only DefaultLoadReadsTheProcessEnvironment depends on the
 * real process environment. The cases cover where included lines are spliced, error locations,
 * repeated includes, the file and line limits, byte order mark and CRLF input, bad paths and
 * patterns, and the mesh override. IncludePattern's wildcard matching is tested on its own.
 */
#include "shared/configuration/client_config_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "shared/configuration/include_pattern.h"
#include "shared/diagnostics/errors.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Shared::Configuration {
namespace {

using Diagnostics::ErrorKind;
using Testing::TempDir;
using Testing::WriteFile;
using ::testing::ElementsAre;

class ClientConfigLoaderTest : public ::testing::Test {
 protected:
  ClientConfig Load(const std::filesystem::path& path) {
    ClientConfigLoadOptions options;
    // Every name looks unset, so the mesh switch never comes from the process environment in tests
    // that use this helper.
    options.environment = [](std::string_view) { return std::optional<std::string>(); };
    options.standard_error = &err_;
    return ClientConfigLoader::Load(path.string(), options);
  }

  // The message of the error that loading `path` raises.
  std::string LoadError(const std::filesystem::path& path, ErrorKind kind = ErrorKind::kFormat) {
    // A kind mismatch is a non-fatal EXPECT, so the message is still returned for comparison. If
    // Load succeeds, a failure is recorded and an empty string is returned.
    try {
      Load(path);
    } catch (const Diagnostics::Error& error) {
      EXPECT_EQ(error.Kind(), kind) << error.Message();
      return error.Message();
    }
    ADD_FAILURE() << "no error";
    return {};
  }

  std::vector<std::string> CollectedText(const std::filesystem::path& path) {
    std::set<std::string> visited;
    std::vector<ClientConfigParser::ConfigLine> lines;
    ClientConfigLoader::LoadFileRecursive(path.string(), visited, lines);
    std::vector<std::string> out;
    for (const auto& line : lines) {
      // Only the file name is kept, so expected strings stay the same whatever temporary directory
      // is used.
      out.push_back(std::filesystem::path(line.FilePath).filename().string() + ":" +
                    std::to_string(line.LineNumber) + ":" + line.Text);
    }
    return out;
  }

  TempDir dir_;
  std::ostringstream err_;
};

TEST_F(ClientConfigLoaderTest, SplicesIncludesInPlaceSortedWithHiddenFiles) {
  WriteFile(dir_ / "agent.conf",
            "ServerUrl https://main\n"
            "Include conf.d/*.conf   # extra\n"
            "include missing-dir/*.conf\n"
            "INCLUDE conf.d/none-*.conf\n"
            "IdentityPath /from-main");
  WriteFile(dir_ / "conf.d/b.conf", "IdentityPath /b\nInclude ../shared/x.conf");
  WriteFile(dir_ / "conf.d/a.conf", "<Certificate \"a\">\nInclude ../blocks/*\n</Certificate>\n");
  WriteFile(dir_ / "conf.d/.hidden.conf", "TpmTokenLabel hidden");
  WriteFile(dir_ / "conf.d/c.txt", "Bogus");
  WriteFile(dir_ / "conf.d/sub/d.conf", "Bogus");
  WriteFile(dir_ / "blocks/req", "Requested yes");
  WriteFile(dir_ / "shared/x.conf", "PostHookScript /x");

  // ".hidden.conf" sorts before "a.conf" and is matched by "*.conf". c.txt and sub/d.conf are not
  // matched. Patterns that match nothing add no lines and raise no error. a.conf ends with a line
  // feed, so it yields an empty fourth line; agent.conf has no final line feed and yields no such
  // line.
  EXPECT_THAT(CollectedText(dir_ / "agent.conf"),
              ElementsAre("agent.conf:1:ServerUrl https://main", ".hidden.conf:1:TpmTokenLabel hidden",
                          "a.conf:1:<Certificate \"a\">", "req:1:Requested yes", "a.conf:3:</Certificate>",
                          "a.conf:4:", "b.conf:1:IdentityPath /b", "x.conf:1:PostHookScript /x",
                          "agent.conf:5:IdentityPath /from-main"));

  const ClientConfig config = Load(dir_ / "agent.conf");
  EXPECT_EQ(config.IdentityPath, "/from-main");
  EXPECT_EQ(config.TpmTokenLabel, "hidden");
  EXPECT_EQ(config.PostHookScript, "/x");
  ASSERT_EQ(config.CertificateRules.size(), 1u);
  // Requested comes from blocks/req, which was spliced inside a.conf's Certificate block, so it is
  // applied to that rule.
  EXPECT_TRUE(config.CertificateRules[0].Requested);
}

TEST_F(ClientConfigLoaderTest, ErrorsCarryTheIncludedFilesLocation) {
  WriteFile(dir_ / "agent.conf", "ServerUrl x\nInclude inc/*.conf\n");
  WriteFile(dir_ / "inc/1.conf", "\n\nTovrinMeshEnabled perhaps\n");
  EXPECT_EQ(LoadError(dir_ / "agent.conf"),
            (dir_ / "inc/1.conf").string() + ":3: invalid boolean value 'perhaps'. Use true/false.");
}

TEST_F(ClientConfigLoaderTest, CycleAndSecondIncludeOfOneFileFail) {
  WriteFile(dir_ / "agent.conf", "Include a.conf\n");
  WriteFile(dir_ / "a.conf", "Include ./agent.conf\n");
  EXPECT_EQ(LoadError(dir_ / "agent.conf"), "Include cycle detected: " + (dir_ / "agent.conf").string());

  // "./sub/../b.conf" names the same file as "b.conf". Including one file twice in a load is
  // reported with the cycle message even when nothing loops.
  WriteFile(dir_ / "twice.conf", "Include b.conf\nInclude ./sub/../b.conf\n");
  WriteFile(dir_ / "b.conf", "ServerUrl https://b\n");
  EXPECT_EQ(LoadError(dir_ / "twice.conf"), "Include cycle detected: " + (dir_ / "b.conf").string());

  WriteFile(dir_ / "self.conf", "Include self.conf\n");
  EXPECT_EQ(LoadError(dir_ / "self.conf"), "Include cycle detected: " + (dir_ / "self.conf").string());
}

TEST_F(ClientConfigLoaderTest, FileLimitAllows200FilesAndRefusesThe201st) {
  WriteFile(dir_ / "agent.conf", "Include inc/*.conf\n");
  for (int i = 0; i < 199; ++i) WriteFile(dir_ / ("inc/" + std::to_string(1000 + i) + ".conf"), "# n\n");
  // The main file counts toward kMaxFiles: 1 + 199 = 200 is allowed, and the 2000.conf written
  // next makes 201.
  EXPECT_NO_THROW(Load(dir_ / "agent.conf"));  // 199 includes and the main file
  WriteFile(dir_ / "inc/2000.conf", "# one more\n");
  EXPECT_EQ(LoadError(dir_ / "agent.conf"), "Too many included config files (limit: 200 files).");
}

TEST_F(ClientConfigLoaderTest, LineLimitStopsReadingFurtherFiles) {
  WriteFile(dir_ / "x.conf", "# x\n");
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "#\n";
  // Exactly 100000 lines collected before the include: still read.
  WriteFile(dir_ / "ok.conf", text + "Include x.conf\n");
  EXPECT_NO_THROW(Load(dir_ / "ok.conf"));
  WriteFile(dir_ / "over.conf", text + "#\nInclude x.conf\n");
  EXPECT_EQ(LoadError(dir_ / "over.conf"), "Too many configuration lines were loaded (limit: 100000 lines).");
}

TEST_F(ClientConfigLoaderTest, ByteOrderMarkCrLfAndMissingFinalLineFeedLoadAlike) {
  WriteFile(dir_ / "lf.conf", "ServerUrl https://s\n<Certificate \"a\">\nStoragePath /p\n</Certificate>\n");
  WriteFile(dir_ / "crlf.conf", "\xEF\xBB\xBFServerUrl https://s\r\n<Certificate \"a\">\r\nStoragePath /p\r\n</Certificate>");
  for (const char* name : {"lf.conf", "crlf.conf"}) {
    SCOPED_TRACE(name);
    const ClientConfig config = Load(dir_ / name);
    EXPECT_EQ(config.ServerUrl, "https://s");
    ASSERT_EQ(config.CertificateRules.size(), 1u);
    EXPECT_EQ(config.CertificateRules[0].StoragePath, "/p");
  }
  // The byte order mark is gone from the collected text, but each carriage return stays in Text.
  // The parser's trimming then makes both files give the same config.
  EXPECT_THAT(CollectedText(dir_ / "crlf.conf"),
              ElementsAre("crlf.conf:1:ServerUrl https://s\r", "crlf.conf:2:<Certificate \"a\">\r",
                          "crlf.conf:3:StoragePath /p\r", "crlf.conf:4:</Certificate>"));
}

TEST_F(ClientConfigLoaderTest, MissingFileBlankPathAndBadPatterns) {
  EXPECT_EQ(LoadError("  ", ErrorKind::kInvalidState), "Config path is required.");
  // The message shows the normalized path: "sub/../none.conf" becomes "none.conf". A missing main
  // file is kInvalidState, not kFormat.
  EXPECT_EQ(LoadError(dir_ / "sub/../none.conf", ErrorKind::kInvalidState),
            "Config file not found: " + (dir_ / "none.conf").string());
  WriteFile(dir_ / "blank.conf", "Include   # nothing\n");
  // After the comment is stripped, the Include has no pattern left.
  EXPECT_EQ(LoadError(dir_ / "blank.conf"), "Include directive requires a glob pattern.");
  WriteFile(dir_ / "dir.conf", "Include conf.d/\n");
  EXPECT_EQ(LoadError(dir_ / "dir.conf"), "Include directive glob is invalid: 'conf.d/'.");
}

TEST_F(ClientConfigLoaderTest, EnvironmentOverrideAppliesAfterParsing) {
  WriteFile(dir_ / "agent.conf", "TovrinMeshEnabled false\n");
  ClientConfigLoadOptions options;
  options.environment = [](std::string_view name) {
    return name == "TOVRIN_MESH_ENABLED" ? std::optional<std::string>("on") : std::nullopt;
  };
  options.standard_error = &err_;
  // The file sets false, and the environment's "on" is applied after parsing, so the result is
  // true.
  EXPECT_TRUE(ClientConfigLoader::Load((dir_ / "agent.conf").string(), options).TovrinMeshEnabled);
  options.environment = [](std::string_view name) {
    return name == "TOVRIN_MESH_ENABLED" ? std::optional<std::string>("2") : std::nullopt;
  };
  // "2" is not one of the accepted boolean words, so the override itself raises FormatError.
  EXPECT_THROW(ClientConfigLoader::Load((dir_ / "agent.conf").string(), options), Diagnostics::FormatError);
}

TEST_F(ClientConfigLoaderTest, DefaultLoadReadsTheProcessEnvironment) {
  WriteFile(dir_ / "agent.conf", "TovrinMeshEnabled false\n");
  ::setenv("TOVRIN_MESH_ENABLED", "yes", 1);
  const bool enabled = ClientConfigLoader::Load((dir_ / "agent.conf").string()).TovrinMeshEnabled;
  ::unsetenv("TOVRIN_MESH_ENABLED");
  EXPECT_TRUE(enabled);
  EXPECT_FALSE(ClientConfigLoader::Load((dir_ / "agent.conf").string()).TovrinMeshEnabled);
}

TEST(IncludePatternTest, MatchesWithDosRefinements) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // Matching is case-sensitive, and '*' matches a leading dot. A '?' may match zero characters or
  // one: "a?.conf" matches "a.conf" but not "abc.conf". "*." matches only names without a dot, and
  // "x.*" also matches plain "x".
  const Case cases[] = {
      {"*.conf", "a.conf", true},        {"*.conf", "a.conf.bak", false}, {"*.conf", ".hidden.conf", true},
      {"*.CONF", "a.conf", false},       {"*", ".x", true},               {"*.*", "noext", true},
      {"a?.conf", "ab.conf", true},      {"a?.conf", "a.conf", true},     {"a?.conf", "abc.conf", false},
      {"file?", "file", true},           {"file?", "file1", true},        {"file??", "file1", true},
      {"*.", "noext", true},             {"*.", "a.b", false},            {"x.*", "x", true},
      {"x.*", "x.y.z", true},            {"a*b*c", "aXbYc", true},        {"a*b*c", "aXbY", false},
      {"exact.conf", "exact.conf", true}, {"exact.conf", "exact.confx", false},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(IncludePattern(test.pattern).Matches(test.name), test.matches) << test.pattern << " vs " << test.name;
  }
}

}  // namespace
}  // namespace Varnel::Shared::Configuration
