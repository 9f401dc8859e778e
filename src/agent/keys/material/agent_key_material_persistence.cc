#include "agent/keys/material/agent_key_material_persistence.h"

#include <system_error>

#include "agent/keys/tpm_wrapped_disk_key_store.h"
#include "shared/base/ascii_text.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_private_key_reference.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "shared/keys/key_file_writer.h"

namespace Varnel::Agent::Keys {
namespace {

namespace fs = std::filesystem;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::KeyFileWriter;

const std::string* FindRuleFileName(const Shared::Configuration::ClientCertificateRule& rule) {
  for (const char* type : {"privkey", "key"}) {
    auto it = rule.FileNames.find(type);
    if (it != rule.FileNames.end()) return &it->second;
  }
  return nullptr;
}

// A name from a rule stays inside the deploy directory.
void EnsurePlainFileName(std::string_view name) {
  if (Shared::Base::IsBlank(name) || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    throw Shared::Diagnostics::ArgumentError("The private key file name '" + std::string(name) +
                                             "' of a certificate rule must be a plain file name in the "
                                             "certificate's directory.");
  }
}

void CopyIfPresent(const fs::path& source, const fs::path& target) {
  std::error_code error;
  if (!fs::is_regular_file(source, error)) return;
  const std::vector<std::uint8_t> bytes = KeyFileWriter::ReadAll(source);
  KeyFileWriter::WriteAtomically(target, std::span<const std::uint8_t>(bytes));
}

}  // namespace

std::string AgentKeyMaterialPersistence::ResolvePrivateKeyFileName(
    const Shared::Configuration::ClientCertificateRule& rule, AgentKeyCustodyKind storage) {
  const std::string* entry = FindRuleFileName(rule);
  if (entry == nullptr) {
    switch (storage) {
      case AgentKeyCustodyKind::TpmWrappedDisk:
        return std::string(TpmWrappedDiskKeyStore::kSidecarName);
      case AgentKeyCustodyKind::Tpm:
        return "privkey.keyref";
      default:
        return "privkey.sealed.enc";
    }
  }
  if (storage == AgentKeyCustodyKind::Tpm) {
    const std::string normalized = Shared::Keys::AgentPrivateKeyReferencePath::Normalize(*entry);
    const std::string name = fs::path(normalized).filename().string();
    EnsurePlainFileName(name);
    return name;
  }
  EnsurePlainFileName(*entry);
  return *entry;
}

void AgentKeyMaterialPersistence::TryPersistAsync(const Shared::Configuration::ClientConfig& config,
                                                  std::string_view primary_dns_name,
                                                  const Shared::Configuration::ClientCertificateRule& rule,
                                                  const Shared::Keys::AgentKeyGenerationResult& generated,
                                                  AgentKeyCustodyKind storage,
                                                  const ResolveDestinationDir& resolve_destination_dir,
                                                  Shared::Diagnostics::ILogger& logger, std::stop_token stop) {
  const std::string file_name = ResolvePrivateKeyFileName(rule, storage);
  const fs::path directory = resolve_destination_dir(primary_dns_name, rule);
  const fs::path key_path = directory / file_name;
  try {
    KeyFileWriter::CreatePrivateDirectories(directory);
    const auto& reference = generated.ReferencePtr();  // may be null
    if (storage == AgentKeyCustodyKind::TpmWrappedDisk) {
      const std::string label = reference == nullptr || Shared::Base::IsBlank(reference->ObjectLabel)
                                    ? Shared::Configuration::AgentIdentityLayout::SanitizeLabel(primary_dns_name)
                                    : reference->ObjectLabel;
      CopyTpmWrappedDeployableMaterial(config, label, directory);
      return;
    }
    if (reference != nullptr) {
      Shared::Keys::AgentPrivateKeyReferenceFile::Write(key_path.string(), *reference);
      return;
    }
    if (generated.PrivateKeyPem() && !Shared::Base::IsBlank(*generated.PrivateKeyPem())) {
      if (stop.stop_requested()) {
        throw Shared::Diagnostics::CanceledError("The private key was not written because the agent is stopping.");
      }
      KeyFileWriter::WriteAtomically(key_path, std::string_view(*generated.PrivateKeyPem()));
    }
  } catch (const Shared::Diagnostics::IoError&) {
    logger.LogWarning("issue: {Domain} could not write private key reference to {Path}; continuing with issuance request",
                      primary_dns_name, key_path.string());
  } catch (const fs::filesystem_error&) {
    logger.LogWarning("issue: {Domain} could not write private key reference to {Path}; continuing with issuance request",
                      primary_dns_name, key_path.string());
  }
}

void AgentKeyMaterialPersistence::CopyTpmWrappedDeployableMaterial(const Shared::Configuration::ClientConfig& config,
                                                                   std::string_view object_label,
                                                                   const fs::path& destination_dir) {
  const auto final_paths = TpmWrappedDiskKeyStore::ResolveMaterialPaths(config, object_label, false);
  const auto staged_paths = TpmWrappedDiskKeyStore::Staged(final_paths);
  std::error_code error;
  const auto& source = fs::is_regular_file(staged_paths.Blob, error) ? staged_paths : final_paths;
  KeyFileWriter::CreatePrivateDirectories(destination_dir);
  // Blob first, sidecar last, as the store writes its own pair.
  CopyIfPresent(source.Blob, destination_dir / TpmWrappedDiskKeyStore::kBlobName);
  CopyIfPresent(source.Sidecar, destination_dir / TpmWrappedDiskKeyStore::kSidecarName);
}

}  // namespace Varnel::Agent::Keys
