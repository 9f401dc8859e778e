#include "agent/keys/material/certificate_key_labels.h"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "agent/keys/material/agent_key_material_persistence.h"
#include "agent/keys/material/agent_tpm_privkey_importer.h"
#include "agent/keys/tpm_wrapped_disk_key_store.h"
#include "shared/base/hex_text.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "shared/keys/tpm_wrapped_disk_sidecar.h"

namespace Varnel::Agent::Keys {
namespace {

namespace fs = std::filesystem;
using Shared::Keys::AgentKeyCustodyKind;

struct Candidate {
  const CertificateKeyLabels::Certificate* certificate;
  std::string label;
};

// Whether the certificate's deploy directory already names `label` as the
// label of its key.
bool DeployDirNamesLabel(const CertificateKeyLabels::Certificate& certificate, std::string_view label) {
  const Shared::Configuration::ClientCertificateRule empty_rule;
  const auto& rule = certificate.Rule != nullptr ? *certificate.Rule : empty_rule;
  std::error_code error;
  for (AgentKeyCustodyKind custody : {AgentKeyCustodyKind::Tpm, AgentKeyCustodyKind::SoftwareSealed}) {
    fs::path path;
    try {
      path = fs::path(certificate.DeployDir) / AgentKeyMaterialPersistence::ResolvePrivateKeyFileName(rule, custody);
    } catch (const std::exception&) {
      continue;
    }
    Shared::Keys::AgentPrivateKeyReference reference;
    std::string ignored;
    if (fs::is_regular_file(path, error) &&
        Shared::Keys::AgentPrivateKeyReferenceFile::TryRead(path.string(), reference, ignored) &&
        reference.ObjectLabel == label) {
      return true;
    }
  }
  Shared::Keys::TpmWrappedDiskSidecar sidecar;
  std::string ignored;
  return Shared::Keys::TpmWrappedDiskSidecar::TryRead(
             (fs::path(certificate.DeployDir) / TpmWrappedDiskKeyStore::kSidecarName).string(), sidecar, ignored) &&
         sidecar.ObjectLabel == label;
}

}  // namespace

std::string CertificateKeyLabels::DistinctLabel(std::string_view label, std::string_view primary_dns_name) {
  const std::string name = Shared::Base::ToLowerAscii(primary_dns_name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(name.data(), name.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(label) + "-" + Shared::Base::ToLowerHex(std::span<const std::uint8_t>(digest, 4));
}

CertificateKeyLabels::LabelsByDns CertificateKeyLabels::Assign(const Shared::Configuration::ClientConfig& config,
                                                               const std::vector<Certificate>& certificates,
                                                               Shared::Diagnostics::ILogger& logger) {
  // Groups by the file-name form of the label: equal labels share it, and
  // so do labels that would share a key file.
  std::map<std::string, std::vector<Candidate>> groups;
  for (const Certificate& certificate : certificates) {
    std::string label;
    try {
      label = Shared::Keys::AgentKeyCustodyResolver::ResolveTpmObjectLabel(
          config, certificate.Rule, Tpm::AgentTpmPrivkeyImporter::SanitizeTpmObjectLabel(certificate.PrimaryDnsName));
    } catch (const std::exception&) {
      continue;
    }
    groups[Shared::Configuration::AgentIdentityLayout::SanitizeLabel(label)].push_back({&certificate, label});
  }
  // A certificate whose key already has its distinct label keeps it, also
  // once the certificate it collided with is gone.
  LabelsByDns labels;
  for (auto& [file_form, members] : groups) {
    std::erase_if(members, [&labels](const Candidate& member) {
      std::string distinct = DistinctLabel(member.label, member.certificate->PrimaryDnsName);
      if (!DeployDirNamesLabel(*member.certificate, distinct)) return false;
      labels[member.certificate->PrimaryDnsName] = std::move(distinct);
      return true;
    });
  }
  for (auto& [file_form, members] : groups) {
    if (members.empty()) continue;
    if (members.size() == 1) {
      labels[members.front().certificate->PrimaryDnsName] = members.front().label;
      continue;
    }
    std::sort(members.begin(), members.end(), [](const Candidate& a, const Candidate& b) {
      return Shared::Base::ToLowerAscii(a.certificate->PrimaryDnsName) <
             Shared::Base::ToLowerAscii(b.certificate->PrimaryDnsName);
    });
    std::vector<const Candidate*> owners;
    for (const Candidate& member : members) {
      if (DeployDirNamesLabel(*member.certificate, member.label)) owners.push_back(&member);
    }
    const Candidate* keeper = owners.size() == 1 ? owners.front() : &members.front();
    for (const Candidate& member : members) {
      if (&member == keeper) {
        labels[member.certificate->PrimaryDnsName] = member.label;
        continue;
      }
      std::string distinct = DistinctLabel(member.label, member.certificate->PrimaryDnsName);
      logger.LogWarning("sync: {Domain} key label {Label} collides with that of {Other}; using {Distinct}",
                        member.certificate->PrimaryDnsName, member.label, keeper->certificate->PrimaryDnsName,
                        distinct);
      labels[member.certificate->PrimaryDnsName] = std::move(distinct);
    }
  }
  return labels;
}

}  // namespace Varnel::Agent::Keys
