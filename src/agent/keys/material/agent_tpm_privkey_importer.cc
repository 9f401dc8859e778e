#include "agent/keys/material/agent_tpm_privkey_importer.h"

#include <locale.h>
#include <wctype.h>

#include <set>
#include <system_error>

#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/keys/material/agent_key_material_persistence.h"
#include "agent/keys/software_rsa_signer.h"
#include "agent/keys/tpm/tpm_pkcs11_access_gate.h"
#include "agent/keys/tpm_capacity_probe.h"
#include "shared/configuration/certificate_download.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "shared/keys/key_file_writer.h"
#include "shared/keys/pem_bytes.h"

namespace Varnel::Agent::Tpm {
namespace {

namespace fs = std::filesystem;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::AgentKeyCustodyResolver;
using Shared::Keys::AgentPrivateKeyReference;
using Result = AgentTpmPrivkeyImporter::Result;

// Letters of every script and decimal digits, as the C library's UTF-8
// character classes know them.
bool IsLetterOrDigit(char32_t code_point) {
  if (code_point < 0x80) {
    return (code_point >= 'a' && code_point <= 'z') || (code_point >= 'A' && code_point <= 'Z') ||
           (code_point >= '0' && code_point <= '9');
  }
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8 != static_cast<locale_t>(nullptr) && iswalnum_l(static_cast<wint_t>(code_point), utf8) != 0;
}

// One code point from `text` at `index` (advanced past it); nullopt for a
// byte that starts no valid sequence (then one byte is consumed).
std::optional<char32_t> NextCodePoint(std::string_view text, std::size_t& index) {
  const auto lead = static_cast<unsigned char>(text[index++]);
  if (lead < 0x80) return lead;
  std::size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  if (extra == 0 || lead > 0xF4 || index + extra > text.size()) return std::nullopt;
  char32_t value = lead & (0x3F >> extra);
  for (std::size_t i = 0; i < extra; ++i) {
    const auto next = static_cast<unsigned char>(text[index + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  index += extra;
  return value;
}

std::vector<std::uint8_t> PemPublicKey(std::string_view pem) {
  const Shared::Keys::SecretBytes der = Shared::Keys::PemBytes::ToPkcs8Der(pem);
  return Keys::SoftwareRsaSigner::FromPkcs8Der(der.span())->PublicKeySpkiDer();
}

// The token already holds this key under the label the deploy directory's
// reference names.
bool AlreadyImported(Keys::IAgentPrivateKeyStore& store, const fs::path& reference_path, std::string_view label,
                     std::string_view pem) {
  AgentPrivateKeyReference reference;
  std::string ignored;
  std::error_code error;
  if (!fs::is_regular_file(reference_path, error) ||
      !Shared::Keys::AgentPrivateKeyReferenceFile::TryRead(reference_path.string(), reference, ignored) ||
      reference.Storage != AgentKeyCustodyKind::Tpm || reference.ObjectLabel != label) {
    return false;
  }
  try {
    return store.CreateRsaSigner(reference)->PublicKeySpkiDer() == PemPublicKey(pem);
  } catch (const std::exception&) {
    return false;  // no such object, or a key that is not RSA: import (and report) it
  }
}

}  // namespace

std::string AgentTpmPrivkeyImporter::SanitizeTpmObjectLabel(std::string_view primary_dns_name) {
  std::string label;
  std::size_t index = 0;
  while (index < primary_dns_name.size()) {
    const std::size_t start = index;
    const std::optional<char32_t> code_point = NextCodePoint(primary_dns_name, index);
    if (code_point && IsLetterOrDigit(*code_point)) {
      label.append(primary_dns_name.substr(start, index - start));
    } else {
      label.append(code_point && *code_point > 0xFFFF ? "--" : "-");
    }
  }
  const std::size_t first = label.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return label.substr(first, label.find_last_not_of('-') - first + 1);
}

void AgentTpmPrivkeyImporter::RemoveStrayPrivateKeyPemFiles(const fs::path& destination_dir,
                                                             std::string_view key_ref_file_name,
                                                             const Shared::Configuration::ClientCertificateRule* rule) {
  std::set<std::string> names;
  for (const char* token : {"privkey", "key", "concat", "pem-bundle"}) {
    const auto item = Shared::Configuration::CertificateDownload::Lookup(token);
    if (!item) continue;
    names.insert(item->FileName);
    if (rule == nullptr) continue;
    for (const std::string& type : {std::string(token), item->Type}) {
      auto it = rule->FileNames.find(type);
      if (it != rule->FileNames.end()) names.insert(it->second);
    }
  }
  for (const std::string& name : names) {
    // Only plain names directly in the directory.
    if (name.empty() || name == key_ref_file_name || name == "." || name == ".." ||
        name.find('/') != std::string::npos) {
      continue;
    }
    std::error_code error;
    const fs::path path = destination_dir / name;
    if (fs::is_regular_file(fs::symlink_status(path, error))) fs::remove(path, error);
  }
}

Result AgentTpmPrivkeyImporter::ImportDownloadedPrivateKey(
    const Shared::Configuration::ClientConfig& config, const Shared::Configuration::ClientCertificateRule* rule,
    std::string_view primary_dns_name, const fs::path& destination_dir, std::string_view pem_bytes,
    Shared::Diagnostics::ILogger& logger, std::optional<std::string>& error,
    const std::optional<std::string>& object_label, const Host& host) {
  error.reset();
  if (AgentKeyCustodyResolver::ResolveForCertificate(config, rule) != AgentKeyCustodyKind::Tpm) {
    return Result::kNotTpmCustody;
  }
  return TpmPkcs11AccessGate::Run([&]() -> Result {
    try {
      const std::string_view pem = pem_bytes;
      const std::string label = object_label.value_or(
          AgentKeyCustodyResolver::ResolveTpmObjectLabel(config, rule, SanitizeTpmObjectLabel(primary_dns_name)));
      const std::unique_ptr<Keys::IAgentPrivateKeyStore> store =
          host.CreateStore ? host.CreateStore(config, rule)
                           : Keys::AgentPrivateKeyStoreFactory::CreateForCertificate(config, rule);
      const std::string file_name =
          rule != nullptr ? Keys::AgentKeyMaterialPersistence::ResolvePrivateKeyFileName(*rule, AgentKeyCustodyKind::Tpm)
                          : "privkey.keyref";
      const fs::path reference_path = destination_dir / file_name;
      if (AlreadyImported(*store, reference_path, label, pem)) return Result::kUnchanged;

      if (host.EnsureCanCreateKey) {
        host.EnsureCanCreateKey(config);
      } else {
        TpmCapacityProbe::EnsureCanCreateKey(config);
      }
      const AgentPrivateKeyReference reference = store->ImportServerGeneratedPrivateKey(label, pem);
      Shared::Keys::KeyFileWriter::CreatePrivateDirectories(destination_dir);
      Shared::Keys::AgentPrivateKeyReferenceFile::Write(reference_path.string(), reference);
      RemoveStrayPrivateKeyPemFiles(destination_dir, file_name, rule);
      logger.LogInformation("sync: {Domain} imported server-generated private key into TPM ({Label})",
                            primary_dns_name, label);
      return Result::kImported;
    } catch (const Shared::Diagnostics::NotSupportedError& failure) {
      error = failure.Message();
      logger.LogWarning("sync: {Domain} could not import private key into TPM ({Reason})", primary_dns_name,
                        failure.Message());
    } catch (const std::exception&) {
      error = std::string(kImportFailed);
      logger.LogWarning("sync: {Domain} could not import private key into TPM", primary_dns_name);
    }
    return Result::kFailed;
  });
}

bool AgentTpmPrivkeyImporter::TryImportDownloadedPrivateKey(const Shared::Configuration::ClientConfig& config,
                                                            const Shared::Configuration::ClientCertificateRule* rule,
                                                            std::string_view primary_dns_name,
                                                            const fs::path& destination_dir, std::string_view pem_bytes,
                                                            Shared::Diagnostics::ILogger& logger,
                                                            std::optional<std::string>& error) {
  return ImportDownloadedPrivateKey(config, rule, primary_dns_name, destination_dir, pem_bytes, logger, error) ==
         Result::kImported;
}

}  // namespace Varnel::Agent::Tpm
