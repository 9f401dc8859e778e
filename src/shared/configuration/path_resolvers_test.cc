/*
 * Tests ConfiguredPathResolver against fixed host directories, AgentIdentityPathResolver's
 * fallbacks for unset or blank settings, and AgentIdentityLayout's label sanitising and sealed key
 * paths. Tables of inputs and expected strings keep each rule next to its result.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/configuration/configured_path_resolver.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Configuration {
namespace {

// Fixed directories keep "~" expansion independent of the machine running the tests.
const FixedHostDirectories kDirectories("/home/op", "/opt/varnel");

TEST(ConfiguredPathResolverTest, ResolvesAgainstTheConfigFileAndHome) {
  struct Case {
    const char* configured;
    const char* config_file;
    const char* expected;
  };
  // "a~b" shows that a tilde in the middle is expanded too, and "x" beside a config file of "/"
  // resolves under the root.
  const Case cases[] = {
      {"certs", "/etc/varnel/agent.conf", "/etc/varnel/certs"},
      {"  ~/keys ", "/etc/varnel/agent.conf", "/home/op/keys"},
      {"a~b", "/etc/varnel/agent.conf", "/etc/varnel/a/home/opb"},
      {"/var/lib/../lib/x", "/etc/varnel/agent.conf", "/var/lib/x"},
      {"../state/./id", "/etc/varnel/conf.d/../agent.conf", "/etc/state/id"},
      {"x", "/", "/x"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(ConfiguredPathResolver::Resolve(test.configured, test.config_file, kDirectories), test.expected)
        << test.configured;
  }
}

TEST(ConfiguredPathResolverTest, RelativeConfigFileCountsFromTheWorkingDirectory) {
  // The expectation is built from the current directory, because a relative config file is made
  // absolute against it.
  EXPECT_EQ(ConfiguredPathResolver::Resolve("keys", "conf/agent.conf", kDirectories),
            (std::filesystem::current_path() / "conf/keys").string());
}

TEST(ConfiguredPathResolverTest, BlankArgumentsFail) {
  // When both arguments are blank, the error names configuredPath, which is checked first.
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{" ", " "}, "configuredPath is required."},
      {{"x", ""}, "configFilePath is required."},
  };
  for (const auto& [args, message] : cases) {
    try {
      ConfiguredPathResolver::Resolve(args.first, args.second, kDirectories);
      ADD_FAILURE() << "no error";
    } catch (const Diagnostics::ArgumentError& error) {
      EXPECT_EQ(error.Message(), message);
    }
  }
}

TEST(AgentIdentityPathResolverTest, DefaultsAndTrimmedValues) {
  ClientConfig config;
  // Unset settings fall back to fixed defaults, including 7 days before renewal and 180 days
  // between key rotations.
  EXPECT_EQ(AgentIdentityPathResolver::ResolveIdentityPath(config), "/var/lib/varnel-agent/identity");
  EXPECT_EQ(AgentIdentityPathResolver::ResolveCertificateStoragePath(config), "/var/lib/varnel-agent/keys");
  EXPECT_EQ(AgentIdentityPathResolver::ResolveInstallSecretPath(config), "/etc/varnel/agent-identity.secret");
  EXPECT_EQ(AgentIdentityPathResolver::ResolveRenewBeforeDays(config), 7);
  EXPECT_EQ(AgentIdentityPathResolver::ResolveKeyRotationDays(config), 180);

  // Blank paths count as unset, surrounding blanks and tabs are trimmed, and a rotation of 0 falls
  // back to 180.
  config.IdentityPath = "   ";
  config.CertificateStoragePath = " /opt/keys ";
  config.IdentityInstallSecretPath = "\t/s\t";
  config.IdentityRenewBeforeDays = 3;
  config.IdentityKeyRotationDays = 0;
  EXPECT_EQ(AgentIdentityPathResolver::ResolveIdentityPath(config), "/var/lib/varnel-agent/identity");
  EXPECT_EQ(AgentIdentityPathResolver::ResolveCertificateStoragePath(config), "/opt/keys");
  EXPECT_EQ(AgentIdentityPathResolver::ResolveInstallSecretPath(config), "/s");
  EXPECT_EQ(AgentIdentityPathResolver::ResolveRenewBeforeDays(config), 3);
  EXPECT_EQ(AgentIdentityPathResolver::ResolveKeyRotationDays(config), 180);
}

TEST(AgentIdentityLayoutTest, SanitizesLabels) {
  // '.', '/' and blanks become '_' while letters, digits, '-' and '_' stay; a blank label becomes
  // "key".
  EXPECT_EQ(AgentIdentityLayout::SanitizeLabel("web.example/01"), "web_example_01");
  EXPECT_EQ(AgentIdentityLayout::SanitizeLabel("\xC3\xA9"), "_");
  EXPECT_EQ(AgentIdentityLayout::SanitizeLabel("a\xF0\x9F\x94\x91" "b"), "a__b");
  EXPECT_EQ(AgentIdentityLayout::SanitizeLabel("   "), "key");
  EXPECT_EQ(AgentIdentityLayout::SanitizeLabel("ok-_Z9"), "ok-_Z9");
  // The sanitised label gets ".key.enc" under the directory. A trailing slash is not doubled, and
  // an empty label becomes "key".
  EXPECT_EQ(AgentIdentityLayout::SealedKeyPath("/k", "a b"), "/k/a_b.key.enc");
  EXPECT_EQ(AgentIdentityLayout::SealedKeyPath("/k/", ""), "/k/key.key.enc");
}

}  // namespace
}  // namespace Varnel::Shared::Configuration
