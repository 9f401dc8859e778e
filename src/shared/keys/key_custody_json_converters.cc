#include "shared/keys/key_custody_json_converters.h"

#include <nlohmann/json.hpp>

#include "shared/diagnostics/errors.h"
#include "shared/base/ascii_text.h"

namespace Varnel::Shared::Keys {
namespace {

using Diagnostics::JsonError;

template <typename Json>
AgentIdentityCustodyProfileKind ReadProfile(const Json& token) {
  if (!token.is_string()) throw JsonError("custody profile must be a string.");
  if (auto kind = TryParseAgentIdentityCustodyProfile(token.template get_ref<const std::string&>())) return *kind;
  throw JsonError("custody profile must be tpm_backed or software_sealed.");
}

// The raw text of a token for an error message: a string as it is, any other
// value in its JSON form.
template <typename Json>
std::string RawText(const Json& token) {
  if (token.is_string()) return token.template get<std::string>();
  return token.dump();
}

template <typename Json>
CertificateKeyAlgorithmKind ReadAlgorithm(const Json& token) {
  if (token.is_null()) return CertificateKeyAlgorithmKind::Either;
  if (!token.is_string()) throw JsonError("Invalid key algorithm: '" + RawText(token) + "'.");
  const auto& text = token.template get_ref<const std::string&>();
  if (auto kind = CertificateKeyAlgorithmFormatting::TryParseKnown(text)) return *kind;
  throw JsonError("Invalid key algorithm: '" + text + "'.");
}

template <typename Json>
CertificateKeyCustodyKind ReadCustody(const Json& token) {
  constexpr const char* kMessage =
      "keyCustody must be tpm_required, tpm_preferred, tpm_wrapped_disk, software_sealed, or either.";
  if (token.is_null()) return CertificateKeyCustodyKind::TpmPreferred;
  if (!token.is_string()) throw JsonError(kMessage);
  const auto& text = token.template get_ref<const std::string&>();
  if (Base::IsBlank(text)) return CertificateKeyCustodyKind::TpmPreferred;
  const std::string word = Base::ToLowerAscii(Base::Trim(text));
  if (word == "tpm_required") return CertificateKeyCustodyKind::TpmRequired;
  if (word == "tpm_preferred") return CertificateKeyCustodyKind::TpmPreferred;
  if (word == "tpm_wrapped_disk") return CertificateKeyCustodyKind::TpmWrappedDisk;
  if (word == "software_sealed") return CertificateKeyCustodyKind::SoftwareSealed;
  if (word == "either") return CertificateKeyCustodyKind::Either;
  throw JsonError(kMessage);
}

}  // namespace

std::string AgentIdentityCustodyProfileKindJsonConverter::Write(AgentIdentityCustodyProfileKind kind) {
  const std::optional<std::string_view> word = AgentIdentityCustodyProfileToWord(kind);
  if (!word.has_value()) throw JsonError("unknown custody profile.");
  return std::string(*word);
}
AgentIdentityCustodyProfileKind AgentIdentityCustodyProfileKindJsonConverter::Read(const nlohmann::json& token) {
  return ReadProfile(token);
}
AgentIdentityCustodyProfileKind AgentIdentityCustodyProfileKindJsonConverter::Read(
    const nlohmann::ordered_json& token) {
  return ReadProfile(token);
}

std::string CertificateKeyAlgorithmKindJsonConverter::Write(CertificateKeyAlgorithmKind kind) {
  return std::string(CertificateKeyAlgorithmFormatting::ToSnakeCase(kind));
}
CertificateKeyAlgorithmKind CertificateKeyAlgorithmKindJsonConverter::Read(const nlohmann::json& token) {
  return ReadAlgorithm(token);
}
CertificateKeyAlgorithmKind CertificateKeyAlgorithmKindJsonConverter::Read(const nlohmann::ordered_json& token) {
  return ReadAlgorithm(token);
}

std::string CertificateKeyCustodyKindJsonConverter::Write(CertificateKeyCustodyKind kind) {
  return std::string(CertificateKeyCustodyToJsonWord(kind));
}
CertificateKeyCustodyKind CertificateKeyCustodyKindJsonConverter::Read(const nlohmann::json& token) {
  return ReadCustody(token);
}
CertificateKeyCustodyKind CertificateKeyCustodyKindJsonConverter::Read(const nlohmann::ordered_json& token) {
  return ReadCustody(token);
}

}  // namespace Varnel::Shared::Keys
