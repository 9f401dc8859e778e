/*
 * Tests AgentConfigPathResolver inside a temporary directory that holds fixed home and executable
 * directories and the system path.
 */
#include "agent/configuration/agent_config_path_resolver.h"

#include <gtest/gtest.h>

#include "shared/diagnostics/errors.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Configuration {
namespace {

using Shared::Configuration::FixedHostDirectories;
using Testing::TempDir;
using Testing::WriteFile;

class AgentConfigPathResolverTest : public ::testing::Test {
 protected:
  TempDir dir_;
  FixedHostDirectories directories_{(dir_ / "home").string(), (dir_ / "bin").string()};
  AgentConfigPathResolver resolver_{directories_, (dir_ / "etc/varnel/agent.conf").string()};
};

TEST_F(AgentConfigPathResolverTest, DefaultPrefersSystemFileThenExecutableDirectory) {
  // Neither exists: the system path.
  EXPECT_EQ(resolver_.ResolveDefaultPath(), (dir_ / "etc/varnel/agent.conf").string());
  WriteFile(dir_ / "bin/agent.conf", "ServerUrl https://h\n");
  // Only the file beside the executable exists, so it wins. Once the system file appears, that
  // file takes precedence again.
  EXPECT_EQ(resolver_.ResolveDefaultPath(), (dir_ / "bin/agent.conf").string());
  WriteFile(dir_ / "etc/varnel/agent.conf", "ServerUrl https://h\n");
  EXPECT_EQ(resolver_.ResolveDefaultPath(), (dir_ / "etc/varnel/agent.conf").string());
}

TEST_F(AgentConfigPathResolverTest, RelativePathsCountFromExecutableDirectory) {
  EXPECT_EQ(resolver_.Resolve("conf/agent.conf"), (dir_ / "bin/conf/agent.conf").string());
  // Surrounding spaces are trimmed and . and .. are resolved lexically, while an absolute path is
  // only normalized.
  EXPECT_EQ(resolver_.Resolve("  ../etc/./agent.conf "), (dir_ / "etc/agent.conf").string());
  EXPECT_EQ(resolver_.Resolve("/var/lib/../lib/x/agent.conf"), "/var/lib/x/agent.conf");
  // A path that is blank after trimming throws ArgumentError.
  EXPECT_THROW(resolver_.Resolve("   "), Shared::Diagnostics::ArgumentError);
}

}  // namespace
}  // namespace Varnel::Agent::Configuration
