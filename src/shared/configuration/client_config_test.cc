/*
 * Tests the ClientConfig defaults, the environment variables that override TovrinMeshEnabled, and
 * CertificateDownload::Expand, which turns download tokens into file items. Environment values
 * come from an injected lookup built over a map, so the real process environment is not read.
 * Warnings are captured in a string stream.
 */
#include "shared/configuration/client_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "shared/configuration/certificate_download.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Configuration {
namespace {

using ::testing::ElementsAre;
using Item = CertificateDownload::Item;

// Names missing from the map give nullopt, so a case can tell an unset variable from one set to
// blanks.
EnvironmentLookup FakeEnvironment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ClientConfigTest, FreshModelHasDefaults) {
  const ClientConfig config;
  EXPECT_THAT(config.DefaultDownloadTypes, ElementsAre("fullchain", "privkey", "cert"));
  EXPECT_TRUE(config.CertificateRules.empty());
  EXPECT_FALSE(config.TovrinMeshEnabled);
  EXPECT_EQ(config.ServerUrl, "http://localhost:5002");
  // The renewal days stay unset here; the fallback of 7 comes from AgentIdentityPathResolver.
  EXPECT_FALSE(config.IdentityRenewBeforeDays.has_value());
  EXPECT_TRUE(config.KeyCustody.empty());
}

TEST(ClientConfigTest, EnvironmentOverridesMeshSwitch) {
  struct Case {
    std::map<std::string, std::string> env;
    bool file_value;
    bool expected;
    const char* standard_error;
  };
  // TOVRIN_MESH_ENABLED is trimmed and wins when non-blank, and REACHABILITY_MESH_ENABLED is then
  // ignored without a warning. A blank TOVRIN value falls through to the legacy name, which warns.
  // When both are blank or unset, the file value stands.
  const Case cases[] = {
      {{{"TOVRIN_MESH_ENABLED", "  Yes "}}, false, true, ""},
      {{{"TOVRIN_MESH_ENABLED", "  "}, {"REACHABILITY_MESH_ENABLED", "0"}},
       true,
       false,
       "[agent] REACHABILITY_MESH_ENABLED is deprecated; use TOVRIN_MESH_ENABLED.\n"},
      {{{"TOVRIN_MESH_ENABLED", ""}, {"REACHABILITY_MESH_ENABLED", " "}}, true, true, ""},
      {{}, false, false, ""},
      {{{"TOVRIN_MESH_ENABLED", "off"}, {"REACHABILITY_MESH_ENABLED", "1"}}, true, false, ""},
  };
  for (const Case& test : cases) {
    ClientConfig config;
    config.TovrinMeshEnabled = test.file_value;
    std::ostringstream err;
    ClientConfig::ApplyEnvironmentOverrides(config, FakeEnvironment(test.env), err);
    EXPECT_EQ(config.TovrinMeshEnabled, test.expected);
    EXPECT_EQ(err.str(), test.standard_error);
  }
}

TEST(ClientConfigTest, EnvironmentValueThatIsNoBooleanFails) {
  ClientConfig config;
  std::ostringstream err;
  try {
    // A value that is not a boolean throws FormatError naming the variable.
    ClientConfig::ApplyEnvironmentOverrides(config, FakeEnvironment({{"TOVRIN_MESH_ENABLED", "2"}}), err);
    FAIL() << "no error";
  } catch (const Diagnostics::FormatError& error) {
    EXPECT_EQ(error.Message(), "TOVRIN_MESH_ENABLED must be true or false (got '2').");
  }
  // The inner handler checks the message and rethrows, so EXPECT_THROW verifies the type too; the
  // quoted value keeps its blanks.
  EXPECT_THROW(
      {
        try {
          ClientConfig::ParseEnvironmentBool(" maybe ", "REACHABILITY_MESH_ENABLED");
        } catch (const Diagnostics::FormatError& error) {
          EXPECT_EQ(error.Message(), "REACHABILITY_MESH_ENABLED must be true or false (got ' maybe ').");
          throw;
        }
      },
      Diagnostics::FormatError);
}

TEST(CertificateDownloadTest, ExpandsTokensInOrderWithoutRepeatedFiles) {
  // Tokens match regardless of case and come out lowercase in first-seen order; "Key" and
  // "privkey" name the same file, so only one privkey.pem item results.
  EXPECT_THAT(CertificateDownload::Expand(std::vector<std::string>{"Key", "privkey", "CHAIN"}),
              ElementsAre(Item{"privkey", "privkey.pem"}, Item{"chain", "chain.pem"}));
  // concat and pem-bundle both write concat.pem, so only the first of them yields an item; it
  // keeps its own trimmed name, as the next case shows.
  EXPECT_THAT(CertificateDownload::Expand(std::vector<std::string>{"concat", "pem-bundle"}),
              ElementsAre(Item{"concat", "concat.pem"}));
  EXPECT_THAT(CertificateDownload::Expand(std::vector<std::string>{" pem-bundle", "concat "}),
              ElementsAre(Item{"pem-bundle", "concat.pem"}));
  EXPECT_THAT(CertificateDownload::Expand(ClientConfig().DefaultDownloadTypes),
              ElementsAre(Item{"fullchain", "fullchain.pem"}, Item{"privkey", "privkey.pem"},
                          Item{"cert", "cert.pem"}));
}

// An absent or empty list and a list of only blanks fail with different texts, and an unknown
// token is quoted as written, blanks included.
TEST(CertificateDownloadTest, RejectsEmptyBlankAndUnknownTokens) {
  struct Case {
    std::optional<std::vector<std::string>> tokens;
    const char* message;
  };
  const Case cases[] = {
      {std::nullopt, "Download directive is required: specify at least one type."},
      {std::vector<std::string>{}, "Download directive is required: specify at least one type."},
      {std::vector<std::string>{"  "}, "Download directive is required: specify at least one valid type."},
      {std::vector<std::string>{"cert", " bundle"},
       "Invalid Download token: ' bundle'. Allowed: cert, chain, concat, fullchain, key, pem-bundle, privkey."},
  };
  for (const Case& test : cases) {
    try {
      CertificateDownload::Expand(test.tokens);
      ADD_FAILURE() << "no error for " << test.message;
    } catch (const Diagnostics::FormatError& error) {
      EXPECT_EQ(error.Message(), test.message);
    }
  }
}

}  // namespace
}  // namespace Varnel::Shared::Configuration
