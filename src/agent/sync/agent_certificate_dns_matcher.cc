/*
 * Finds the leaf certificate deployed in a directory and tests whether a certificate carries a
 * given DNS name. TryLoadSyncedLeafCertificate tries candidate file names in order and hands each
 * to TryLoadLeafCertificateFromPemFile. That function reads the file within a size bound, cuts out
 * PEM blocks with ExtractPemCertificateBlocks and parses the first block.
 * CertificateContainsDnsName reads the subject-alternative-name DNS entries through OpenSSL, falls
 * back to the subject common name, and compares without regard to case.
 */
#include "agent/sync/agent_certificate_dns_matcher.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <system_error>

#include "agent/sync/deploy_key_names.h"
#include "agent/sync/deploy_file_system.h"
#include "shared/base/ascii_text.h"

namespace Varnel::Agent::Sync::AgentCertificateDnsMatcher {
namespace {

namespace fs = std::filesystem;
using Shared::Crypto::X509Certificate;

// Deployed certificate files are small; a larger file is not a certificate
// file of this agent.
constexpr std::size_t kMaxCertificateFileBytes = 1024 * 1024;

std::vector<std::string> SubjectAltDnsNames(const X509Certificate& certificate) {
  std::vector<std::string> names;
  // The decoded name list belongs to this function and is freed below. Null means the certificate
  // has no such extension.
  auto* general_names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate.NativeHandle(), NID_subject_alt_name, nullptr, nullptr));
  if (general_names == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(general_names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general_names, i);
    // IP, e-mail and other name kinds are skipped.
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* text = name->d.dNSName;
    // Copied by length, so the bytes are taken as stored.
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                       static_cast<std::size_t>(ASN1_STRING_length(text)));
  }
  GENERAL_NAMES_free(general_names);
  return names;
}

}  // namespace

std::vector<std::string> ExtractPemCertificateBlocks(std::string_view text) {
  std::vector<std::string> blocks;
  std::string current;
  bool inside = false;
  std::size_t start = 0;
  // "<=" plus the break below also handles a last line with no newline, and an empty text yields
  // no block.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line;
    for (char c : text.substr(start, end - start)) {
      if (c != '\r') line.push_back(c);
    }
    // A BEGIN line starts a fresh block, dropping any unfinished one. A block that never reaches
    // END is not returned.
    if (Shared::Base::ContainsIgnoreCase(line, "BEGIN CERTIFICATE")) {
      current = line + "\n";
      inside = true;
    } else if (inside) {
      current += line + "\n";
      if (Shared::Base::ContainsIgnoreCase(line, "END CERTIFICATE")) {
        blocks.push_back(std::move(current));
        current.clear();
        inside = false;
      }
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return blocks;
}

std::optional<X509Certificate> TryLoadLeafCertificateFromPemFile(const fs::path& path) {
  auto text = DeployFileSystem::TryReadFile(path, kMaxCertificateFileBytes);
  if (!text) return std::nullopt;
  auto blocks = ExtractPemCertificateBlocks(*text);
  try {
    // With no block found, the whole text is handed to the parser as it is.
    return X509Certificate::FromPem(blocks.empty() ? *text : blocks.front());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<X509Certificate> TryLoadSyncedLeafCertificate(const fs::path& directory,
                                                            const Shared::Configuration::ClientCertificateRule* rule) {
  std::error_code error;
  if (!fs::is_directory(directory, error)) return std::nullopt;
  std::vector<std::string> candidates;
  auto add = [&](std::string name) {
    // Keeps the first occurrence, so a rule name equal to a default name is tried once, in the
    // rule's position.
    if (std::find(candidates.begin(), candidates.end(), name) == candidates.end()) candidates.push_back(std::move(name));
  };
  for (const char* type : {"fullchain", "cert", "chain"}) {
    if (auto name = DeployKeyNames::RuleFileName(rule, type)) add(*name);
  }
  for (const char* name : {"fullchain.pem", "cert.pem", "chain.pem"}) add(name);
  for (const auto& name : candidates) {
    if (auto certificate = TryLoadLeafCertificateFromPemFile(directory / name)) return certificate;
  }
  // Fallback scan of the directory in iteration order; the first ".pem" regular file that parses
  // wins.
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!Shared::Base::EndsWithIgnoreCase(name, ".pem") || !it->is_regular_file(error)) continue;
    if (auto certificate = TryLoadLeafCertificateFromPemFile(it->path())) return certificate;
  }
  return std::nullopt;
}

bool CertificateContainsDnsName(const X509Certificate& certificate, std::string_view dns_name) {
  std::string_view wanted = Shared::Base::Trim(dns_name);
  // A blank name never matches.
  if (wanted.empty()) return false;
  std::vector<std::string> names = SubjectAltDnsNames(certificate);
  // The common name counts only when the extension holds no DNS entry.
  if (names.empty()) {
    if (auto common_name = certificate.SubjectCommonName()) names.push_back(*common_name);
  }
  // Exact comparison ignoring case, so "*.example.com" matches only that literal text.
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return Shared::Base::EqualsIgnoreCase(name, wanted); });
}

}  // namespace Varnel::Agent::Sync::AgentCertificateDnsMatcher
