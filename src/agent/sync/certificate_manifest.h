// The server's certificate manifest: one row per certificate granted to this
// agent (what the agent may do with it, its issuance state and key policy),
// the catalogue detail of one certificate, and the readers that build them
// from the server's JSON (snake_case names first, camelCase second).
//
// Rows are immutable values; the parser is stateless. Any thread.
#ifndef VARNEL_AGENT_SYNC_CERTIFICATE_MANIFEST_H_
#define VARNEL_AGENT_SYNC_CERTIFICATE_MANIFEST_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shared/base/heap_optional.h"
#include "shared/certificate/csr_subject.h"
#include "shared/diagnostics/logger.h"
#include "shared/keys/certificate_key_algorithm_kind.h"
#include "shared/keys/certificate_key_custody_kind.h"

namespace Varnel::Agent::Sync {

// The GUID that stands for "no request".
inline constexpr std::string_view kEmptyGuid = "00000000-0000-0000-0000-000000000000";

struct ManifestEntry {
  // The issuance request behind the current material (36 lower-case
  // hyphenated characters), kEmptyGuid when none.
  std::string RequestId{kEmptyGuid};
  // As sent; never blank.
  std::string PrimaryDNSName;
  // Trimmed and lower-cased; "either" when absent.
  std::string KeySource{"either"};
  Shared::Keys::CertificateKeyCustodyKind KeyCustody = Shared::Keys::CertificateKeyCustodyKind::TpmPreferred;
  bool AllowedDownload = false;
  bool AllowedIssue = false;
  bool AllowedRenew = false;  // read, not acted on
  bool IsExpiringSoon = false;
  bool IssuanceInProgress = false;
  bool ReplacementRequired = false;
  bool RekeyRequired = false;
  Shared::Keys::CertificateKeyAlgorithmKind KeyAlgorithm = Shared::Keys::CertificateKeyAlgorithmKind::Either;
  std::optional<Shared::Keys::CertificateKeyAlgorithmKind> IssuedKeyAlgorithm;
  // Rarely set and large: kept out of line, so that the rows of a big
  // manifest stay small.
  Shared::Base::HeapOptional<Shared::Certificate::CsrSubjectFields> IssuedSubject;
  Shared::Base::HeapOptional<Shared::Certificate::CsrSubjectDefaults> CsrSubjectDefaults;

  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

// The catalogue detail of one certificate.
struct CertificateDetail {
  std::string PrimaryDNSName;  // the name that was asked for
  std::vector<std::string> DNSNames;
  std::optional<Shared::Certificate::CsrSubjectDefaults> CsrSubjectDefaults;
  std::optional<Shared::Keys::CertificateKeyCustodyKind> KeyCustody;
  std::optional<std::string> KeySource;  // as sent
};

class CertificateManifestParser {
 public:
  // The rows of a manifest body (a JSON array of objects). A row without a
  // primary DNS name is skipped with the warning "sync: manifest entry
  // missing primaryDnsName; skipping". A body that is not JSON, a root that
  // is not an array, an element that is not an object, or a strict member
  // of the wrong type throws JsonError.
  static std::vector<ManifestEntry> ParseManifest(std::string_view body, Shared::Diagnostics::ILogger& logger);

  // One row; nullopt for a row without a primary DNS name (not logged here).
  static std::optional<ManifestEntry> ParseEntry(const nlohmann::json& element);

  // The catalogue detail (a JSON object) of `primary_dns_name`. Throws
  // JsonError for a malformed body.
  static CertificateDetail ParseCertificateDetail(std::string_view body, std::string_view primary_dns_name);

  // "key_custody" (else "keyCustody"): the five words trimmed in any case;
  // absent, not a string, blank or another word give TpmPreferred.
  static Shared::Keys::CertificateKeyCustodyKind ParseManifestKeyCustody(const nlohmann::json& object);
  // "key_algorithm" (else "keyAlgorithm"); absent or not a string: Either.
  static Shared::Keys::CertificateKeyAlgorithmKind ParseKeyAlgorithm(const nlohmann::json& object);
  // Absent (null pointer) or JSON null: nothing; an object: the subject;
  // anything else throws JsonError.
  static std::optional<Shared::Certificate::CsrSubjectFields> ParseIssuedSubject(const nlohmann::json* value);
  // Like ParseIssuedSubject, but nothing when no field was set.
  static std::optional<Shared::Certificate::CsrSubjectDefaults> ParseCsrSubjectDefaults(const nlohmann::json* value);

  // The server's "error" text of an answer body, or nothing.
  static std::optional<std::string> TryReadApiError(std::string_view body);
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_CERTIFICATE_MANIFEST_H_
