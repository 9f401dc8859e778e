/*
 * Fetches the server's certificate manifest with a conditional GET and sorts each outcome into a
 * result with a quick-retry flag and a message. On success it stores the rows and the response's
 * entity tag. A later call sends that tag as If-None-Match, and a 304 hands back the same cached
 * row vector. CompactCache is meant to run after a cycle, to move those cached rows into storage
 * of their own. The certificate detail fetch keeps no state and lets send and parse failures
 * propagate.
 */
#include "agent/sync/certificate_manifest_client.h"

#include "agent/sync/certificate_sync_diagnostics.h"
#include "agent/sync/sync_urls.h"
#include "shared/api/varnel_api_routes.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Sync {
namespace {

using Shared::Diagnostics::ErrorKind;
using Shared::Diagnostics::HttpRequestError;

// The opaque part of an entity tag. A weak tag (W/"...") loses its marker
// too: sent back in double quotes it still matches under the weak
// comparison that If-None-Match uses, where `"W/"..."` would never match.
std::string StripQuotes(std::string_view tag) {
  // Example: `W/"abc"` drops "W/" to give `"abc"`, and the loops then strip the quotes to give
  // abc. Doubled quotes are stripped too.
  if (tag.substr(0, 3) == "W/\"") tag.remove_prefix(2);
  while (!tag.empty() && tag.front() == '"') tag.remove_prefix(1);
  while (!tag.empty() && tag.back() == '"') tag.remove_suffix(1);
  return std::string(tag);
}

// Timeouts and gateway or availability failures are treated as passing; any other failing status,
// such as 401, waits for the normal interval.
bool IsQuickRetryStatus(int status) { return status == 408 || status == 502 || status == 503 || status == 504; }

}  // namespace

ManifestFetchResult CertificateManifestClient::FetchManifestAsync(Shared::Http::IHttpClient& client,
                                                                  std::string_view server_url,
                                                                  Shared::Diagnostics::ILogger& logger,
                                                                  std::stop_token stop) {
  std::string url = SyncUrls::Api(server_url, Shared::Api::VarnelApiRoutes::kMyCertificates);
  Shared::Http::HttpRequest request;
  request.method = "GET";
  request.url = url;
  // The tag is stored without quotes and wrapped again here. An empty tag is never sent, so the
  // request stays unconditional.
  if (last_manifest_etag_ && !last_manifest_etag_->empty()) {
    request.headers.push_back({"If-None-Match", "\"" + *last_manifest_etag_ + "\""});
  }

  Shared::Http::HttpResponse response;
  try {
    response = client.Send(request, stop);
  } catch (const HttpRequestError& failure) {
    // A socket-level inner error means the server was unreachable. It is not logged here and is
    // always marked for a quick retry.
    if (failure.Inner() != nullptr && failure.Inner()->Kind() == ErrorKind::kSocket) {
      return {false, nullptr, true, "varnel unreachable at " + url};
    }
    std::string detail = CertificateSyncDiagnostics::DescribeTlsHandshakeHint(failure);
    logger.LogError("sync: manifest request failed for {Url}: {Detail}", url, detail);
    return {false, nullptr, true, "manifest request failed: " + detail};
  } catch (const Shared::Diagnostics::CanceledError&) {
    throw;
  } catch (const Shared::Diagnostics::Error& failure) {
    std::string detail = CertificateSyncDiagnostics::DescribeTlsHandshakeHint(failure);
    logger.LogError("sync: manifest request failed for {Url}: {Detail}", url, detail);
    return {false, nullptr, true, "manifest request failed: " + detail};
  }

  // A 304 returns the same shared vector, with no copy and no reparse, and leaves the stored tag
  // as it was.
  if (response.status == 304 && cached_manifest_entries_) {
    return {true, cached_manifest_entries_, false, std::string()};
  }
  if (!response.IsSuccess()) {
    auto error_text = CertificateManifestParser::TryReadApiError(response.body);
    std::string message = CertificateSyncDiagnostics::AppendApiErrorDetail(
        CertificateSyncDiagnostics::DescribeManifestHttpFailure(response.status, url), error_text);
    if (CertificateSyncDiagnostics::IsAuthenticationFailure(message)) {
      logger.LogError("sync: manifest request denied (HTTP {Status}) from {Url}: {Message}", response.status, url,
                      message);
    } else {
      logger.LogWarning("sync: manifest request failed (HTTP {Status}) from {Url}: {Message}", response.status, url,
                        message);
    }
    // Authentication failures are logged as errors and other failures as warnings; either way only
    // 408, 502, 503 and 504 ask for a quick retry.
    return {false, nullptr, IsQuickRetryStatus(response.status), message};
  }

  // Parsing happens before the cache is touched, so a malformed body throws and leaves the old tag
  // and rows in place.
  auto entries = std::make_shared<const std::vector<ManifestEntry>>(
      CertificateManifestParser::ParseManifest(response.body, logger));
  // The tag describes these rows only: an answer without one leaves no tag,
  // so a later 304 can never stand for rows it did not describe.
  std::optional<std::string> tag;
  if (auto etag = response.Header("ETag")) tag = StripQuotes(*etag);
  // A tag that is empty after stripping, such as `""`, is dropped rather than stored.
  if (tag && tag->empty()) tag.reset();
  last_manifest_etag_ = std::move(tag);
  cached_manifest_entries_ = entries;
  return {true, std::move(entries), false, std::string()};
}

void CertificateManifestClient::CompactCache() {
  // A use count other than one means a caller still holds these rows, so copying would only
  // duplicate them; nothing is done.
  if (!cached_manifest_entries_ || cached_manifest_entries_.use_count() != 1) return;
  auto copy = std::make_shared<const std::vector<ManifestEntry>>(*cached_manifest_entries_);
  cached_manifest_entries_.reset();
  cached_manifest_entries_ = std::move(copy);
}

CertificateDetailFetchResult CertificateManifestClient::FetchCertificateDetailAsync(Shared::Http::IHttpClient& client,
                                                                                    std::string_view server_url,
                                                                                    std::string_view primary_dns_name,
                                                                                    std::stop_token stop) {
  Shared::Http::HttpRequest request;
  request.method = "GET";
  request.url = SyncUrls::Api(server_url, std::string(Shared::Api::VarnelApiRoutes::kCertificates) +
                                              SyncUrls::EscapeDataString(primary_dns_name));
  Shared::Http::HttpResponse response = client.Send(request, stop);
  // A failing status still reports its code and leaves Detail empty; send failures from the client
  // are not caught here.
  if (!response.IsSuccess()) return {false, std::nullopt, response.status};
  return {true, CertificateManifestParser::ParseCertificateDetail(response.body, primary_dns_name), response.status};
}

}  // namespace Varnel::Agent::Sync
