/*
 * Tests the subject path end to end. It covers Merge's precedence between policy defaults, agent
 * overrides and the primary DNS name, and FromCertificateRule's trimming and presence rules,
 * including rules parsed from agent.conf lines. It also covers the DN builder's quoting, limits
 * and country handling, and DistinguishedNameText parsing the builder's output back into the same
 * pairs.
 */
#include <gtest/gtest.h>

#include "shared/certificate/client_csr_subject_dn_builder.h"
#include "shared/certificate/csr_subject.h"
#include "shared/certificate/distinguished_name_text.h"
#include "shared/configuration/client_config.h"
#include "shared/configuration/client_config_parser.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Certificate {
namespace {

using Diagnostics::ArgumentError;

TEST(ClientCsrSubjectOptionsTest, Merge) {
  // With neither defaults nor overrides, only the trimmed primary name is set, as the common name.
  ClientCsrSubjectOptions plain = ClientCsrSubjectOptions::Merge(std::nullopt, std::nullopt, "  web.example.com ");
  EXPECT_EQ(plain, ClientCsrSubjectOptions{.CommonName = "web.example.com"});

  // The overrides have no common name, so the policy's "policy-cn" wins; Country " de " is only
  // trimmed by Merge, not upper-cased.
  CsrSubjectDefaults policy{.Organization = " Acme ", .Locality = "Berlin", .CommonName = "policy-cn"};
  CsrSubjectDefaults overrides{.Organization = "", .Country = " de "};
  ClientCsrSubjectOptions merged = ClientCsrSubjectOptions::Merge(policy, overrides, "web.example.com");
  EXPECT_EQ(merged.CommonName, "policy-cn");
  EXPECT_EQ(merged.Organization, std::nullopt);  // present-but-empty override removes it
  EXPECT_EQ(merged.Locality, "Berlin");          // absent override keeps the policy's
  EXPECT_EQ(merged.Country, "de");

  // A blank common-name override falls back to the primary name, not to the policy's common name.
  overrides.CommonName = "   ";
  EXPECT_EQ(ClientCsrSubjectOptions::Merge(policy, overrides, "web.example.com").CommonName, "web.example.com");
  overrides.CommonName = " mine ";
  EXPECT_EQ(ClientCsrSubjectOptions::Merge(policy, overrides, "web.example.com").CommonName, "mine");
  try {
    // The primary name is checked even when an override supplies the common name.
    ClientCsrSubjectOptions::Merge(policy, overrides, " ");
    ADD_FAILURE();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.Message(), "Primary DNS name is required.");
  }
}

TEST(CsrSubjectDefaultsTest, FromCertificateRule) {
  EXPECT_EQ(CsrSubjectDefaults::FromCertificateRule(nullptr), std::nullopt);
  Configuration::ClientCertificateRule rule;
  rule.PrimaryDNSName = "web";
  // PrimaryDNSName is not a subject field, so a rule holding only that gives nullopt.
  EXPECT_EQ(CsrSubjectDefaults::FromCertificateRule(&rule), std::nullopt);
  rule.Organization = "  Acme ";
  rule.SubjectCommonName = "cn";
  EXPECT_EQ(CsrSubjectDefaults::FromCertificateRule(&rule),
            (CsrSubjectDefaults{.Organization = "Acme", .CommonName = "cn"}));
  // An empty Country stays present rather than being dropped.
  rule.Country = "";
  EXPECT_EQ(CsrSubjectDefaults::FromCertificateRule(&rule),
            (CsrSubjectDefaults{.Organization = "Acme", .Country = "", .CommonName = "cn"}));
}

// A <Certificate> block's override that is present but blank removes the
// server's default; one that is not written keeps it.
TEST(CsrSubjectDefaultsTest, BlankOverrideFromAgentConfRemovesThePolicyField) {
  std::vector<Configuration::ClientConfigParser::ConfigLine> lines;
  std::int32_t number = 0;
  // The bare OrganizationalUnit keyword must come through as present, because the expected result
  // drops the policy's "Ops". State and Country are not written, so the policy's values survive.
  for (const char* text : {"<Certificate \"web.test\">", "  Organization \"\"", "  OrganizationalUnit",
                           "  Locality \"  \"", "  SubjectCommonName \"\"", "</Certificate>"}) {
    lines.push_back({"/etc/varnel/agent.conf", ++number, text});
  }
  const Configuration::ClientConfig config = Configuration::ClientConfigParser::ParseLines(lines);
  ASSERT_EQ(config.CertificateRules.size(), 1u);

  const CsrSubjectDefaults policy{.Organization = "Acme", .OrganizationalUnit = "Ops", .Locality = "Berlin",
                                  .State = "BE", .Country = "de", .CommonName = "policy-cn"};
  const ClientCsrSubjectOptions merged = ClientCsrSubjectOptions::Merge(
      policy, CsrSubjectDefaults::FromCertificateRule(&config.CertificateRules[0]), "web.test");
  // SubjectCommonName "" makes the common name fall back to web.test.
  EXPECT_EQ(merged, (ClientCsrSubjectOptions{.CommonName = "web.test", .State = "BE", .Country = "de"}));
}

// Returns the ArgumentError message, or "(no error)" when Build succeeds, so each check compares
// one string.
std::string DnError(const ClientCsrSubjectOptions& subject) {
  try {
    ClientCsrSubjectDnBuilder::Build(subject);
  } catch (const ArgumentError& e) {
    return e.Message();
  }
  return "(no error)";
}

TEST(ClientCsrSubjectDnBuilderTest, BuildsQuotedComponentsInOrder) {
  // A comma or a leading space forces quotes, and quotes and backslashes inside get a backslash.
  // "L=1" is quoted for its '=', "Acme Inc" needs no quotes, an empty OU gives "OU=", and "us"
  // becomes "US".
  struct Case {
    ClientCsrSubjectOptions subject;
    const char* expected;
  } cases[] = {
      {{.CommonName = "web.example.com"}, "CN=web.example.com"},
      {{.CommonName = "a,b"}, "CN=\"a,b\""},
      {{.CommonName = "say \"hi\""}, "CN=\"say \\\"hi\\\"\""},
      {{.CommonName = " lead"}, "CN=\" lead\""},
      {{.CommonName = "back\\slash"}, "CN=\"back\\\\slash\""},
      {{.CommonName = "x", .Organization = "Acme Inc", .OrganizationalUnit = "", .Locality = "L=1",
        .State = "Bavaria", .Country = "us"},
       "CN=x,O=Acme Inc,OU=,L=\"L=1\",ST=Bavaria,C=US"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClientCsrSubjectDnBuilder::Build(c.subject), c.expected);
}

TEST(ClientCsrSubjectDnBuilderTest, LimitsAndCountry) {
  EXPECT_EQ(DnError({.CommonName = " "}), "Common name is required.");
  EXPECT_EQ(DnError({.CommonName = std::string(65, 'a')}), "Common name must be at most 64 characters.");
  EXPECT_EQ(DnError({.CommonName = "a", .Organization = std::string(65, 'o')}),
            "Organization must be at most 64 characters.");
  EXPECT_EQ(DnError({.CommonName = "a", .OrganizationalUnit = std::string(65, 'o')}),
            "Organizational unit must be at most 64 characters.");
  // Limits are inclusive: 128 characters pass and 129 fail.
  EXPECT_EQ(DnError({.CommonName = "a", .Locality = std::string(128, 'l')}), "(no error)");
  EXPECT_EQ(DnError({.CommonName = "a", .Locality = std::string(129, 'l')}), "Locality must be at most 128 characters.");
  EXPECT_EQ(DnError({.CommonName = "a", .State = std::string(129, 's')}), "State must be at most 128 characters.");
  // Characters, not bytes: 64 two-byte letters pass.
  std::string umlauts;
  for (int i = 0; i < 64; ++i) umlauts += "\xC3\xA4";
  EXPECT_EQ(DnError({.CommonName = umlauts}), "(no error)");
  // "U1" fails because a digit is not a letter, and "" has zero code points.
  for (const char* country : {"U1", "USA", "U", ""}) {
    EXPECT_EQ(DnError({.CommonName = "a", .Country = country}), "Country must be a 2-letter code.") << country;
  }
  // A non-ASCII letter counts: "\xC3\xA4t" is two code points and is upper-cased to "\xC3\x84T".
  EXPECT_EQ(ClientCsrSubjectDnBuilder::Build({.CommonName = "a", .Country = "\xC3\xA4t"}), "CN=a,C=\xC3\x84T");
}

TEST(DistinguishedNameTextTest, ParsesTheBuildersOutputBack) {
  const ClientCsrSubjectOptions subject{.CommonName = "a,\"b\"", .Organization = " Acme ", .Country = "de"};
  // The quoted common name and the space-padded organization survive the round trip, and the
  // country comes back upper-cased.
  const auto components = DistinguishedNameText::Parse(ClientCsrSubjectDnBuilder::Build(subject));
  const std::vector<std::pair<std::string, std::string>> expected{{"CN", "a,\"b\""}, {"O", " Acme "}, {"C", "DE"}};
  EXPECT_EQ(components, expected);
  // Hand-written text also parses: the space before O is trimmed from the attribute, and the
  // escaped comma stays in the value.
  EXPECT_EQ(DistinguishedNameText::Parse("CN=agent, O=Acme\\, Inc"),
            (std::vector<std::pair<std::string, std::string>>{{"CN", "agent"}, {"O", "Acme, Inc"}}));
  // "CN" has no '=' and "CN=\"open" never closes its quote, so both throw.
  EXPECT_THROW(DistinguishedNameText::Parse("CN"), ArgumentError);
  EXPECT_THROW(DistinguishedNameText::Parse("CN=\"open"), ArgumentError);
}

}  // namespace
}  // namespace Varnel::Shared::Certificate
