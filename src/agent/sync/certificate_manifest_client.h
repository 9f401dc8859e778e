// Fetches the certificate manifest with its entity-tag cache, and the
// catalogue detail of one certificate.
//
// The cache (the last entity tag and the rows of the last successful answer)
// lives as long as this object, which the sync worker keeps for the life of
// the process, so a stopped and restarted worker still sends If-None-Match.
// Used only on the sync worker thread.
#ifndef VARNEL_AGENT_SYNC_CERTIFICATE_MANIFEST_CLIENT_H_
#define VARNEL_AGENT_SYNC_CERTIFICATE_MANIFEST_CLIENT_H_

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "shared/http/http_client.h"
#include "agent/sync/certificate_manifest.h"
#include "shared/diagnostics/logger.h"

namespace Varnel::Agent::Sync {

using ManifestEntries = std::shared_ptr<const std::vector<ManifestEntry>>;

struct ManifestFetchResult {
  bool Ok = false;
  ManifestEntries Entries;  // null on failure
  bool ShouldRetryQuickly = false;
  std::string RetryMessage;  // empty on success, never empty on failure
};

struct CertificateDetailFetchResult {
  bool Ok = false;
  std::optional<CertificateDetail> Detail;
  std::optional<int> StatusCode;  // set whenever an answer arrived
};

class CertificateManifestClient {
 public:
  // GET "/clients/me/certificates" with If-None-Match once a tag is known.
  // An unreachable server, another send failure or a non-success status
  // give a failed result (logged as the manifest fetch logs it); a 304
  // reuses the cached rows. A malformed body throws (the cache is then
  // unchanged); a cancellation throws CanceledError.
  ManifestFetchResult FetchManifestAsync(Shared::Http::IHttpClient& client, std::string_view server_url,
                                         Shared::Diagnostics::ILogger& logger, std::stop_token stop);

  // GET "/certificates/<name>"; send failures and malformed bodies throw.
  static CertificateDetailFetchResult FetchCertificateDetailAsync(Shared::Http::IHttpClient& client,
                                                                  std::string_view server_url,
                                                                  std::string_view primary_dns_name,
                                                                  std::stop_token stop);

  // Copies the cached rows into storage of their own. Called once the cycle
  // that read them has freed its temporaries: rows allocated among those
  // temporaries would keep their pages resident through the wait between
  // cycles. Rows someone else still holds are left where they are.
  void CompactCache();

  const std::optional<std::string>& LastManifestEtag() const { return last_manifest_etag_; }
  const ManifestEntries& CachedManifestEntries() const { return cached_manifest_entries_; }

 private:
  std::optional<std::string> last_manifest_etag_;
  ManifestEntries cached_manifest_entries_;
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_CERTIFICATE_MANIFEST_CLIENT_H_
