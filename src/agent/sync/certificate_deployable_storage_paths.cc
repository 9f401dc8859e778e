/*
 * Works out the directory each certificate's files are deployed into. A DNS name must pass a
 * per-label check and stay inside its parent before it can name a subdirectory, and a directory
 * already on disk whose name matches without case is reused. BuildDestinationDirectoryMap resolves
 * one directory per rule name, then gives every name that shares a path with another its own
 * subdirectory under that path. A name that cannot be resolved maps to an empty path.
 */
#include "agent/sync/certificate_deployable_storage_paths.h"

#include <algorithm>
#include <vector>

#include "agent/sync/existing_dns_directories.h"
#include "shared/base/ascii_text.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Sync {
namespace {

using Shared::Configuration::ClientCertificateRule;
using Shared::Configuration::ClientConfig;
using Shared::Base::IsBlank;
using Shared::Base::Trim;

// The longest DNS name and the longest single label that are accepted.
constexpr std::size_t kMaxDnsNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

// Only ASCII letters, digits and hyphens are accepted, and a hyphen may stand anywhere in a label,
// including first or last.
bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Absolute and normal, without a trailing separator, so "/srv/a" and
// "/srv/a/" are recognised as the same directory.
std::filesystem::path FullPath(const std::filesystem::path& path) {
  std::filesystem::path full = std::filesystem::absolute(path).lexically_normal();
  // "/srv/a/" normalises to a path with an empty file name, so its parent "/srv/a" is taken; a
  // root such as "/" has no relative path and is kept.
  if (!full.has_filename() && full.has_relative_path()) full = full.parent_path();
  return full;
}

bool IsInside(const std::filesystem::path& child, const std::filesystem::path& parent) {
  auto normal_parent = parent.lexically_normal();
  auto relative = child.lexically_normal().lexically_relative(normal_parent);
  // An empty result (no relative path between them) or "." (the same path) counts as not inside,
  // so a child equal to its parent is refused.
  if (relative.empty() || relative == ".") return false;
  auto first = *relative.begin();
  // For example, parent "/srv" and child "/srv/../etc" give "../etc", whose first element is "..",
  // so the child is not inside.
  return first != ".." && !relative.is_absolute();
}

}  // namespace

// "*.example.com" loses its "*." prefix, then "example" and "com" each pass; "a..b" and "a." fail
// on an empty label, and "*." alone fails because nothing follows the prefix.
bool CertificateDeployableStoragePaths::IsValidDnsDirectoryName(std::string_view dns_name) {
  if (dns_name.empty() || dns_name.size() > kMaxDnsNameLength) return false;
  std::string_view rest = dns_name;
  if (rest.substr(0, 2) == "*.") rest.remove_prefix(2);
  if (rest.empty()) return false;
  for (;;) {
    std::size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabelLength) return false;
    if (!std::all_of(label.begin(), label.end(), IsLabelChar)) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

std::filesystem::path CertificateDeployableStoragePaths::JoinDnsDirectory(const std::filesystem::path& parent,
                                                                        std::string_view dns_name,
                                                                        ExistingDnsDirectories* existing) {
  std::filesystem::path joined = parent / std::string(dns_name);
  // An empty parent marks a name refused before; it never means the
  // working directory.
  if (parent.empty() || !IsValidDnsDirectoryName(dns_name) || !IsInside(joined, parent)) {
    throw Shared::Diagnostics::InvalidStateError("Certificate name '" + std::string(dns_name) +
                                                 "' is not a valid DNS name and cannot name a deploy directory; "
                                                 "no file was written for it.");
  }
  // DNS names compare without case: the directory an earlier spelling
  // created is the certificate's, not a stale twin beside a new one.
  ExistingDnsDirectories once;
  // Without a shared cache, a temporary one serves only this call; when no case-variant directory
  // exists, the joined path is used.
  return (existing != nullptr ? *existing : once).Find(parent, dns_name).value_or(joined);
}

std::optional<std::filesystem::path> CertificateDeployableStoragePaths::FindExistingDirectoryIgnoringCase(
    const std::filesystem::path& parent, std::string_view dns_name) {
  return ExistingDnsDirectories().Find(parent, dns_name);
}

std::filesystem::path CertificateDeployableStoragePaths::ResolveRawDestinationDirectory(
    const ClientConfig& config, std::string_view dns_name, const ClientCertificateRule* rule,
    ExistingDnsDirectories* existing) {
  // A rule's StoragePath is taken as given: it is neither validated nor joined with the DNS name.
  if (rule != nullptr && !IsBlank(rule->StoragePath)) return std::filesystem::path(rule->StoragePath);
  std::filesystem::path storage(Shared::Configuration::AgentIdentityPathResolver::ResolveCertificateStoragePath(config));
  return JoinDnsDirectory(storage, dns_name, existing);
}

DestinationDirectoryMap CertificateDeployableStoragePaths::BuildDestinationDirectoryMap(
    const ClientConfig& config, Shared::Diagnostics::ILogger* logger, ExistingDnsDirectories* existing) {
  DestinationDirectoryMap map;
  std::vector<std::string> order;  // DNS names in rule order
  for (const auto& rule : config.CertificateRules) {
    // Only the first rule for a name decides its directory; later rules with that name are
    // skipped.
    if (map.count(rule.PrimaryDNSName) != 0) continue;
    std::filesystem::path directory;
    try {
      // Full paths make "/srv/a" and "/srv/a/" land in the same group below.
      directory = FullPath(ResolveRawDestinationDirectory(config, rule.PrimaryDNSName, &rule, existing));
    } catch (const Shared::Diagnostics::InvalidStateError&) {
      directory.clear();  // refused again, with its message, when the certificate is synced
    }
    map.emplace(rule.PrimaryDNSName, directory);
    order.push_back(rule.PrimaryDNSName);
  }

  // Paths shared by more than one name, in the order they first occur.
  std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> groups;
  std::map<std::filesystem::path, std::size_t> group_of_path;
  for (const auto& name : order) {
    const auto& path = map.at(name);
    if (path.empty()) continue;
    // Groups keep the order in which their paths first occur, and each new path's index is the
    // current group count.
    auto [it, inserted] = group_of_path.try_emplace(path, groups.size());
    if (inserted) {
      groups.push_back({path, {name}});
    } else {
      groups[it->second].second.push_back(name);
    }
  }
  // Starting from a copy lets names whose path is unshared keep it unchanged.
  DestinationDirectoryMap result = map;
  for (auto& [path, names] : groups) {
    if (names.size() < 2) continue;
    // Sorted without case, so the warning lists the names in a stable order.
    std::sort(names.begin(), names.end(), Shared::Base::CaseInsensitiveLess{});
    if (logger != nullptr) {
      logger->LogWarning("sync: certificates {Names} share storage directory {Path}; using per-DNS subdirectories",
                         names, path.string());
    }
    for (const auto& name : names) {
      try {
        // For example, a.example and b.example both with StoragePath "/srv/certs" become
        // "/srv/certs/a.example" and "/srv/certs/b.example".
        result[name] = JoinDnsDirectory(path, name, existing);
      } catch (const Shared::Diagnostics::InvalidStateError&) {
        result[name].clear();
      }
    }
  }
  return result;
}

}  // namespace Varnel::Agent::Sync
