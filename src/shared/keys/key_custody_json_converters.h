// How the custody kinds travel in the agent's JSON documents (request bodies,
// identity.meta.json). Failures throw Diagnostics::JsonError with the
// sentences below, so the JSON read or write that uses them fails with it.
// Stateless; any thread.
#ifndef VARNEL_SHARED_KEYS_KEY_CUSTODY_JSON_CONVERTERS_H_
#define VARNEL_SHARED_KEYS_KEY_CUSTODY_JSON_CONVERTERS_H_

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "shared/keys/agent_identity_custody_profile_kind.h"
#include "shared/keys/certificate_key_algorithm_kind.h"
#include "shared/keys/certificate_key_custody_kind.h"

namespace Varnel::Shared::Keys {

// custody_profile: writes "tpm_backed" or "software_sealed" (another value:
// "unknown custody profile."). Reads only a JSON string equal, case-sensitively,
// to one of the two words ("custody profile must be a string." /
// "custody profile must be tpm_backed or software_sealed.").
class AgentIdentityCustodyProfileKindJsonConverter {
 public:
  static std::string Write(AgentIdentityCustodyProfileKind kind);
  static AgentIdentityCustodyProfileKind Read(const nlohmann::json& token);
  static AgentIdentityCustodyProfileKind Read(const nlohmann::ordered_json& token);
};

// Writes the canonical word ("either" for unknown values). Reads null or a
// blank string as Either; otherwise the trimmed, lower-cased text must be a
// canonical or accepted word ("Invalid key algorithm: '<raw>'.").
class CertificateKeyAlgorithmKindJsonConverter {
 public:
  static std::string Write(CertificateKeyAlgorithmKind kind);
  static CertificateKeyAlgorithmKind Read(const nlohmann::json& token);
  static CertificateKeyAlgorithmKind Read(const nlohmann::ordered_json& token);
};

// Writes the JSON word (a value outside the table as "tpm_preferred"). Reads
// null or a blank string as TpmPreferred; otherwise the trimmed, lower-cased
// text must be one of the five words ("keyCustody must be tpm_required,
// tpm_preferred, tpm_wrapped_disk, software_sealed, or either.").
class CertificateKeyCustodyKindJsonConverter {
 public:
  static std::string Write(CertificateKeyCustodyKind kind);
  static CertificateKeyCustodyKind Read(const nlohmann::json& token);
  static CertificateKeyCustodyKind Read(const nlohmann::ordered_json& token);
};

}  // namespace Varnel::Shared::Keys

#endif  // VARNEL_SHARED_KEYS_KEY_CUSTODY_JSON_CONVERTERS_H_
