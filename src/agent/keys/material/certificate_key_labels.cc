#include "agent/keys/material/certificate_key_labels.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <functional>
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
  std::uint32_t index;  // in the certificates given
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
  // Certificates are grouped by the file-name form of their label: equal
  // labels share it, and so do labels that would share a key file. Nearly
  // every group has one member, so the groups are found through a sorted
  // array of hashes of that form, and only the members of one hash are
  // ever held as text at a time.
  auto default_label = [&config](const Certificate& certificate) -> std::optional<std::string> {
    try {
      return Shared::Keys::AgentKeyCustodyResolver::ResolveTpmObjectLabel(
          config, certificate.Rule, Tpm::AgentTpmPrivkeyImporter::SanitizeTpmObjectLabel(certificate.PrimaryDnsName));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  struct Keyed {
    std::size_t hash;
    std::uint32_t index;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(certificates.size());
  for (std::size_t i = 0; i < certificates.size(); ++i) {
    std::optional<std::string> label = default_label(certificates[i]);
    if (!label) continue;
    keyed.push_back({std::hash<std::string>{}(Shared::Configuration::AgentIdentityLayout::SanitizeLabel(*label)),
                     static_cast<std::uint32_t>(i)});
  }
  std::sort(keyed.begin(), keyed.end(),
            [](const Keyed& a, const Keyed& b) { return a.hash != b.hash ? a.hash < b.hash : a.index < b.index; });

  // What each certificate was given; the labels are made again at the end.
  enum class Given : std::uint8_t { kNothing, kDefault, kDistinct };
  std::vector<Given> given(certificates.size(), Given::kNothing);
  // A certificate whose key already has its distinct label keeps it, also
  // once the certificate it collided with is gone.
  auto keeps_distinct = [&given](std::vector<Candidate>& members) {
    std::erase_if(members, [&given](const Candidate& member) {
      if (!DeployDirNamesLabel(*member.certificate,
                               DistinctLabel(member.label, member.certificate->PrimaryDnsName))) {
        return false;
      }
      given[member.index] = Given::kDistinct;
      return true;
    });
  };
  std::vector<std::pair<std::string, std::vector<Candidate>>> collisions;
  for (std::size_t run = 0; run < keyed.size();) {
    std::size_t run_end = run + 1;
    while (run_end < keyed.size() && keyed[run_end].hash == keyed[run].hash) ++run_end;
    std::vector<std::pair<std::string, Candidate>> members;
    for (std::size_t k = run; k < run_end; ++k) {
      const Certificate& certificate = certificates[keyed[k].index];
      std::string label = *default_label(certificate);
      std::string file_form = Shared::Configuration::AgentIdentityLayout::SanitizeLabel(label);
      members.push_back({std::move(file_form), Candidate{&certificate, keyed[k].index, std::move(label)}});
    }
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t first = 0; first < members.size();) {
      std::size_t last = first + 1;
      while (last < members.size() && members[last].first == members[first].first) ++last;
      std::vector<Candidate> group;
      for (std::size_t m = first; m < last; ++m) group.push_back(std::move(members[m].second));
      keeps_distinct(group);
      if (group.size() == 1) {
        given[group.front().index] = Given::kDefault;
      } else if (!group.empty()) {
        collisions.emplace_back(std::move(members[first].first), std::move(group));
      }
      first = last;
    }
    run = run_end;
  }

  // Within a group that still collides, the certificate whose deploy
  // directory names the label keeps it (when none or several do, the one
  // whose name sorts first); the others get their distinct labels.
  std::sort(collisions.begin(), collisions.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [file_form, members] : collisions) {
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
        given[member.index] = Given::kDefault;
        continue;
      }
      logger.LogWarning("sync: {Domain} key label {Label} collides with that of {Other}; using {Distinct}",
                        member.certificate->PrimaryDnsName, member.label, keeper->certificate->PrimaryDnsName,
                        DistinctLabel(member.label, member.certificate->PrimaryDnsName));
      given[member.index] = Given::kDistinct;
    }
  }
  collisions = {};

  std::size_t count = 0, text = 0;
  for (std::size_t i = 0; i < certificates.size(); ++i) {
    if (given[i] == Given::kNothing) continue;
    ++count;
    text += certificates[i].PrimaryDnsName.size();
  }
  AssignedKeyLabels::Builder labels(count, text);
  for (std::size_t i = 0; i < certificates.size(); ++i) {
    if (given[i] == Given::kNothing) continue;
    const Certificate& certificate = certificates[i];
    std::string label = *default_label(certificate);
    if (given[i] == Given::kDistinct) label = DistinctLabel(label, certificate.PrimaryDnsName);
    labels.Add(certificate.PrimaryDnsName, label);
  }
  return std::move(labels).Build();
}

}  // namespace Varnel::Agent::Keys
