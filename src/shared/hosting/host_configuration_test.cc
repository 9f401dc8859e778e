/*
 * Checks how HostConfiguration parses the command-line forms, refuses single-dash switches joined
 * to a value, and layers the environment under the command line.
 */
#include "shared/hosting/host_configuration.h"

#include <gtest/gtest.h>

#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Hosting {
namespace {

// Passes an explicit environment, empty by default, so the test process's own variables never
// reach the result.
std::optional<std::string> ConfigPathFor(std::vector<std::string> args, std::vector<std::string> env = {}) {
  return HostConfiguration::ForServiceHost(args, env).Get("ConfigPath");
}

TEST(HostConfigurationTest, CommandLineForms) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> expected;
  } cases[] = {
      {{"--ConfigPath", "/a.conf"}, "/a.conf"},
      {{"--ConfigPath=/b.conf"}, "/b.conf"},
      {{"/ConfigPath", "/c.conf"}, "/c.conf"},
      {{"/ConfigPath=/d.conf"}, "/d.conf"},
      {{"ConfigPath=/e.conf"}, "/e.conf"},
      {{"--configpath", "/f.conf"}, "/f.conf"},
      {{"--CONFIGPATH=g.conf"}, "g.conf"},
      {{"--ConfigPath="}, ""},
      {{"--ConfigPath=a=b"}, "a=b"},
      {{"tpm", "Help", "--ConfigPath", "/h.conf"}, "/h.conf"},
      {{"--ConfigPath"}, std::nullopt},                      // no value
      {{"-ConfigPath", "/i.conf"}, std::nullopt},            // single dash names nothing
      {{"ConfigPath", "/j.conf"}, std::nullopt},             // plain words
      {{"--ConfigPath", "/k.conf", "--ConfigPath", "/l.conf"}, "/l.conf"},
      {{"--Other", "--ConfigPath", "/m.conf"}, std::nullopt},  // "--ConfigPath" is Other's value
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The joined arguments go into each failure message so a broken case can be told apart.
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(ConfigPathFor(c.args), c.expected) << joined;
  }
}

// args.back() is always the refused word. The third case shows that a valid earlier setting does
// not save the line. "-=x" is refused although its key is empty, because the single-dash check
// runs before any key is parsed.
TEST(HostConfigurationTest, SingleDashSwitchJoinedToAValueIsRefused) {
  const std::vector<std::string> refused[] = {
      {"-ConfigPath=/a.conf"},
      {"-=x"},
      {"tpm", "--ConfigPath", "/b.conf", "-c=d"},
  };
  for (const auto& args : refused) {
    try {
      (void)HostConfiguration::ForServiceHost(args, std::vector<std::string>{});
      // Reached only when no FormatError was thrown.
      ADD_FAILURE() << args.back() << " was accepted";
    } catch (const Diagnostics::FormatError& error) {
      // The message must quote the offending word in single quotes.
      EXPECT_NE(error.Message().find("'" + args.back() + "'"), std::string::npos) << error.Message();
    }
  }
}

// Environment keys match in any case, entries with no name or no "=" are skipped, and a
// command-line value in either switch form overrides the environment.
TEST(HostConfigurationTest, EnvironmentKeysAnyCaseAndCommandLineWins) {
  EXPECT_EQ(ConfigPathFor({}, {"CONFIGPATH=/env.conf", "PATH=/bin"}), "/env.conf");
  EXPECT_EQ(ConfigPathFor({}, {"configpath=/env.conf"}), "/env.conf");
  EXPECT_EQ(ConfigPathFor({"--ConfigPath=/cli.conf"}, {"ConfigPath=/env.conf"}), "/cli.conf");
  EXPECT_EQ(ConfigPathFor({"/configpath", "/cli.conf"}, {"ConfigPath=/env.conf"}), "/cli.conf");
  EXPECT_EQ(ConfigPathFor({"--Unrelated=1"}, {"ConfigPath=/env.conf", "=ignored", "NOEQUALS"}), "/env.conf");
  // With nothing set anywhere, ConfigPath falls back to the empty string.
  EXPECT_EQ(HostConfiguration::ForServiceHost({}, std::vector<std::string>{}).ConfigPath(), "");
}

}  // namespace
}  // namespace Varnel::Shared::Hosting
