/*
 * Builds CSR subject defaults from a configuration certificate rule and merges policy defaults
 * with agent overrides into one request subject. RuleField trims each rule field but keeps an
 * empty one present, so HasAnyField still sees it. Merge resolves each field through MergeField,
 * where a present override wins and a blank one removes the field. The common name has its own
 * rule, which falls back to the primary DNS name.
 */
#include "shared/certificate/csr_subject.h"

#include "shared/configuration/client_config.h"
#include "shared/diagnostics/errors.h"
#include "shared/base/ascii_text.h"

namespace Varnel::Shared::Certificate {
namespace {


std::optional<std::string> RuleField(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string(Base::Trim(*value));
}

bool IsBlank(const std::optional<std::string>& value) { return !value || Base::IsBlank(*value); }

// Blank and absent both become nullopt here, which is how a blank override removes a field.
std::optional<std::string> TrimmedOrNone(const std::optional<std::string>& value) {
  if (IsBlank(value)) return std::nullopt;
  return std::string(Base::Trim(*value));
}

// An override that is present wins (a blank one removes the field); an absent
// override keeps the policy's value.
std::optional<std::string> MergeField(const std::optional<std::string>& policy,
                                      const std::optional<std::string>& override_value) {
  // Also covers an absent override with a blank policy value, which gives nullopt. For example,
  // policy " Acme " with override "" gives nullopt, and with no override it gives "Acme".
  if (override_value.has_value() || IsBlank(policy)) return TrimmedOrNone(override_value);
  return std::string(Base::Trim(*policy));
}

}  // namespace

std::optional<CsrSubjectDefaults> CsrSubjectDefaults::FromCertificateRule(
    const Configuration::ClientCertificateRule* rule) {
  if (rule == nullptr) return std::nullopt;
  CsrSubjectDefaults defaults;
  defaults.Organization = RuleField(rule->Organization);
  defaults.OrganizationalUnit = RuleField(rule->OrganizationalUnit);
  defaults.Locality = RuleField(rule->Locality);
  defaults.State = RuleField(rule->State);
  defaults.Country = RuleField(rule->Country);
  defaults.CommonName = RuleField(rule->SubjectCommonName);
  // A rule whose only field is Country "" still yields defaults, because HasAnyField tests
  // presence, not content.
  if (!defaults.HasAnyField()) return std::nullopt;
  return defaults;
}

ClientCsrSubjectOptions ClientCsrSubjectOptions::Merge(const std::optional<CsrSubjectDefaults>& policy_defaults,
                                                       const std::optional<CsrSubjectDefaults>& agent_overrides,
                                                       std::string_view primary_dns_name) {
  if (Base::IsBlank(primary_dns_name)) throw Diagnostics::ArgumentError("Primary DNS name is required.");
  const std::string primary(Base::Trim(primary_dns_name));
  // value_or makes a missing policy or missing overrides behave as if every field were absent.
  const CsrSubjectDefaults policy = policy_defaults.value_or(CsrSubjectDefaults{});
  const CsrSubjectDefaults overrides = agent_overrides.value_or(CsrSubjectDefaults{});

  ClientCsrSubjectOptions merged;
  if (overrides.CommonName.has_value()) {
    // Unlike the other fields, a blank common-name override falls back to the primary DNS name
    // instead of removing the field, because both branches set the common name.
    merged.CommonName = Base::IsBlank(*overrides.CommonName) ? primary
                                                                : std::string(Base::Trim(*overrides.CommonName));
  } else {
    merged.CommonName = IsBlank(policy.CommonName) ? primary : std::string(Base::Trim(*policy.CommonName));
  }
  merged.Organization = MergeField(policy.Organization, overrides.Organization);
  merged.OrganizationalUnit = MergeField(policy.OrganizationalUnit, overrides.OrganizationalUnit);
  merged.Locality = MergeField(policy.Locality, overrides.Locality);
  merged.State = MergeField(policy.State, overrides.State);
  merged.Country = MergeField(policy.Country, overrides.Country);
  return merged;
}

}  // namespace Varnel::Shared::Certificate
