// Decides whether downloaded certificate material differs from the deployed
// file: byte-equal files are equal, and certificate files ("cert", "chain",
// "fullchain") that hold the same certificates in the same order are
// equivalent even when their PEM wrapping differs.
//
// Stateless; any thread. OpenSSL stays in the .cc.
#ifndef VARNEL_AGENT_SYNC_CERTIFICATE_MATERIAL_EQUALITY_H_
#define VARNEL_AGENT_SYNC_CERTIFICATE_MATERIAL_EQUALITY_H_

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Agent::Sync {

class CertificateSyncMaterialEquality {
 public:
  // A local file larger than this is never read for a comparison.
  static constexpr std::size_t kMaxLocalFileBytes = 16 * 1024 * 1024;

  // True when the local file holds `remote_bytes` exactly, or, for the
  // certificate types, the same certificates in the same order. A local file
  // that is missing, unreadable or no longer parses is not equivalent (it is
  // replaced). A remote certificate block that does not parse throws
  // FormatError: the server's material is not deployed.
  static bool IsEquivalent(const std::filesystem::path& local_path, std::string_view remote_bytes,
                           std::string_view type);

  // The file exists and holds exactly `bytes`.
  static bool FileContentsEqual(const std::filesystem::path& path, std::string_view bytes);

  // Upper-case SHA-1 hex thumbprints of the DER of every certificate block,
  // in order. A block that does not parse throws FormatError.
  static std::vector<std::string> ReadCertificateThumbprints(std::string_view pem_bytes);

  // The "-----BEGIN CERTIFICATE-----" ... "-----END CERTIFICATE-----" blocks
  // of `text`, markers included; text outside blocks is ignored.
  static std::vector<std::string_view> SplitCertificatePemBlocks(std::string_view text);

  static bool IsCertificateType(std::string_view type);
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_CERTIFICATE_MATERIAL_EQUALITY_H_
