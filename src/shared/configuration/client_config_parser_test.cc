/*
 * Tests ClientConfigParser by splitting text into numbered lines tagged with a fixed path, passing
 * them to ParseLines, and inspecting one of three results: the resulting ClientConfig, the thrown
 * Diagnostics::Error, or the warnings written to the error stream. Field cases pair an input with
 * a check lambda and run in one loop under SCOPED_TRACE. Error cases compare both the error kind
 * and the exact message, including the "path:line:" prefix most messages carry. Separate tests
 * cover the deprecated mesh directive's warning and call the StripComment and ParseDirective
 * helpers directly.
 */
#include "shared/configuration/client_config_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Configuration {
namespace {

using Diagnostics::ErrorKind;
using ::testing::ElementsAre;
using ::testing::Pair;

// Every line is tagged with this file name, so it appears verbatim in the expected error and
// warning texts.
constexpr char kPath[] = "/etc/varnel/agent.conf";

std::vector<ClientConfigParser::ConfigLine> Lines(std::string_view text) {
  std::vector<ClientConfigParser::ConfigLine> lines;
  std::int32_t number = 0;
  size_t start = 0;
  for (;;) {
    const size_t feed = text.find('\n', start);
    lines.push_back({kPath, ++number, std::string(text.substr(start, feed - start))});
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return lines;
}

// Warnings go to err, and parse errors reach the caller as exceptions.
ClientConfig Parse(std::string_view text, std::ostream& err) { return ClientConfigParser::ParseLines(Lines(text), err); }

struct FieldCase {
  const char* name;
  const char* text;
  std::function<void(const ClientConfig&)> check;
};

TEST(ClientConfigParserTest, ReadsFieldsFromSmallConfigurations) {
  // Inputs cover quoting, comments, key case, repeated keys, numbers, booleans, comma lists,
  // canonical enum spellings and <Certificate> blocks; each is parsed alone with a fresh error
  // stream.
  const FieldCase cases[] = {
      {"quoted value keeps a hash", "PostHookScript \"/opt/hook.sh --tag #1\"  # trailing comment",
       [](const ClientConfig& c) { EXPECT_EQ(c.PostHookScript, "/opt/hook.sh --tag #1"); }},
      {"inner quotes stay", "PostHookScript \"say \"hi\"\"",
       [](const ClientConfig& c) { EXPECT_EQ(c.PostHookScript, "say \"hi\""); }},
      {"single quote char is not stripped", "PostHookScript \"",
       [](const ClientConfig& c) { EXPECT_EQ(c.PostHookScript, "\""); }},
      {"comment ends the value", "ServerUrl https://s.example:8443/  # the server",
       [](const ClientConfig& c) { EXPECT_EQ(c.ServerUrl, "https://s.example:8443/"); }},
      {"keys in any case, values keep case", "serverURL  HTTPS://Server.Example",
       [](const ClientConfig& c) { EXPECT_EQ(c.ServerUrl, "HTTPS://Server.Example"); }},
      {"directive without value stores empty", "EnrollmentToken",
       [](const ClientConfig& c) { EXPECT_EQ(c.EnrollmentToken, ""); }},
      {"last occurrence wins", "IdentityPath /a\nIdentityPath /b",
       [](const ClientConfig& c) { EXPECT_EQ(c.IdentityPath, "/b"); }},
      {"numbers with plus and blanks", "IdentityRenewBeforeDays +14\nIdentityKeyRotationDays 90\n"
                                       "TpmCapacityWarnFreePercent 99",
       [](const ClientConfig& c) {
         // A leading '+' is accepted, so "+14" becomes 14.
         EXPECT_EQ(c.IdentityRenewBeforeDays, 14);
         EXPECT_EQ(c.IdentityKeyRotationDays, 90);
         // 99 is the top of the accepted range; the error table shows 100 rejected.
         EXPECT_EQ(c.TpmCapacityWarnFreePercent, 99);
       }},
      {"booleans in every form", "TovrinMeshEnabled YES",
       [](const ClientConfig& c) { EXPECT_TRUE(c.TovrinMeshEnabled); }},
      {"boolean off", "TovrinMeshEnabled on\nTovrinMeshEnabled 0",
       [](const ClientConfig& c) { EXPECT_FALSE(c.TovrinMeshEnabled); }},
      {"csv drops blanks", "DefaultDownloadTypes  cert, ,chain ,, ",
       [](const ClientConfig& c) { EXPECT_THAT(c.DefaultDownloadTypes, ElementsAre("cert", "chain")); }},
      {"custody canonical", "KeyCustody  TPM_Wrapped_Disk ",
       [](const ClientConfig& c) { EXPECT_EQ(c.KeyCustody, "tpm_wrapped_disk"); }},
      {"CR stays out of values", "TpmTokenLabel label\r",
       [](const ClientConfig& c) { EXPECT_EQ(c.TpmTokenLabel, "label"); }},
      {"block with every directive",
       "<Certificate \" web.example.com \">\n"
       "  Requested true\n"
       "  StoragePath /srv/certs\n"
       "  DownloadTypes fullchain,key\n"
       "  FileName cert  my cert.pem\n"
       "  FileName CERT other.pem\n"
       "  FileName chain chain-file.pem\n"
       "  PostHookScript systemctl reload nginx\n"
       "  KeySource Client-Key\n"
       "  KeyAlgorithm ECDSAP384\n"
       "  SubjectCommonName web\n  Organization Org\n  OrganizationalUnit OU\n"
       "  Locality L\n  State S\n  Country DE\n"
       "  KeyCustody Software_Sealed\n"
       "  TpmObjectLabel web-label\n"
       "</Certificate>",
       [](const ClientConfig& c) {
         // One block yields one rule, and the quoted name " web.example.com " is trimmed to the
         // bare name.
         ASSERT_EQ(c.CertificateRules.size(), 1u);
         const ClientCertificateRule& r = c.CertificateRules[0];
         EXPECT_EQ(r.PrimaryDNSName, "web.example.com");
         EXPECT_TRUE(r.Requested);
         EXPECT_EQ(r.StoragePath, "/srv/certs");
         ASSERT_TRUE(r.DownloadTypes.has_value());
         EXPECT_THAT(*r.DownloadTypes, ElementsAre("fullchain", "key"));
         // FileName keys are stored lowercase, so the later "FileName CERT other.pem" replaces the
         // earlier "cert" entry and "my cert.pem" is lost; entries iterate in key order, cert
         // before chain.
         EXPECT_THAT(r.FileNames, ElementsAre(Pair("cert", "other.pem"), Pair("chain", "chain-file.pem")));
         // Looking up "Cert" finds the lowercase entry, so the map compares keys without regard to
         // case.
         EXPECT_EQ(r.FileNames.at("Cert"), "other.pem");
         EXPECT_EQ(r.PostHookScript, "systemctl reload nginx");
         // KeySource and KeyAlgorithm are stored in canonical form: "Client-Key" becomes
         // client_supplied and "ECDSAP384" becomes ecdsa_p384.
         EXPECT_EQ(r.KeySource, "client_supplied");
         EXPECT_EQ(r.KeyAlgorithm, "ecdsa_p384");
         EXPECT_EQ(r.SubjectCommonName, "web");
         EXPECT_EQ(r.Organization, "Org");
         EXPECT_EQ(r.OrganizationalUnit, "OU");
         EXPECT_EQ(r.Locality, "L");
         EXPECT_EQ(r.State, "S");
         EXPECT_EQ(r.Country, "DE");
         EXPECT_EQ(r.KeyCustody, "software_sealed");
         EXPECT_EQ(r.TpmObjectLabel, "web-label");
       }},
      {"file name with inner blanks", "<Certificate \"a\">\nFileName cert  my  cert.pem\n</Certificate>",
       [](const ClientConfig& c) { EXPECT_EQ(c.CertificateRules[0].FileNames.at("cert"), "my cert.pem"); }},
      {"tags with blanks and comments", "<Certificate   \"a\"  >   # first\n</Certificate  > # done\n"
                                        "<Certificate \"b\">\n</Certificate>",
       [](const ClientConfig& c) {
         // Blanks inside the tags before '>' and trailing comments after them are accepted, and
         // two sibling blocks give two rules in file order.
         ASSERT_EQ(c.CertificateRules.size(), 2u);
         EXPECT_EQ(c.CertificateRules[1].PrimaryDNSName, "b");
         // With no DownloadTypes line the optional stays empty rather than taking
         // DefaultDownloadTypes, and KeySource stays an empty string.
         EXPECT_FALSE(c.CertificateRules[0].DownloadTypes.has_value());
         EXPECT_TRUE(c.CertificateRules[0].KeySource.empty());
       }},
      {"empty download types list is not absent", "<Certificate \"a\">\nDownloadTypes , ,\n</Certificate>",
       [](const ClientConfig& c) {
         // A list made only of commas and blanks is present but empty, unlike an absent directive.
         ASSERT_TRUE(c.CertificateRules[0].DownloadTypes.has_value());
         EXPECT_TRUE(c.CertificateRules[0].DownloadTypes->empty());
       }},
      {"key source forms",
       "<Certificate \"a\">\nKeySource  \n</Certificate>\n<Certificate \"b\">\nKeySource SERVER KEY\n</Certificate>\n"
       "<Certificate \"c\">\nKeySource clientsupplied\n</Certificate>\n<Certificate \"d\">\nKeySource Either\n"
       "</Certificate>",
       [](const ClientConfig& c) {
         ASSERT_EQ(c.CertificateRules.size(), 4u);
         // A KeySource line with no value gives "either", while an absent KeySource stays empty.
         EXPECT_EQ(c.CertificateRules[0].KeySource, "either");
         // Blanks inside "SERVER KEY" and a missing separator, as in "clientsupplied", still map
         // to the canonical names.
         EXPECT_EQ(c.CertificateRules[1].KeySource, "server_generated");
         EXPECT_EQ(c.CertificateRules[2].KeySource, "client_supplied");
         EXPECT_EQ(c.CertificateRules[3].KeySource, "either");
       }},
      {"unknown algorithm becomes either", "<Certificate \"a\">\nKeyAlgorithm dsa\n</Certificate>",
       [](const ClientConfig& c) { EXPECT_EQ(c.CertificateRules[0].KeyAlgorithm, "either"); }},
  };
  // Any exception in one case is recorded as a failure and the loop goes on, so one bad case does
  // not hide the rest.
  for (const FieldCase& test : cases) {
    SCOPED_TRACE(test.name);
    std::ostringstream err;
    try {
      test.check(Parse(test.text, err));
    } catch (const std::exception& error) {
      ADD_FAILURE() << "unexpected error: " << error.what();
    }
  }
}

struct ErrorCase {
  const char* text;
  ErrorKind kind;
  const char* message;
};

TEST(ClientConfigParserTest, RejectsBadInputWithExactTexts) {
  // Tag spelling is case-sensitive and the name must be quoted; otherwise the tag is reported as
  // an unknown directive. 2147483648, one past the 32-bit maximum, fails just as 0 and 1.5 do.
  // Messages carry the "path:line:" prefix except the unterminated-block error and the invalid
  // KeyCustody errors. An empty quoted KeyCustody is the only kInvalidState case.
  const ErrorCase cases[] = {
      {"<certificate \"a\">\n</Certificate>", ErrorKind::kFormat,
       "/etc/varnel/agent.conf:1: unknown directive '<certificate'."},
      {"<Certificate a>", ErrorKind::kFormat, "/etc/varnel/agent.conf:1: unknown directive '<Certificate'."},
      {"\n<Certificate \"  \">", ErrorKind::kFormat,
       "/etc/varnel/agent.conf:2: Certificate primary DNS name is required."},
      {"<Certificate \"a\">\n<Certificate \"b\">", ErrorKind::kFormat,
       "/etc/varnel/agent.conf:2: nested <Certificate> blocks are not supported."},
      {"# note\n</Certificate>", ErrorKind::kFormat,
       "/etc/varnel/agent.conf:2: unexpected </Certificate> without a matching start tag."},
      {"<Certificate \"a\">\nStoragePath /x\n", ErrorKind::kFormat,
       "Unterminated <Certificate> block (missing </Certificate>)."},
      {"Bogus 1", ErrorKind::kFormat, "/etc/varnel/agent.conf:1: unknown directive 'Bogus'."},
      {"<Certificate \"a\">\nServerUrl x\n</Certificate>", ErrorKind::kFormat,
       "/etc/varnel/agent.conf:2: unknown certificate directive 'ServerUrl'."},
      {"ClientCertPath /x", ErrorKind::kFormat,
       "/etc/varnel/agent.conf:1: 'ClientCertPath' is no longer supported. Use IdentityPath, CertificateStoragePath, "
       "and KeyCustody tpm|tpm_wrapped_disk|software_sealed."},
      {"TRUSTCAPATH /x", ErrorKind::kFormat,
       "/etc/varnel/agent.conf:1: 'TRUSTCAPATH' is no longer supported. Use IdentityPath, CertificateStoragePath, "
       "and KeyCustody tpm|tpm_wrapped_disk|software_sealed."},
      {"IdentityRenewBeforeDays 0", ErrorKind::kFormat,
       "/etc/varnel/agent.conf:1: IdentityRenewBeforeDays must be a positive integer."},
      {"IdentityKeyRotationDays", ErrorKind::kFormat,
       "/etc/varnel/agent.conf:1: IdentityKeyRotationDays must be a positive integer."},
      {"IdentityKeyRotationDays 2147483648", ErrorKind::kFormat,
       "/etc/varnel/agent.conf:1: IdentityKeyRotationDays must be a positive integer."},
      {"IdentityKeyRotationDays 1.5", ErrorKind::kFormat,
       "/etc/varnel/agent.conf:1: IdentityKeyRotationDays must be a positive integer."},
      {"TpmCapacityWarnFreePercent 100", ErrorKind::kFormat,
       "/etc/varnel/agent.conf:1: TpmCapacityWarnFreePercent must be an integer from 1 to 99."},
      {"TovrinMeshEnabled maybe", ErrorKind::kFormat,
       "/etc/varnel/agent.conf:1: invalid boolean value 'maybe'. Use true/false."},
      {"<Certificate \"a\">\nRequested\n</Certificate>", ErrorKind::kFormat,
       "/etc/varnel/agent.conf:2: invalid boolean value ''. Use true/false."},
      {"<Certificate \"a\">\nFileName cert\n</Certificate>", ErrorKind::kFormat,
       "/etc/varnel/agent.conf:2: FileName requires two values: <type> <fileName>."},
      {"<Certificate \"a\">\nKeySource any\n</Certificate>", ErrorKind::kFormat,
       "/etc/varnel/agent.conf:2: KeySource does not support 'any'. Use client_supplied, server_generated, or "
       "either."},
      {"<Certificate \"a\">\nKeySource clients\n</Certificate>", ErrorKind::kFormat,
       "/etc/varnel/agent.conf:2: invalid KeySource 'clients'. Use client_supplied, server_generated, or either."},
      {"KeyCustody hsm", ErrorKind::kFormat, "Invalid KeyCustody 'hsm'. Use tpm, tpm_wrapped_disk, or software_sealed."},
      {"<Certificate \"a\">\nKeyCustody tpm2\n</Certificate>", ErrorKind::kFormat,
       "Invalid KeyCustody 'tpm2'. Use tpm, tpm_wrapped_disk, or software_sealed."},
      {"KeyCustody \"\"", ErrorKind::kInvalidState,
       "/etc/varnel/agent.conf:1: KeyCustody needs a value: use tpm, tpm_wrapped_disk, or software_sealed."},
  };
  // Each text must throw a Diagnostics::Error. If parsing returns, "no error" is recorded; an
  // exception of any other type escapes and fails the whole test.
  for (const ErrorCase& test : cases) {
    SCOPED_TRACE(test.text);
    std::ostringstream err;
    try {
      Parse(test.text, err);
      ADD_FAILURE() << "no error";
    } catch (const Diagnostics::Error& error) {
      EXPECT_EQ(error.Kind(), test.kind);
      EXPECT_EQ(error.Message(), test.message);
    }
  }
}

// The deprecated key is matched regardless of case and its value still sets TovrinMeshEnabled. One
// "[agent]"-prefixed warning, naming the path and line, goes to err on each parse.
TEST(ClientConfigParserTest, LegacyMeshDirectiveWarnsOnStandardErrorOnEveryParse) {
  std::ostringstream err;
  const ClientConfig config = Parse("# mesh\n\n\nreachabilitymeshenabled TRUE", err);
  EXPECT_TRUE(config.TovrinMeshEnabled);
  EXPECT_EQ(err.str(),
            "[agent] /etc/varnel/agent.conf:4: ReachabilityMeshEnabled is deprecated; use TovrinMeshEnabled.\n");
  // Clearing the buffer makes the second comparison see only the second parse's output, which
  // shows the warning is repeated rather than emitted once.
  err.str("");
  EXPECT_FALSE(Parse("ReachabilityMeshEnabled off", err).TovrinMeshEnabled);
  EXPECT_EQ(err.str(),
            "[agent] /etc/varnel/agent.conf:1: ReachabilityMeshEnabled is deprecated; use TovrinMeshEnabled.\n");
}

TEST(ClientConfigParserTest, LineSyntaxHelpers) {
  // A '#' inside a closed quote is kept, as is the blank before the real comment; with an unclosed
  // quote nothing is stripped.
  EXPECT_EQ(ClientConfigParser::StripComment("a \"#b\" # c"), "a \"#b\" ");
  EXPECT_EQ(ClientConfigParser::StripComment("a \"#b # c"), "a \"#b # c");
  // A key alone yields an empty value view.
  EXPECT_EQ(ClientConfigParser::ParseDirective("Key"), std::make_pair(std::string_view("Key"), std::string_view()));
  // Tabs and blanks both separate key from value, and one pair of surrounding quotes is removed,
  // so an empty quoted pair gives an empty value.
  EXPECT_EQ(ClientConfigParser::ParseDirective("Key\t \"v w\""),
            std::make_pair(std::string_view("Key"), std::string_view("v w")));
  EXPECT_EQ(ClientConfigParser::ParseDirective("Key \"\""), std::make_pair(std::string_view("Key"), std::string_view()));
}

}  // namespace
}  // namespace Varnel::Shared::Configuration
