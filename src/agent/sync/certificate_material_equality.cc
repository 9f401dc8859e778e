/*
 * Compares certificate material from the server with the file already deployed. IsEquivalent first
 * takes exact byte equality, which serves every type, including keys. For "cert", "chain" and
 * "fullchain" it then splits both sides into PEM certificate blocks, turns each block into a SHA-1
 * thumbprint, and compares the two lists position by position. A remote block that does not parse
 * throws; a local one only makes the file not equivalent.
 */
#include "agent/sync/certificate_material_equality.h"

#include <memory>
#include <optional>

#include "agent/sync/deploy_file_system.h"
#include "shared/base/ascii_text.h"
#include "shared/crypto/crypto_error.h"
#include "shared/crypto/x509_certificate.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Sync {
namespace {

// Matched exactly and case-sensitively by find, so a lower-case or differently dashed marker
// yields no block.
constexpr std::string_view kBeginMarker = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndMarker = "-----END CERTIFICATE-----";

using Shared::Base::EqualsIgnoreCase;

// The thumbprint of one PEM block, or nothing when it does not parse.
std::optional<std::string> TryThumbprint(std::string_view block) {
  try {
    // Only CryptographicError is turned into "no thumbprint"; any other exception from parsing
    // propagates to the caller.
    return Shared::Crypto::X509Certificate::FromPem(block).Sha1ThumbprintHex();
  } catch (const Shared::Crypto::CryptographicError&) {
    return std::nullopt;
  }
}

// Thumbprints of every block; nothing when any block does not parse.
std::optional<std::vector<std::string>> TryReadThumbprints(std::string_view pem_bytes) {
  std::vector<std::string> thumbprints;
  for (std::string_view block : CertificateSyncMaterialEquality::SplitCertificatePemBlocks(pem_bytes)) {
    auto thumbprint = TryThumbprint(block);
    // One bad block voids the whole list, so a file with two good blocks and one broken one is not
    // compared on the good two.
    if (!thumbprint) return std::nullopt;
    thumbprints.push_back(std::move(*thumbprint));
  }
  return thumbprints;
}

}  // namespace

bool CertificateSyncMaterialEquality::IsCertificateType(std::string_view type) {
  return EqualsIgnoreCase(type, "cert") || EqualsIgnoreCase(type, "chain") ||
         EqualsIgnoreCase(type, "fullchain");
}

bool CertificateSyncMaterialEquality::IsEquivalent(const std::filesystem::path& local_path,
                                                   std::string_view remote_bytes, std::string_view type) {
  if (FileContentsEqual(local_path, remote_bytes)) return true;
  if (!IsCertificateType(type)) return false;
  // A missing local file returns false here, before the remote bytes are parsed, so bad server
  // material only throws when something is deployed to compare against.
  auto size = DeployFileSystem::TryFileSize(local_path);
  if (!size) return false;
  // The server's material must parse before it can be compared or deployed.
  std::vector<std::string> remote = ReadCertificateThumbprints(remote_bytes);
  auto local_bytes = DeployFileSystem::TryReadFile(local_path, kMaxLocalFileBytes);
  if (!local_bytes) return false;
  // A local file that no longer parses is replaced, never a lasting failure.
  auto local = TryReadThumbprints(*local_bytes);
  // Example: a local chain of 2 blocks against a remote chain of 3 gives false; remote text with
  // no markers gives an empty list and also false, so the file is rewritten.
  if (!local || local->empty() || remote.empty() || local->size() != remote.size()) return false;
  for (std::size_t i = 0; i < remote.size(); ++i) {
    // Thumbprints are compared ignoring case.
    if (!EqualsIgnoreCase((*local)[i], remote[i])) return false;
  }
  return true;
}

bool CertificateSyncMaterialEquality::FileContentsEqual(const std::filesystem::path& path, std::string_view bytes) {
  auto size = DeployFileSystem::TryFileSize(path);
  // Sizes are compared first, so a file of a different length is never read, and the read is
  // capped at the expected length.
  if (!size || *size != bytes.size()) return false;
  auto content = DeployFileSystem::TryReadFile(path, bytes.size());
  return content && *content == bytes;
}

std::vector<std::string> CertificateSyncMaterialEquality::ReadCertificateThumbprints(std::string_view pem_bytes) {
  auto thumbprints = TryReadThumbprints(pem_bytes);
  if (!thumbprints) {
    throw Shared::Diagnostics::FormatError("The certificate material from the server holds a block that is not a valid certificate.");
  }
  return *thumbprints;
}

std::vector<std::string_view> CertificateSyncMaterialEquality::SplitCertificatePemBlocks(std::string_view text) {
  std::vector<std::string_view> blocks;
  std::size_t position = 0;
  for (;;) {
    std::size_t begin = text.find(kBeginMarker, position);
    if (begin == std::string_view::npos) break;
    // The END marker is searched from this BEGIN onward; a BEGIN with no END after it stops the
    // scan, so a trailing unterminated block is dropped.
    std::size_t end = text.find(kEndMarker, begin);
    if (end == std::string_view::npos) break;
    std::size_t stop = end + kEndMarker.size();
    blocks.push_back(text.substr(begin, stop - begin));
    // Scanning resumes after the END marker, so text between blocks is skipped.
    position = stop;
  }
  return blocks;
}

}  // namespace Varnel::Agent::Sync
