// Downloads and deploys the artifacts (certificate, chain, full chain,
// private key, bundles) of one granted certificate.
//
// Each artifact is fetched with a conditional GET (If-Modified-Since from
// the deployed file's time) while the deployed set is intact; a set with a
// file that is unreadable, does not parse or does not belong with the others
// is fetched without conditions. Before anything is staged, every file the
// set will hold must be what its type says and belong to the set's
// certificate (CertificateMaterialCheck); otherwise the certificate fails and
// keeps its deployed files. Material that really differs from the deployed
// file is staged to "<file>.tmp"; only when every artifact of the
// certificate has been fetched and checked are the staged files renamed over
// their targets, together (StagedCertificateFiles). Unchanged material only
// gets the server's Last-Modified time. Deployed files carry the server's
// Last-Modified time (never a time later than now), so the next cycle's
// conditional requests match. Under TPM custody the private key goes into
// the token before the certificate files are replaced (and only when it
// changed), a failed import fails the certificate, and the bundles that
// would hold the key in the clear are not fetched (CertificateTpmKeyDeployment).
//
// One instance per cycle, used on the sync worker thread; it borrows the
// cycle's HTTPS client, configuration and logger.
#ifndef VARNEL_AGENT_SYNC_CERTIFICATE_ARTIFACT_SYNC_H_
#define VARNEL_AGENT_SYNC_CERTIFICATE_ARTIFACT_SYNC_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/keys/material/assigned_key_labels.h"
#include "shared/base/ascii_text.h"
#include "shared/http/http_client.h"
#include "agent/sync/certificate_lifecycle_steps.h"
#include "agent/sync/ordered_deployments.h"
#include "agent/sync/verified_deploy_sets.h"
#include "shared/configuration/certificate_download.h"
#include "shared/configuration/client_config.h"
#include "shared/diagnostics/logger.h"

namespace Varnel::Agent::Sync {

using Artifact = Shared::Configuration::CertificateDownload::Item;

enum class SyncStatus {
  Updated = 0,   // at least one artifact was written
  UpToDate = 1,  // nothing changed
  NotFound = 2,  // the server has no material yet
  Error = 3,     // a download failed
};

enum class ConditionalDownloadOutcome { NotModified = 0, NotFound = 1, Failed = 2, Downloaded = 3 };

struct ConditionalDownloadResult {
  ConditionalDownloadOutcome Outcome = ConditionalDownloadOutcome::Failed;
  std::string Bytes;  // only for Downloaded
  std::optional<std::chrono::sys_seconds> LastModifiedUtc;
};

// Which artifacts a certificate gets, from its rule and its key source.
class CertificateSyncKeyCustody {
 public:
  // The rule's DownloadTypes when it has a list, else DefaultDownloadTypes.
  static std::vector<std::string> ResolveDownloadTokens(const Shared::Configuration::ClientConfig& config,
                                                        const Shared::Configuration::ClientCertificateRule* rule);
  // Drops the private-key artifacts of a certificate whose key the agent
  // generates itself. An invalid custody word of the rule throws FormatError;
  // a list that holds nothing else throws InvalidStateError.
  static std::vector<Artifact> FilterDownloadArtifacts(const std::vector<Artifact>& artifacts,
                                                       std::string_view manifest_key_source,
                                                       const Shared::Configuration::ClientConfig& config,
                                                       const Shared::Configuration::ClientCertificateRule* rule);
};

// One artifact of a certificate being synced: where it goes, what is
// deployed there now, and what the server answered. Private-key text is
// wiped when the entry goes.
struct ArtifactState {
  Artifact artifact;
  std::filesystem::path target;
  std::optional<std::chrono::sys_seconds> local_time;  // when the deployed file exists
  std::optional<std::string> local;                    // the deployed file, when it exists and reads
  bool local_unreadable = false;                       // it exists but cannot be read as a file
  ConditionalDownloadResult download;

  ArtifactState(Artifact a, std::filesystem::path t) : artifact(std::move(a)), target(std::move(t)) {}
  ArtifactState(ArtifactState&&) = default;
  ArtifactState& operator=(ArtifactState&&) = default;
  ~ArtifactState();
};

// What is deployed for one certificate, read before its downloads.
struct PreparedCertificate {
  std::vector<ArtifactState> states;
  // A deployed file is unreadable, does not parse or does not belong with
  // the others: the set is fetched without conditions.
  bool damaged = false;
  // The deployed files were read into `states` (not needed for a set that
  // was found whole before and has not changed since, until a download
  // has to be checked against them).
  bool locals_read = false;
  // The set and its directory's entries are as they were when the set was
  // last found whole.
  bool found_whole = false;
  bool directory_exists = false;
};

class CertificateArtifactSync {
 public:
  // `lifecycle` (may be null) logs the private-key location of each synced
  // certificate. `utc_now` is the clock (empty: the system clock).
  // `verified` (may be null) spares re-reading deployed sets found whole
  // in an earlier cycle and unchanged since.
  CertificateArtifactSync(std::function<Shared::Http::IHttpClient&()> client, const Shared::Configuration::ClientConfig& config,
                          Shared::Diagnostics::ILogger& logger, ICertificateLifecycleSteps* lifecycle = nullptr,
                          std::function<std::chrono::system_clock::time_point()> utc_now = {},
                          VerifiedDeploySets* verified = nullptr);

  // Syncs one certificate into `directory`. A send failure (the cycle tells
  // an unreachable server apart), a file-system failure or server material
  // that is not what its type says (FormatError) throws; nothing staged is
  // left behind and the deployed files stay as they were.
  // `prepared`, when given, is Prepare() of the same directory, artifacts
  // and rule.
  SyncStatus SyncCertificateAsync(std::string_view request_id, std::string_view primary_dns_name,
                                  const std::filesystem::path& directory, const std::vector<Artifact>& artifacts,
                                  const Shared::Configuration::ClientCertificateRule* rule,
                                  std::string_view manifest_key_source, std::stop_token stop,
                                  PreparedCertificate* prepared = nullptr);

  // GET `url`; with If-Modified-Since of the local file's time when
  // `conditional` and that time is not later than now. A Last-Modified later
  // than now is given back as now, one before 1970 as none.
  ConditionalDownloadResult TryConditionalDownloadAsync(const std::string& url, const std::filesystem::path& local_path,
                                                        std::stop_token stop, bool conditional = true);

  // Deploys one file on its own (staged and renamed) when it differs.
  // Returns true when something was written.
  bool WriteBytesToFileIfChangedAsync(std::string_view primary_dns_name, std::string_view type,
                                      const std::filesystem::path& destination, std::string_view bytes,
                                      const Shared::Configuration::ClientCertificateRule* rule,
                                      std::optional<std::chrono::sys_seconds> last_modified, std::stop_token stop);

  // Reads what is deployed for a certificate (changes nothing on disk), so
  // that its first request can be announced ahead and SyncCertificateAsync
  // need not read it again. Throws what SyncCertificateAsync would.
  PreparedCertificate Prepare(const std::filesystem::path& directory, const std::vector<Artifact>& artifacts,
                              const Shared::Configuration::ClientCertificateRule* rule) const;
  // The requests SyncCertificateAsync sends for a prepared certificate when
  // every answer is a 304 or new material, in order (none after a private
  // key that goes into the TPM: its import ends the certificate here).
  std::vector<Shared::Http::HttpRequest> PlannedRequests(const PreparedCertificate& prepared,
                                                         std::string_view request_id,
                                                         std::string_view primary_dns_name,
                                                         const Shared::Configuration::ClientCertificateRule* rule) const;

  // Where an artifact of a certificate is deployed: its file name, or the
  // rule's FileNames entry for its type.
  static std::filesystem::path TargetPath(const std::filesystem::path& directory, const Artifact& artifact,
                                          const Shared::Configuration::ClientCertificateRule* rule);

  // From now on each certificate's changed files are made durable through
  // `deployments` (may be null: at once, as before), which also keeps the
  // certificate's later log lines in order. Set by the download loop.
  void UseDeployments(OrderedDeployments* deployments) { deployments_ = deployments; }

  static void AlignLocalMaterialTimestamp(const std::filesystem::path& path,
                                          std::optional<std::chrono::sys_seconds> last_modified);

  // The download URL base of a certificate: the per-name route, or the
  // request route when the manifest names the request behind the material.
  std::string DownloadBaseUrl(std::string_view request_id, std::string_view primary_dns_name) const;

  // The key labels of this cycle's certificates (CertificateKeyLabels),
  // used for keys imported into the TPM; a name without an entry uses its
  // default label.
  // The labels stay the caller's and must outlive this object.
  void SetKeyLabels(const Keys::AssignedKeyLabels* labels) {
    key_labels_ = labels;
  }

  static bool IsClientSuppliedKeySource(std::string_view key_source);
  static std::vector<Artifact> FilterPrivateKeyArtifactsForClientSupplied(const std::vector<Artifact>& artifacts,
                                                                          std::string_view manifest_key_source);
  // Types whose files hold private-key material (written 0600).
  static bool HoldsPrivateKey(std::string_view type);

 private:
  // A private key whose certificate's custody is the TPM goes into the TPM,
  // never into a PEM file.
  bool IsTpmHeldPrivateKey(const Shared::Configuration::ClientCertificateRule* rule, std::string_view type) const;
  // True when imported, false when the token already holds the key; a
  // failed import throws.
  bool ImportTpmHeldPrivateKey(std::string_view primary_dns_name,
                               const Shared::Configuration::ClientCertificateRule* rule,
                               const std::filesystem::path& directory, std::string_view bytes) const;
  std::chrono::system_clock::time_point Now() const;
  Shared::Http::HttpRequest ConditionalRequest(const std::string& url,
                                               std::optional<std::chrono::sys_seconds> local_time) const;
  static std::string ArtifactUrl(const std::string& base, const Artifact& artifact);
  // The outcome of a download answer; Last-Modified bounded by `now`.
  static ConditionalDownloadResult Interpret(Shared::Http::HttpResponse response, std::chrono::sys_seconds now);

  std::function<Shared::Http::IHttpClient&()> client_;
  const Shared::Configuration::ClientConfig& config_;
  Shared::Diagnostics::ILogger& logger_;
  ICertificateLifecycleSteps* lifecycle_;
  std::function<std::chrono::system_clock::time_point()> utc_now_;
  const Keys::AssignedKeyLabels* key_labels_ = nullptr;
  VerifiedDeploySets* verified_;
  OrderedDeployments* deployments_ = nullptr;
  struct PendingWrites;
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_CERTIFICATE_ARTIFACT_SYNC_H_
