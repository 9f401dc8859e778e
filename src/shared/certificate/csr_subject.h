// CSR subject records: the defaults or overrides of a certificate's subject
// (server policy, a <Certificate> block), the merged subject of one request,
// and the subject of an issued certificate as the manifest reports it.
// Plain values with member-wise equality; any thread.
#ifndef VARNEL_SHARED_CERTIFICATE_CSR_SUBJECT_H_
#define VARNEL_SHARED_CERTIFICATE_CSR_SUBJECT_H_

#include <optional>
#include <string>
#include <string_view>

namespace Varnel::Shared::Configuration {
struct ClientCertificateRule;
}

namespace Varnel::Shared::Certificate {

// Default or override subject fields; nullopt means absent, "" present but
// empty (an override that is present but empty removes the policy's field).
struct CsrSubjectDefaults {
  std::optional<std::string> Organization{};
  std::optional<std::string> OrganizationalUnit{};
  std::optional<std::string> Locality{};
  std::optional<std::string> State{};
  std::optional<std::string> Country{};
  std::optional<std::string> CommonName{};

  bool HasAnyField() const noexcept {
    return Organization || OrganizationalUnit || Locality || State || Country || CommonName;
  }

  // The rule's Organization, OrganizationalUnit, Locality, State, Country and
  // SubjectCommonName, each trimmed when present (an empty one stays present);
  // nullopt for no rule or when all six are absent.
  static std::optional<CsrSubjectDefaults> FromCertificateRule(const Configuration::ClientCertificateRule* rule);

  friend bool operator==(const CsrSubjectDefaults&, const CsrSubjectDefaults&) = default;
};

// The merged subject of one request.
struct ClientCsrSubjectOptions {
  std::string CommonName{};
  std::optional<std::string> Organization{};
  std::optional<std::string> OrganizationalUnit{};
  std::optional<std::string> Locality{};
  std::optional<std::string> State{};
  std::optional<std::string> Country{};

  // Policy defaults merged with agent overrides; see the .cc for the rules.
  // A blank primary DNS name: ArgumentError "Primary DNS name is required.".
  static ClientCsrSubjectOptions Merge(const std::optional<CsrSubjectDefaults>& policy_defaults,
                                       const std::optional<CsrSubjectDefaults>& agent_overrides,
                                       std::string_view primary_dns_name);

  friend bool operator==(const ClientCsrSubjectOptions&, const ClientCsrSubjectOptions&) = default;
};

// The subject of a certificate the server issued.
struct CsrSubjectFields {
  std::optional<std::string> CommonName{};
  std::optional<std::string> Organization{};
  std::optional<std::string> OrganizationalUnit{};
  std::optional<std::string> Locality{};
  std::optional<std::string> StateOrProvince{};
  std::optional<std::string> Country{};
  std::optional<std::string> EmailAddress{};

  friend bool operator==(const CsrSubjectFields&, const CsrSubjectFields&) = default;
};

}  // namespace Varnel::Shared::Certificate

#endif  // VARNEL_SHARED_CERTIFICATE_CSR_SUBJECT_H_
