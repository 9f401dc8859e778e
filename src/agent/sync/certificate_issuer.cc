/*
 * Runs a sync cycle's issuance pass. IssueCertificatesAsyncCore picks candidate DNS names from
 * requested rules and due manifest rows and hands each to a submit step; for an instance that step
 * is TrySubmitIssueRequestAsync. That method turns the rule and manifest key-source words into a
 * plan. It then tries client-supplied issuance through the injected interface, or posts a
 * server-generated request through Post and polls it with PollRequestUntilTerminalAsync. Each
 * name's failure is caught and logged, so the loop goes on to the next name. The JSON readers for
 * answers return empty values instead of throwing.
 */
#include "agent/sync/certificate_issuer.h"

#include <nlohmann/json.hpp>

#include "agent/sync/certificate_sync_diagnostics.h"
#include "agent/sync/sync_urls.h"
#include "agent/http/agent_http_contracts.h"
#include "agent/json/agent_json_context.h"
#include "shared/api/varnel_api_routes.h"
#include "agent/sync/certificate_issuance_drift.h"
#include "shared/base/ascii_text.h"
#include "shared/crypto/guid_text.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Sync {
namespace {

using Shared::Certificate::ClientCsrSubjectOptions;
using Shared::Certificate::CsrSubjectDefaults;
using Shared::Configuration::ClientCertificateRule;
using Shared::Base::IsBlank;
using Shared::Base::ToLowerAscii;
using Shared::Base::Trim;
using Shared::Diagnostics::Error;
using Shared::Diagnostics::JsonError;
using Shared::Keys::CertificateKeyAlgorithmFormatting;
using Shared::Keys::CertificateKeyAlgorithmKind;
using JsonValue = nlohmann::json;

// With no rule the algorithm is Either, which the drift check and the request take as no
// preference.
CertificateKeyAlgorithmKind RuleAlgorithm(const ClientCertificateRule* rule) {
  return rule == nullptr ? CertificateKeyAlgorithmKind::Either : CertificateKeyAlgorithmFormatting::Parse(rule->KeyAlgorithm);
}

// A null rule gives nullopt, which NormalizeKeySourcePref turns into "either".
std::optional<std::string_view> RuleKeySource(const ClientCertificateRule* rule) {
  if (rule == nullptr) return std::nullopt;
  return std::string_view(rule->KeySource);
}

// An exception that is not an Error always gets the TLS handshake hint. An Error is described as
// an issue failure only for a name missing from the manifest.
std::string DescribeCandidateFailure(const std::exception& failure, bool without_manifest_row) {
  const auto* error = dynamic_cast<const Error*>(&failure);
  if (error == nullptr) return CertificateSyncDiagnostics::DescribeTlsHandshakeHint(failure);
  return without_manifest_row ? CertificateSyncDiagnostics::DescribeIssueFailure(*error)
                              : CertificateSyncDiagnostics::DescribeTlsHandshakeHint(*error);
}

}  // namespace

CertificateIssuer::CertificateIssuer(std::function<Shared::Http::IHttpClient&()> client,
                                     const Shared::Configuration::ClientConfig& config,
                                     Shared::Diagnostics::ILogger& logger, IssuancePolling polling,
                                     IClientSuppliedIssuance* client_supplied)
    : client_(std::move(client)),
      config_(config),
      logger_(logger),
      polling_(std::move(polling)),
      client_supplied_(client_supplied) {}

// Passes backoff_, which stays null until SetRequestedBackoff is called; without a back-off,
// requested names missing from the manifest are submitted every cycle.
void CertificateIssuer::IssueExpiringCertificatesAsync(const std::vector<const ManifestEntry*>& rows,
                                                       const RulesByDns& rules, std::stop_token stop) {
  IssueCertificatesAsyncCore(
      logger_, rows, rules,
      [this](const IssueSubmission& submission, std::stop_token step_stop) {
        TrySubmitIssueRequestAsync(submission, step_stop);
      },
      stop, backoff_);
}

void CertificateIssuer::IssueCertificatesAsyncCore(Shared::Diagnostics::ILogger& logger,
                                                   const std::vector<const ManifestEntry*>& rows,
                                                   const RulesByDns& rules, const IssueSubmitStep& submit,
                                                   std::stop_token stop, RequestedIssuanceBackoff* backoff) {
  // Only the first row for each name is kept. A name present in the manifest has its back-off
  // history forgotten, so if the server later drops it, the back-off starts fresh.
  DnsNameMap<const ManifestEntry*> rows_by_dns;
  for (const ManifestEntry* row : rows) {
    rows_by_dns.TryAdd(row->PrimaryDNSName, row);
    if (backoff != nullptr) backoff->Forget(row->PrimaryDNSName);
  }

  // Requested names in rule order, then due rows in row order; the first
  // spelling of a name wins.
  DnsNameMap<bool> candidates;
  // Null rules and rules without Requested add no candidate.
  for (const auto& [name, rule] : rules.Entries()) {
    if (rule != nullptr && rule->Requested) candidates.TryAdd(rule->PrimaryDNSName, true);
  }
  // A row becomes a candidate here only when issue is allowed and it is due. A row that has only
  // drifted is looked at only if its name was requested above.
  for (const auto& [name, row] : rows_by_dns.Entries()) {
    if (row->AllowedIssue && (row->IsExpiringSoon || row->ReplacementRequired || row->RekeyRequired)) {
      candidates.TryAdd(row->PrimaryDNSName, true);
    }
  }

  // Stop is checked between names; a submit already running receives the same token.
  for (const auto& [name, unused] : candidates.Entries()) {
    if (stop.stop_requested()) return;
    const ClientCertificateRule* const* rule_entry = rules.Find(name);
    const ClientCertificateRule* rule = rule_entry != nullptr ? *rule_entry : nullptr;
    const ManifestEntry* const* row_entry = rows_by_dns.Find(name);
    // A requested name that the manifest lacks.
    if (row_entry == nullptr) {
      // Each request may make a fresh key on this host; a name the server
      // keeps refusing is asked for less and less often.
      if (backoff != nullptr && !backoff->ShouldSubmit(name)) continue;
      // The submission is recorded before the call, so a submit that throws still counts toward
      // the back-off.
      if (backoff != nullptr) backoff->RecordSubmitted(name, logger);
      logger.LogInformation(
          "issue: {Domain} requested in agent config but not present in manifest; submitting request anyway "
          "(download requires a Download grant)",
          name);
      try {
        // Without a manifest row, the key source, custody, algorithm and subject defaults are all
        // unknown, so TrySubmitIssueRequestAsync works from the rule alone.
        submit(IssueSubmission{name, rule, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, stop);
      } catch (const std::exception& failure) {
        logger.LogError("issue: failed for {Domain}: {Detail}", name, DescribeCandidateFailure(failure, true));
      }
      continue;
    }
    const ManifestEntry& row = **row_entry;
    try {
      bool due = row.IsExpiringSoon || row.ReplacementRequired || row.RekeyRequired;
      // IssuanceInProgress keeps a second request from going out while the server is still working
      // on one. For example, a requested row with no due flag but a different issued Organization
      // is still submitted, because ShouldReissueForDrift returns true.
      if (!row.AllowedIssue || row.IssuanceInProgress || !(due || ShouldReissueForDrift(row, rule))) continue;
      if (row.RekeyRequired) {
        logger.LogInformation("issue: {Domain} re-key required by varnel; submitting replacement certificate request",
                              name);
      }
      // The row's key source, custody, algorithm and subject defaults travel with the submission.
      submit(IssueSubmission{name, rule, row.KeySource, row.KeyCustody, row.KeyAlgorithm, row.CsrSubjectDefaults},
             stop);
    } catch (const std::exception& failure) {
      // Passing false gives Error failures the TLS handshake hint rather than the issue-failure
      // description.
      logger.LogError("issue: failed for {Domain}: {Detail}", name, DescribeCandidateFailure(failure, false));
    }
  }
}

bool CertificateIssuer::ShouldReissueForDrift(const ManifestEntry& row, const ClientCertificateRule* rule) {
  // The manifest's algorithm wins unless it is Either; then the rule's is used, the same order
  // TrySubmitIssueRequestAsync applies.
  CertificateKeyAlgorithmKind wanted_algorithm =
      row.KeyAlgorithm != CertificateKeyAlgorithmKind::Either ? row.KeyAlgorithm : RuleAlgorithm(rule);
  ClientCsrSubjectOptions wanted_subject = ClientCsrSubjectOptions::Merge(
      row.CsrSubjectDefaults, CsrSubjectDefaults::FromCertificateRule(rule), row.PrimaryDNSName);
  // An unknown issued algorithm becomes Either, so in that case only the subject fields can drift.
  return CertificateIssuanceDrift::HasSubjectOrAlgorithmDrift(
      wanted_subject, wanted_algorithm, row.IssuedSubject,
      row.IssuedKeyAlgorithm.value_or(CertificateKeyAlgorithmKind::Either));
}

std::string CertificateIssuer::NormalizeKeySourcePref(std::optional<std::string_view> text) {
  // nullopt, "" and "  " all give "either"; " Client_Supplied " gives "client_supplied".
  if (!text || IsBlank(*text)) return "either";
  return ToLowerAscii(Trim(*text));
}

bool CertificateIssuer::IsServerGeneratedWord(std::string_view normalized) {
  // Only these two spellings match, after normalization.
  return normalized == "server_generated" || normalized == "servergenerated";
}

bool CertificateIssuer::IsClientSuppliedWord(std::string_view normalized) {
  return normalized == "client_supplied" || normalized == "clientsupplied";
}

// The fall-back depends only on the rule's word, not the manifest's.
bool CertificateIssuer::ShouldAttemptServerGeneratedAfterClientSuppliedFailure(std::string_view normalized) {
  return IsServerGeneratedWord(normalized) || normalized == "either";
}

// The rule's word decides first, and the manifest's only when the rule names neither source. Rule
// "either" with manifest "server_generated" posts directly; rule "client_supplied" with manifest
// "server_generated" still tries client-supplied only; rule "either" with manifest
// "client_supplied" tries client-supplied, then the server.
CertificateIssueKeySourcePlan CertificateIssuer::ResolveIssueKeySourcePlan(
    std::optional<std::string_view> rule_key_source, std::optional<std::string_view> manifest_key_source) {
  std::string rule_word = NormalizeKeySourcePref(rule_key_source);
  std::string manifest_word = NormalizeKeySourcePref(manifest_key_source);
  if (IsClientSuppliedWord(rule_word)) return CertificateIssueKeySourcePlan::TryClientSuppliedOnly;
  if (IsServerGeneratedWord(rule_word)) return CertificateIssueKeySourcePlan::SubmitServerGeneratedDirect;
  if (IsServerGeneratedWord(manifest_word)) return CertificateIssueKeySourcePlan::SubmitServerGeneratedDirect;
  return CertificateIssueKeySourcePlan::TryClientSuppliedThenMaybeServer;
}

void CertificateIssuer::TrySubmitIssueRequestAsync(const IssueSubmission& submission, std::stop_token stop) {
  const ClientCertificateRule* rule = submission.Rule;
  std::string rule_word = NormalizeKeySourcePref(RuleKeySource(rule));
  // The manifest algorithm wins unless it is absent or Either, falling back to the rule's.
  CertificateKeyAlgorithmKind algorithm =
      submission.ManifestKeyAlgorithm && *submission.ManifestKeyAlgorithm != CertificateKeyAlgorithmKind::Either
          ? *submission.ManifestKeyAlgorithm
          : RuleAlgorithm(rule);
  std::optional<std::string_view> manifest_source;
  if (submission.ManifestKeySource) manifest_source = *submission.ManifestKeySource;
  CertificateIssueKeySourcePlan plan = ResolveIssueKeySourcePlan(RuleKeySource(rule), manifest_source);

  if (plan == CertificateIssueKeySourcePlan::SubmitServerGeneratedDirect) {
    SubmitIssueRequestServerGeneratedAsync(submission.PrimaryDNSName, algorithm, rule, stop);
    return;
  }

  // A null client_supplied_ gives a failed result carrying kClientSuppliedUnavailable, so both
  // client-supplied plans still reach their failure handling.
  ClientSuppliedIssueResult result =
      client_supplied_ != nullptr
          ? client_supplied_->TrySubmitIssueRequestClientSuppliedAsync(submission, algorithm, stop)
          : ClientSuppliedIssueResult{false, std::string(kClientSuppliedUnavailable), std::nullopt};
  if (result.Succeeded) return;

  // Under this plan, no server request is made. The raw reason is recorded as a denial; a blank
  // reason is logged as "unknown error" and not recorded at all.
  if (plan == CertificateIssueKeySourcePlan::TryClientSuppliedOnly) {
    std::string reason = result.FailureReason.value_or(std::string());
    logger_.LogWarning(
        "issue: {Domain} client-supplied issuance failed ({Reason}); not submitting a server-generated request",
        submission.PrimaryDNSName, IsBlank(reason) ? std::string("unknown error") : reason);
    TryRecordAgentLocalIssueDenialAsync(submission.PrimaryDNSName, reason, stop);
    return;
  }
  // Under TryClientSuppliedThenMaybeServer the rule word is neither a server nor a client word, so
  // only "either" falls back here. Any other word ends without a server request and without a
  // recorded denial.
  if (ShouldAttemptServerGeneratedAfterClientSuppliedFailure(rule_word)) {
    SubmitIssueRequestServerGeneratedAsync(submission.PrimaryDNSName, algorithm, rule, stop);
  }
}

// client_() is called on every request, so a client rebuilt by the cycle between certificates is
// picked up.
Shared::Http::HttpResponse CertificateIssuer::Post(std::string_view route, std::string body, std::stop_token stop) {
  Shared::Http::HttpRequest request;
  request.method = "POST";
  request.url = SyncUrls::Api(config_.ServerUrl, route);
  request.body = std::move(body);
  request.content_type = std::string(Json::AgentJsonContext::kContentType);
  return client_().Send(request, stop);
}

void CertificateIssuer::SubmitIssueRequestServerGeneratedAsync(std::string_view primary_dns_name,
                                                               CertificateKeyAlgorithmKind algorithm,
                                                               const ClientCertificateRule* rule,
                                                               std::stop_token stop) {
  Http::AgentCertificateIssueRequest body;
  body.PrimaryDNSName = std::string(primary_dns_name);
  body.GenerateKeyOnServer = true;
  body.KeyAlgorithm = algorithm;
  // Subject overrides are sent only when the rule yields subject defaults.
  if (auto overrides = CsrSubjectDefaults::FromCertificateRule(rule)) {
    body.CsrSubjectOverrides = Http::AgentCsrSubjectOverrideRequest{overrides->Organization,
                                                                    overrides->OrganizationalUnit,
                                                                    overrides->Locality,
                                                                    overrides->State,
                                                                    overrides->Country,
                                                                    overrides->CommonName};
  }
  Shared::Http::HttpResponse response =
      Post(Shared::Api::VarnelApiRoutes::kCertificateRequests, Json::AgentJsonContext::Serialize(body), stop);
  // A rejection is logged at information level and nothing is thrown, so the candidate loop logs
  // no error for it.
  if (!response.IsSuccess()) {
    logger_.LogInformation("issue: request rejected for {Domain} (HTTP {Status}{Detail})", primary_dns_name,
                           response.status, ReadIssueErrorDetail(response));
    return;
  }
  // Polling runs only when the answer carries a request id that parses as a GUID. The "submitted"
  // message is logged after polling ends, however it ends.
  if (auto request_id = TryReadRequestIdFromResponse(response)) {
    PollRequestUntilTerminalAsync(*request_id, primary_dns_name, stop);
  }
  logger_.LogInformation("issue: submitted request for {Domain} (server-generated key)", primary_dns_name);
}

void CertificateIssuer::PollRequestUntilTerminalAsync(std::string_view request_id, std::string_view primary_dns_name,
                                                      std::stop_token stop) {
  Shared::Http::HttpRequest request;
  request.method = "GET";
  request.url = SyncUrls::Api(config_.ServerUrl,
                              std::string(Shared::Api::VarnelApiRoutes::kCertificateRequestPrefix) + std::string(request_id));
  // The deadline comes from the injected clock. With the defaults of a 900000 ms limit and a 3000
  // ms interval, this is at most about 300 polls.
  auto deadline = polling_.utc_now() + polling_.limit;
  while (polling_.utc_now() < deadline) {
    if (stop.stop_requested()) return;
    Shared::Http::HttpResponse response = client_().Send(request, stop);
    // An unsuccessful status ends polling without the timeout warning.
    if (!response.IsSuccess()) return;
    JsonValue root;
    try {
      root = JsonValue::parse(response.body);
    } catch (const JsonValue::exception&) {
      // Malformed status JSON throws out of TrySubmitIssueRequestAsync to the candidate loop,
      // which logs it as this name's failure.
      throw JsonError("The issuance request status from the server is not valid JSON.");
    }
    if (!root.is_object()) throw JsonError("The issuance request status from the server is not a JSON object.");
    auto status = root.find("status");
    // A missing status, or a word other than the three final ones, means wait and poll again.
    if (status != root.end()) {
      if (!status->is_string()) throw JsonError("The issuance request status must be a string.");
      const std::string& word = status->get_ref<const std::string&>();
      if (word == "issued" || word == "failed" || word == "denied") {
        logger_.LogInformation("issue: {Domain} request {RequestId} finished with status {Status}", primary_dns_name,
                               request_id, word);
        return;
      }
    }
    try {
      // A CanceledError from the wait ends polling without the timeout warning below.
      polling_.delay.Wait(stop, polling_.interval);
    } catch (const Shared::Diagnostics::CanceledError&) {
      return;  // stopping ends polling quietly
    }
  }
  // Reached only once the deadline has passed.
  logger_.LogWarning("issue: timed out waiting for request {RequestId} ({Domain}) to complete", request_id,
                     primary_dns_name);
}

void CertificateIssuer::TryRecordAgentLocalIssueDenialAsync(std::string_view primary_dns_name, std::string_view reason,
                                                            std::stop_token stop) {
  // A blank reason posts nothing.
  if (IsBlank(reason)) return;
  Http::AgentRecordIssueDenialRequest body{std::string(primary_dns_name), std::string(reason)};
  try {
    Shared::Http::HttpResponse response = Post(Shared::Api::VarnelApiRoutes::kCertificateRequestsAgentDenied,
                                       Json::AgentJsonContext::Serialize(body), stop);
    if (!response.IsSuccess()) {
      logger_.LogInformation("issue: {Domain} could not record issuance denial on varnel (HTTP {Status})",
                             primary_dns_name, response.status);
      return;
    }
    if (auto request_id = TryReadRequestIdFromResponse(response)) {
      logger_.LogInformation("issue: {Domain} recorded issuance denial on varnel (request {RequestId})",
                             primary_dns_name, *request_id);
    } else {
      logger_.LogInformation("issue: {Domain} recorded issuance denial on varnel ({Reason})", primary_dns_name, reason);
    }
  } catch (const Shared::Diagnostics::HttpRequestError& failure) {
    logger_.LogInformation("issue: {Domain} could not record issuance denial on varnel ({Detail})", primary_dns_name,
                           CertificateSyncDiagnostics::DescribeHttpRequestFailure(failure));
  } catch (const Shared::Diagnostics::IoError& failure) {
    logger_.LogInformation("issue: {Domain} could not record issuance denial on varnel ({Detail})", primary_dns_name,
                           CertificateSyncDiagnostics::DescribeHttpRequestFailure(failure));
  }
}

// Any parse failure gives nullopt. "request_id" is tried before "requestId", and a string that is
// not a GUID also yields nothing when TryParseGuid returns nothing.
std::optional<std::string> CertificateIssuer::TryReadRequestIdFromResponse(const Shared::Http::HttpResponse& response) {
  try {
    JsonValue root = JsonValue::parse(response.body);
    if (!root.is_object()) return std::nullopt;
    auto it = root.find("request_id");
    if (it == root.end()) it = root.find("requestId");
    if (it == root.end() || !it->is_string()) return std::nullopt;
    return Shared::Crypto::TryParseGuid(it->get_ref<const std::string&>());
  } catch (...) {
    return std::nullopt;
  }
}

// For {"error":"quota"} this gives ": quota", which the rejection log places right after the
// status, as in "(HTTP 403: quota)".
std::string CertificateIssuer::ReadIssueErrorDetail(const Shared::Http::HttpResponse& response) {
  try {
    JsonValue root = JsonValue::parse(response.body);
    if (!root.is_object()) return std::string();
    auto it = root.find("error");
    if (it == root.end() || !it->is_string() || IsBlank(it->get_ref<const std::string&>())) return std::string();
    return ": " + it->get<std::string>();
  } catch (...) {
    return std::string();
  }
}

}  // namespace Varnel::Agent::Sync
