// Asks the server to issue the certificates that need it, once per sync
// cycle before anything is downloaded: the certificates the configuration
// requests (`Requested`), and granted ones that expire soon, must be
// replaced or re-keyed (or, for requested ones, drifted from the wanted
// subject or algorithm). Each gets a key-source plan: a key generated on the
// server, or a key generated on the agent with or without a fall-back to the
// server. A server-generated request is posted and polled until it reaches
// a final state; a client-supplied attempt that may not fall back is
// reported to the server as an agent-side denial. Issuance never fails the
// cycle: each certificate's failure is logged and the next is tried.
//
// One instance per cycle, used on the sync worker thread; it borrows the
// cycle's HTTPS client, configuration and logger.
#ifndef VARNEL_AGENT_SYNC_CERTIFICATE_ISSUER_H_
#define VARNEL_AGENT_SYNC_CERTIFICATE_ISSUER_H_

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "shared/http/http_client.h"
#include "agent/sync/certificate_lifecycle_steps.h"
#include "agent/sync/certificate_manifest.h"
#include "agent/sync/client_supplied_issuance.h"
#include "agent/sync/dns_name_map.h"
#include "agent/sync/requested_issuance_backoff.h"
#include "shared/configuration/client_config.h"
#include "shared/diagnostics/logger.h"
#include "shared/hosting/worker_thread_delay.h"

namespace Varnel::Agent::Sync {

enum class CertificateIssueKeySourcePlan {
  SubmitServerGeneratedDirect = 0,
  TryClientSuppliedThenMaybeServer = 1,
  TryClientSuppliedOnly = 2,
};

// Clock and pauses of the polling, replaceable in tests.
struct IssuancePolling {
  std::function<std::chrono::system_clock::time_point()> utc_now = [] { return std::chrono::system_clock::now(); };
  Shared::Hosting::WorkerThreadDelay delay;
  std::chrono::milliseconds interval{3'000};
  std::chrono::milliseconds limit{15 * 60'000};
};

// The submit step of the candidate loop.
using IssueSubmitStep = std::function<void(const IssueSubmission& submission, std::stop_token stop)>;

class CertificateIssuer {
 public:
  // `client` hands out the cycle's current HTTPS client (the cycle may
  // rebuild it between certificates). `client_supplied` is the issuance with
  // a key generated on this host; null makes every client-supplied attempt
  // fail with kClientSuppliedUnavailable (tests of the plan).
  CertificateIssuer(std::function<Shared::Http::IHttpClient&()> client, const Shared::Configuration::ClientConfig& config,
                    Shared::Diagnostics::ILogger& logger, IssuancePolling polling,
                    IClientSuppliedIssuance* client_supplied);

  static constexpr std::string_view kClientSuppliedUnavailable =
      "issuance with a key generated on this host is not available in this agent build";

  // The cycle's issuance pass over the manifest rows.
  void IssueExpiringCertificatesAsync(const std::vector<const ManifestEntry*>& rows, const RulesByDns& rules,
                                      std::stop_token stop);

  // Chooses the certificates and calls `submit` for each (see the .cc).
  // With `backoff`, a requested name the manifest lacks is submitted only
  // when its back-off allows.
  static void IssueCertificatesAsyncCore(Shared::Diagnostics::ILogger& logger,
                                         const std::vector<const ManifestEntry*>& rows, const RulesByDns& rules,
                                         const IssueSubmitStep& submit, std::stop_token stop,
                                         RequestedIssuanceBackoff* backoff = nullptr);

  // Spaces out requests for requested names the server does not grant.
  void SetRequestedBackoff(RequestedIssuanceBackoff* backoff) { backoff_ = backoff; }

  // One certificate, by its key-source plan.
  void TrySubmitIssueRequestAsync(const IssueSubmission& submission, std::stop_token stop);

  static CertificateIssueKeySourcePlan ResolveIssueKeySourcePlan(std::optional<std::string_view> rule_key_source,
                                                                 std::optional<std::string_view> manifest_key_source);
  // Blank or absent gives "either"; otherwise trimmed and lower-cased.
  static std::string NormalizeKeySourcePref(std::optional<std::string_view> text);
  static bool IsServerGeneratedWord(std::string_view normalized);
  static bool IsClientSuppliedWord(std::string_view normalized);
  // True for "server_generated", "servergenerated" and "either".
  static bool ShouldAttemptServerGeneratedAfterClientSuppliedFailure(std::string_view normalized);

  void SubmitIssueRequestServerGeneratedAsync(std::string_view primary_dns_name,
                                              Shared::Keys::CertificateKeyAlgorithmKind algorithm,
                                              const Shared::Configuration::ClientCertificateRule* rule,
                                              std::stop_token stop);
  void PollRequestUntilTerminalAsync(std::string_view request_id, std::string_view primary_dns_name,
                                     std::stop_token stop);
  void TryRecordAgentLocalIssueDenialAsync(std::string_view primary_dns_name, std::string_view reason,
                                           std::stop_token stop);

  // "request_id" (else "requestId") of the answer's root object as a GUID.
  static std::optional<std::string> TryReadRequestIdFromResponse(const Shared::Http::HttpResponse& response);
  // ": " and the answer's "error" text when that is not blank, else "".
  static std::string ReadIssueErrorDetail(const Shared::Http::HttpResponse& response);
  // Whether a requested certificate no longer matches the wanted subject or
  // key algorithm.
  static bool ShouldReissueForDrift(const ManifestEntry& row, const Shared::Configuration::ClientCertificateRule* rule);

 private:
  Shared::Http::HttpResponse Post(std::string_view route, std::string body, std::stop_token stop);

  std::function<Shared::Http::IHttpClient&()> client_;
  const Shared::Configuration::ClientConfig& config_;
  Shared::Diagnostics::ILogger& logger_;
  IssuancePolling polling_;
  IClientSuppliedIssuance* client_supplied_;
  RequestedIssuanceBackoff* backoff_ = nullptr;
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_CERTIFICATE_ISSUER_H_
