/*
 * Tests the key-custody helpers: KeyCustody word parsing and resolution from ClientConfig and
 * certificate rules, label resolution and reserved agent labels, merging and checking certificate
 * custody demands, private-key download denial, key-algorithm parsing and the three JSON
 * converters. Each test calls static functions with literal inputs and compares results or
 * exception messages, so the exact error wording is part of what is checked. No state is shared
 * between tests.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/configuration/client_config.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/keys/certificate_key_custody_kind.h"
#include "shared/keys/certificate_key_source_kind.h"
#include "shared/keys/key_custody_json_converters.h"
#include "shared/keys/reserved_key_labels.h"

namespace Varnel::Shared::Keys {
namespace {

using Configuration::ClientCertificateRule;
using Configuration::ClientConfig;
using Diagnostics::ArgumentError;
using Diagnostics::FormatError;
using Diagnostics::JsonError;

// Blank input means no custody was given and yields nullopt rather than an error. Other text is
// trimmed, including a trailing tab, and matched in any case, so "  TPM  " gives Tpm.
TEST(AgentKeyCustodyTest, ParsesWordsTrimmedInAnyCase) {
  struct Case {
    const char* text;
    std::optional<AgentKeyCustodyKind> expected;
  } cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"  TPM  ", AgentKeyCustodyKind::Tpm},
      {"Tpm_Wrapped_Disk", AgentKeyCustodyKind::TpmWrappedDisk},
      {"software_sealed\t", AgentKeyCustodyKind::SoftwareSealed},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseAgentKeyCustody(c.text), c.expected) << c.text;
}

// The message quotes the text exactly as passed, so " hsm " keeps its spaces. "tpm2" shows that a
// word starting with a known one is still rejected.
TEST(AgentKeyCustodyTest, UnknownWordQuotesTheUntrimmedText) {
  for (const char* text : {"hsm", " hsm ", "tpm2"}) {
    try {
      ParseAgentKeyCustody(text);
      ADD_FAILURE() << text;
    } catch (const FormatError& e) {
      EXPECT_EQ(e.Message(),
                std::string("Invalid KeyCustody '") + text + "'. Use tpm, tpm_wrapped_disk, or software_sealed.");
    }
  }
}

TEST(AgentKeyCustodyTest, ConfigWords) {
  EXPECT_EQ(AgentKeyCustodyResolver::ToConfigValue(AgentKeyCustodyKind::Tpm), "tpm");
  EXPECT_EQ(AgentKeyCustodyResolver::ToConfigValue(AgentKeyCustodyKind::TpmWrappedDisk), "tpm_wrapped_disk");
  EXPECT_EQ(AgentKeyCustodyResolver::ToConfigValue(AgentKeyCustodyKind::SoftwareSealed), "software_sealed");
  // A value outside the enum, here 9, is written as software_sealed.
  EXPECT_EQ(AgentKeyCustodyResolver::ToConfigValue(static_cast<AgentKeyCustodyKind>(9)), "software_sealed");
}

// A default ClientConfig resolves to Tpm, and a rule's own word overrides the config's. A null
// rule or a blank rule word falls back to the config word, which is also matched in any case. An
// unknown rule word throws FormatError instead of falling back.
TEST(AgentKeyCustodyResolverTest, GlobalAndPerCertificate) {
  ClientConfig config;
  EXPECT_EQ(AgentKeyCustodyResolver::ResolveGlobal(config), AgentKeyCustodyKind::Tpm);
  config.KeyCustody = "tpm";
  ClientCertificateRule rule;
  rule.KeyCustody = "software_sealed";
  EXPECT_EQ(AgentKeyCustodyResolver::ResolveForCertificate(config, &rule), AgentKeyCustodyKind::SoftwareSealed);
  EXPECT_EQ(AgentKeyCustodyResolver::ResolveForCertificate(config, nullptr), AgentKeyCustodyKind::Tpm);
  rule.KeyCustody = " ";
  config.KeyCustody = "TPM_WRAPPED_DISK";
  EXPECT_EQ(AgentKeyCustodyResolver::ResolveForCertificate(config, &rule), AgentKeyCustodyKind::TpmWrappedDisk);
  rule.KeyCustody = "hsm";
  EXPECT_THROW(AgentKeyCustodyResolver::ResolveForCertificate(config, &rule), FormatError);
}

// The token label defaults to varnel-agent and is trimmed when set. With no rule label, or a null
// rule, the fallback is returned unchanged, keeping its leading space. A label set on the rule is
// trimmed and used instead.
TEST(AgentKeyCustodyResolverTest, Labels) {
  ClientConfig config;
  EXPECT_EQ(AgentKeyCustodyResolver::ResolveTpmTokenLabel(config), "varnel-agent");
  config.TpmTokenLabel = "  mytoken ";
  EXPECT_EQ(AgentKeyCustodyResolver::ResolveTpmTokenLabel(config), "mytoken");

  ClientCertificateRule rule;
  EXPECT_EQ(AgentKeyCustodyResolver::ResolveTpmObjectLabel(config, &rule, " web-example-com"), " web-example-com");
  EXPECT_EQ(AgentKeyCustodyResolver::ResolveTpmObjectLabel(config, nullptr, "fallback"), "fallback");
  rule.TpmObjectLabel = "  custom ";
  EXPECT_EQ(AgentKeyCustodyResolver::ResolveTpmObjectLabel(config, &rule, "fallback"), "custom");
}

// agent-identity and varnel-dek-wrap are reserved as exact, case-sensitive matches, and so is any
// label starting with agent-rotate-, even that prefix alone. A different case, an extra suffix,
// the prefix inside a longer name and the empty label all pass.
TEST(ReservedKeyLabelsTest, CertificatesNeverUseTheAgentsOwnLabels) {
  for (const char* label : {"agent-identity", "agent-rotate-0123abcd", "agent-rotate-", "varnel-dek-wrap"}) {
    EXPECT_TRUE(ReservedKeyLabels::IsReservedLabel(label)) << label;
    EXPECT_THROW(ReservedKeyLabels::EnsureCertificateLabel(label), ArgumentError) << label;
  }
  for (const char* label : {"Agent-Identity", "agent-identity2", "web-example-com", "", "xagent-rotate-1"}) {
    EXPECT_FALSE(ReservedKeyLabels::IsReservedLabel(label)) << label;
    EXPECT_NO_THROW(ReservedKeyLabels::EnsureCertificateLabel(label)) << label;
  }
  try {
    ReservedKeyLabels::EnsureCertificateLabel("varnel-dek-wrap");
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.Message(),
              "The key label 'varnel-dek-wrap' is reserved for the agent's own keys and cannot be used for a "
              "certificate.");
  }
  // The label resolver refuses them too, from a rule or as the fallback.
  ClientConfig config;
  ClientCertificateRule rule;
  rule.TpmObjectLabel = "agent-identity";
  EXPECT_THROW(AgentKeyCustodyResolver::ResolveTpmObjectLabel(config, &rule, "web"), ArgumentError);
  EXPECT_THROW(AgentKeyCustodyResolver::ResolveTpmObjectLabel(config, nullptr, "agent-rotate-x"), ArgumentError);
}

// The stricter demand wins in either order: SoftwareSealed with TpmRequired gives TpmRequired both
// ways. Either gives way to the other side, but two Either values become TpmPreferred.
// TpmPreferred with TpmWrappedDisk is expected to give TpmPreferred.
TEST(CertificateKeyCustodyResolutionTest, MergeTakesTheStricterDemand) {
  using K = CertificateKeyCustodyKind;
  struct Case {
    K a, b, expected;
  } cases[] = {
      {K::Either, K::Either, K::TpmPreferred},
      {K::SoftwareSealed, K::TpmRequired, K::TpmRequired},
      {K::TpmRequired, K::SoftwareSealed, K::TpmRequired},
      {K::TpmWrappedDisk, K::Either, K::TpmWrappedDisk},
      {K::Either, K::SoftwareSealed, K::SoftwareSealed},
      {K::TpmPreferred, K::TpmWrappedDisk, K::TpmPreferred},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CertificateKeyCustodyResolution::MergeKeyCustodyRequirements(c.a, c.b), c.expected)
        << static_cast<int>(c.a) << "," << static_cast<int>(c.b);
  }
  // A value outside the enum ranks 0.
  EXPECT_EQ(CertificateKeyCustodyResolution::RequirementStrictness(static_cast<K>(42)), 0);
}

// In these cases TpmRequired is met only by the Tpm tier, and SoftwareSealed meets TpmPreferred
// but not TpmWrappedDisk. The TPM PKCS#11 object tier accepts Either and RSA4096 but not
// ECDSAP256.
TEST(CertificateKeyCustodyResolutionTest, TiersAndAlgorithms) {
  using K = CertificateKeyCustodyKind;
  using T = AgentKeyCustodyKind;
  EXPECT_FALSE(CertificateKeyCustodyResolution::AgentTierSatisfiesRequirement(T::TpmWrappedDisk, K::TpmRequired));
  EXPECT_TRUE(CertificateKeyCustodyResolution::AgentTierSatisfiesRequirement(T::Tpm, K::TpmRequired));
  EXPECT_TRUE(CertificateKeyCustodyResolution::AgentTierSatisfiesRequirement(T::SoftwareSealed, K::TpmPreferred));
  EXPECT_FALSE(CertificateKeyCustodyResolution::AgentTierSatisfiesRequirement(T::SoftwareSealed, K::TpmWrappedDisk));
  EXPECT_TRUE(CertificateKeyCustodyResolution::AgentTierSatisfiesRequirement(T::Tpm, K::TpmWrappedDisk));
  EXPECT_TRUE(CertificateKeyCustodyResolution::TpmPkcs11ObjectTierSupportsKeyAlgorithm(CertificateKeyAlgorithmKind::Either));
  EXPECT_TRUE(CertificateKeyCustodyResolution::TpmPkcs11ObjectTierSupportsKeyAlgorithm(CertificateKeyAlgorithmKind::RSA4096));
  EXPECT_FALSE(
      CertificateKeyCustodyResolution::TpmPkcs11ObjectTierSupportsKeyAlgorithm(CertificateKeyAlgorithmKind::ECDSAP256));
}

// Only ClientSupplied keys are denied, and only for file types that carry the private key. The
// type is trimmed and case-insensitive, so "  PrivKey " is denied while fullchain is not.
// ServerGenerated and Either do not deny privkey.
TEST(CertificatePrivateKeyRetentionTest, DeniesKeyCarryingTypesForClientSuppliedKeys) {
  using S = CertificateKeySourceKind;
  EXPECT_TRUE(CertificatePrivateKeyRetention::DeniesPrivateKeyDownload(S::ClientSupplied, "  PrivKey "));
  for (const char* type : {"key", "CONCAT", "pem-bundle"}) {
    EXPECT_TRUE(CertificatePrivateKeyRetention::DeniesPrivateKeyDownload(S::ClientSupplied, type)) << type;
  }
  EXPECT_FALSE(CertificatePrivateKeyRetention::DeniesPrivateKeyDownload(S::ClientSupplied, "fullchain"));
  EXPECT_FALSE(CertificatePrivateKeyRetention::DeniesPrivateKeyDownload(S::ServerGenerated, "privkey"));
  EXPECT_FALSE(CertificatePrivateKeyRetention::DeniesPrivateKeyDownload(S::Either, "privkey"));
}

// Parse accepts the enum name or the snake-case word, in any case and with surrounding spaces. An
// unknown word such as dsa, or the empty string, gives Either instead of throwing, unlike the JSON
// converter below.
TEST(CertificateKeyAlgorithmFormattingTest, ParseAndFormat) {
  using A = CertificateKeyAlgorithmKind;
  struct Case {
    const char* text;
    A expected;
  } cases[] = {{"ECDSAP384", A::ECDSAP384}, {" ecdsa_p384 ", A::ECDSAP384}, {"dsa", A::Either}, {"", A::Either},
               {"RSA2048", A::RSA2048},     {"rsa_4096", A::RSA4096},       {"EcDsaP521", A::ECDSAP521}};
  for (const Case& c : cases) EXPECT_EQ(CertificateKeyAlgorithmFormatting::Parse(c.text), c.expected) << c.text;
  EXPECT_EQ(CertificateKeyAlgorithmFormatting::ToSnakeCase(A::RSA4096), "rsa_4096");
  EXPECT_EQ(CertificateKeyAlgorithmFormatting::ToSnakeCase(static_cast<A>(7)), "either");
}

// Runs f and returns the JsonError message; other exception types pass through. When nothing is
// thrown it returns "(no error)", so the comparing assertion fails with a readable value.
template <typename F>
std::string JsonErrorOf(F&& f) {
  try {
    f();
  } catch (const JsonError& e) {
    return e.Message();
  }
  return "(no error)";
}

// Unlike the other two converters, this reader neither trims nor folds case, so TPM_BACKED fails.
// Write throws for an unknown value instead of choosing a default.
TEST(KeyCustodyJsonConvertersTest, CustodyProfileIsCaseSensitive) {
  using C = AgentIdentityCustodyProfileKindJsonConverter;
  EXPECT_EQ(C::Write(AgentIdentityCustodyProfileKind::TpmBacked), "tpm_backed");
  EXPECT_EQ(C::Read(nlohmann::json("software_sealed")), AgentIdentityCustodyProfileKind::SoftwareSealed);
  EXPECT_EQ(JsonErrorOf([] { C::Read(nlohmann::json("TPM_BACKED")); }),
            "custody profile must be tpm_backed or software_sealed.");
  EXPECT_EQ(JsonErrorOf([] { C::Read(nlohmann::json(1)); }), "custody profile must be a string.");
  EXPECT_EQ(JsonErrorOf([] { C::Write(static_cast<AgentIdentityCustodyProfileKind>(5)); }),
            "unknown custody profile.");
}

// Null, from either JSON type, and a blank string both read as Either. A valid word is trimmed and
// case-folded, while the error quotes the raw text with its spaces.
TEST(KeyCustodyJsonConvertersTest, AlgorithmAndCustody) {
  using A = CertificateKeyAlgorithmKindJsonConverter;
  EXPECT_EQ(A::Read(nlohmann::ordered_json(nullptr)), CertificateKeyAlgorithmKind::Either);
  EXPECT_EQ(A::Read(nlohmann::json("  ")), CertificateKeyAlgorithmKind::Either);
  EXPECT_EQ(A::Read(nlohmann::json(" EcdsaP256 ")), CertificateKeyAlgorithmKind::ECDSAP256);
  EXPECT_EQ(JsonErrorOf([] { A::Read(nlohmann::json(" dsa ")); }), "Invalid key algorithm: ' dsa '.");
  EXPECT_EQ(A::Write(static_cast<CertificateKeyAlgorithmKind>(9)), "either");

  using C = CertificateKeyCustodyKindJsonConverter;
  // The custody reader turns null and empty into TpmPreferred, not Either, and writes an unknown
  // value as tpm_preferred.
  EXPECT_EQ(C::Read(nlohmann::json(nullptr)), CertificateKeyCustodyKind::TpmPreferred);
  EXPECT_EQ(C::Read(nlohmann::json("")), CertificateKeyCustodyKind::TpmPreferred);
  EXPECT_EQ(C::Read(nlohmann::json(" TPM_Required")), CertificateKeyCustodyKind::TpmRequired);
  EXPECT_EQ(JsonErrorOf([] { C::Read(nlohmann::json("hsm")); }),
            "keyCustody must be tpm_required, tpm_preferred, tpm_wrapped_disk, software_sealed, or either.");
  EXPECT_EQ(C::Write(static_cast<CertificateKeyCustodyKind>(9)), "tpm_preferred");
  EXPECT_EQ(C::Write(CertificateKeyCustodyKind::Either), "either");
}

}  // namespace
}  // namespace Varnel::Shared::Keys
