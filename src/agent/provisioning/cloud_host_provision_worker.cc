/*
 * Polls the cloud status on a dedicated thread. While the server says this host is provisioning,
 * it claims the playbook, runs the steps in order and reports the outcome. Each cycle loads the
 * agent identity and builds a client for that cycle, then either resends a kept report for the
 * same host and task or makes a new claim. FinishAsync saves the report through the outcome store
 * before DeliverAsync sends it, and only a 2xx answer removes it, so a lost report is sent again
 * instead of the playbook running again.
 */
#include "agent/provisioning/cloud_host_provision_worker.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "agent/http/agent_varnel_http_client.h"
#include "agent/identity/agent_identity_renewal_cycle_service.h"
#include "agent/identity/agent_worker_identity.h"
#include "agent/provisioning/cloud_host_provision_outcome_store.h"
#include "shared/api/cloud/cloud_json_context.h"
#include "shared/api/varnel_api_routes.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/crypto/pem_file_reader.h"
#include "shared/diagnostics/errors.h"
#include "shared/hosting/sync_over_async.h"

namespace Varnel::Agent::Provisioning {
namespace {

namespace fs = std::filesystem;
using Shared::Api::VarnelApiRoutes;
using Shared::Api::Cloud::AgentCloudStatusResponse;
using Shared::Api::Cloud::ClaimCloudHostProvisionRequest;
using Shared::Api::Cloud::ClaimCloudHostProvisionResponse;
using Shared::Api::Cloud::CloudHostProvisionStatus;
using Shared::Api::Cloud::CloudHostProvisionStepResponse;
using Shared::Api::Cloud::CloudJsonContext;
using Shared::Api::Cloud::kEmptyGuid;
using Shared::Api::Cloud::ReportCloudHostProvisionRequest;
using Shared::Configuration::ClientConfig;
using Shared::Diagnostics::CanceledError;
using Shared::Diagnostics::JsonError;

// POSTs a JSON body to a route under the configured server URL and passes the stop token to the
// client; the response comes back whatever its status.
Shared::Http::HttpResponse Post(Shared::Http::IHttpClient& client, const ClientConfig& config, std::string_view route,
                        std::string body, std::stop_token stop) {
  Shared::Http::HttpRequest request;
  request.method = "POST";
  request.url = VarnelApiRoutes::Url(config.ServerUrl, route);
  request.body = std::move(body);
  request.content_type = std::string(CloudJsonContext::kContentType);
  return client.Send(request, std::move(stop));
}

// The record `read` makes of a 2xx answer; nothing, after a warning, when
// the server refused the request or its answer cannot be read. The outer
// optional says whether there is an answer, the inner one is the record
// (a JSON null answer has none).
template <typename Record>
std::optional<std::optional<Record>> ReadAnswer(Shared::Diagnostics::ILogger& logger,
                                                const Shared::Http::HttpResponse& response, std::string_view refused_line,
                                                std::string_view invalid_line,
                                                std::optional<Record> (*read)(std::string_view)) {
  if (!response.IsSuccess()) {
    logger.LogWarning(refused_line, response.status);
    return std::nullopt;
  }
  // Only JsonError is caught here; any other exception from `read` reaches RunLoop and is logged
  // there as a failed cycle.
  try {
    return read(response.body);
  } catch (const JsonError& error) {
    logger.LogWarning(invalid_line, error.Message());
    return std::nullopt;
  }
}

}  // namespace

// A null logger is replaced by the NullLogger instance, so logger_ is never null; step_runner_
// takes its options from the moved-in host_, not from the moved-from parameter.
CloudHostProvisionWorker::CloudHostProvisionWorker(std::shared_ptr<Shared::Diagnostics::ILogger> logger,
                                                   std::string config_path, CloudHostProvisionHost host)
    : DedicatedThreadWorker("CloudHostProvisionWorker", host.delay),
      logger_(logger ? std::move(logger) : Shared::Diagnostics::NullLogger::Instance()),
      config_path_(std::move(config_path)),
      host_(std::move(host)),
      step_runner_(host_.steps) {}

CloudHostProvisionWorker::~CloudHostProvisionWorker() { Dispose(); }

void CloudHostProvisionWorker::RunLoop(std::stop_token stop) {
  logger_->LogInformation("Cloud Host provision worker started (poll every {Seconds}s)",
                          std::chrono::duration_cast<std::chrono::seconds>(kPollInterval).count());
  // The first cycle waits kStartDelay and every later one waits kPollInterval, both through
  // Delay() with the stop token; the loop then ends at its next check of stop_requested.
  Delay().Wait(stop, kStartDelay);
  while (!stop.stop_requested()) {
    try {
      Shared::Hosting::SyncOverAsync::Run([&] { RunOnceAsync(stop); });
    } catch (const CanceledError&) {
      if (stop.stop_requested()) return;
      logger_->LogError("Cloud Host provision cycle failed");
    } catch (...) {
      logger_->LogError("Cloud Host provision cycle failed");
    }
    Delay().Wait(stop, kPollInterval);
  }
}

void CloudHostProvisionWorker::RunOnceAsync(std::stop_token stop) {
  std::optional<Identity::AgentWorkerIdentity> identity = Identity::AgentWorkerIdentity::Load(
      *host_.validator, config_path_, *logger_, "Cloud Host provision: agent config not ready");
  // Without an identity the cycle ends here and the next poll tries again.
  if (!identity) return;
  const ClientConfig& config = identity->config;
  const std::string& agent_id = identity->agent_id;
  // When the host supplies a factory it replaces the default mutual-TLS client; either client
  // lives only for this cycle.
  const std::unique_ptr<Shared::Http::IHttpClient> client =
      host_.create_client ? host_.create_client(config, agent_id, config.ServerUrl)
                          : Http::AgentVarnelHttpClient::CreateForMutualTls(config, agent_id, config.ServerUrl,
                                                                           std::nullopt, host_.key_host);

  Shared::Http::HttpRequest status_request;
  status_request.url = VarnelApiRoutes::Url(config.ServerUrl, VarnelApiRoutes::kCloud);
  const auto answer = ReadAnswer(*logger_, client->Send(status_request, stop),
                                 "Cloud Host status request failed (HTTP {Status})",
                                 "Cloud Host status answer is not valid: {Detail}",
                                 &CloudJsonContext::ReadAgentCloudStatusResponse);
  // A refused or unreadable status answer ends the cycle before the kept outcome is loaded or
  // changed.
  if (!answer.has_value()) return;
  const std::optional<AgentCloudStatusResponse>& status = *answer;

  const CloudHostProvisionOutcomeStore store(CloudHostProvisionOutcomeStore::ResolveStateDirectory(config));
  const auto kept = LoadKeptOutcome(store);
  // A null answer, a disabled cloud or any status other than Provisioning means no report is
  // expected, so a kept one is dropped.
  if (!status.has_value() || !status->Enabled || status->ProvisionStatus != CloudHostProvisionStatus::Provisioning) {
    // The server waits for no report any more.
    if (kept.has_value()) ForgetKeptOutcome(store);
    return;
  }
  // Missing ids become kEmptyGuid. A kept report, which Load only returns with real ids, then
  // never matches and is dropped.
  const std::string status_host = status->IdHost.value_or(std::string(kEmptyGuid));
  const std::string status_task = status->IdProvisioningTask.value_or(std::string(kEmptyGuid));
  if (kept.has_value()) {
    // Example: kept host H and task T against status H and T resends the report; against status H
    // and a new task U the file is removed and a new claim follows.
    if (kept->IdHost == status_host && kept->IdTask == status_task) {
      // The playbook of this task has run; only its report is owed.
      logger_->LogInformation("Cloud Host provision report for task {Task} is sent again", kept->IdTask);
      DeliverAsync(store, *kept, config, *client, stop);
      return;
    }
    ForgetKeptOutcome(store);  // a new task: the old report is of no use
  }

  ClaimAndRunAsync(store, config, *client, status_host, status_task, stop);
}

void CloudHostProvisionWorker::ClaimAndRunAsync(const CloudHostProvisionOutcomeStore& store,
                                                const ClientConfig& config, Shared::Http::IHttpClient& client,
                                                const std::string& status_host, const std::string& status_task,
                                                std::stop_token stop) {
  // The claim carries the os-release ID and codename, read afresh for each claim; a missing file
  // sends two empty strings.
  const CloudHostOsRelease os_release = ReadOsRelease();
  const auto answer = ReadAnswer(
      *logger_,
      Post(client, config, VarnelApiRoutes::kCloudProvisionClaim,
           CloudJsonContext::Serialize(ClaimCloudHostProvisionRequest{os_release.Id, os_release.VersionCodename}),
           stop),
      "Cloud Host provision claim failed (HTTP {Status})", "Cloud Host provision claim answer is not valid: {Detail}",
      &CloudJsonContext::ReadClaimCloudHostProvisionResponse);
  if (!answer.has_value()) return;
  const std::optional<ClaimCloudHostProvisionResponse>& claim = *answer;

  // When the claim answer is JSON null, the ids from the status are used instead, so the failure
  // below is still reported against the task the status named.
  const std::string id_host = claim.has_value() ? claim->IdHost : status_host;
  const std::string id_task = claim.has_value() ? claim->IdTask : status_task;
  // No claim, no step list or an empty list is reported as failed with kNoStepsError, and nothing
  // runs.
  if (!claim.has_value() || !claim->Steps.has_value() || claim->Steps->empty()) {
    FinishAsync(store, id_host, id_task, config, client, false, std::string(kNoStepsError), stop);
    return;
  }
  const std::vector<CloudHostProvisionStepResponse>& steps = *claim->Steps;
  // The limits are checked before any step runs, so a refused playbook runs nothing and the
  // refusal text becomes the failed report's error.
  if (auto refusal = CheckSteps(steps)) {
    logger_->LogWarning("Cloud Host provision claim refused: {Detail}", *refusal);
    FinishAsync(store, id_host, id_task, config, client, false, *refusal, stop);
    return;
  }

  logger_->LogInformation("Cloud Host provisioning with playbook {Playbook} ({Steps} steps)", claim->PlaybookId,
                          steps.size());
  // The steps do not look at the stop token, and neither does this loop.
  for (const CloudHostProvisionStepResponse& step : steps) {
    // The first step that is not Ok stops the playbook and its Error becomes the report's text, so
    // the steps after it never run.
    CloudHostStepResult result = RunServerScript(step.Label, step.Script);
    if (!result.Ok) {
      FinishAsync(store, id_host, id_task, config, client, false, std::move(result.Error), stop);
      return;
    }
  }
  // Only the HTTP calls receive the stop token; a stop during the playbook can cancel the report,
  // but the saved outcome is sent again on a later start.
  FinishAsync(store, id_host, id_task, config, client, true, std::nullopt, stop);
}

std::optional<std::string> CloudHostProvisionWorker::CheckSteps(const std::vector<CloudHostProvisionStepResponse>& steps) {
  // The checks stop at the first breach: first the step count, then for each step the label
  // length, script length and NUL bytes. Steps are numbered from 1 in the label message.
  if (steps.size() > kMaxSteps) {
    return "Provision claim has " + std::to_string(steps.size()) + " steps; at most " + std::to_string(kMaxSteps) +
           " can run.";
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const CloudHostProvisionStepResponse& step = steps[i];
    if (step.Label.size() > kMaxLabelBytes) {
      return "The label of step " + std::to_string(i + 1) + " is longer than " + std::to_string(kMaxLabelBytes) +
             " bytes.";
    }
    if (step.Script.size() > kMaxScriptBytes) {
      return "Step '" + step.Label + "' has a script longer than " + std::to_string(kMaxScriptBytes) + " bytes.";
    }
    if (step.Script.find('\0') != std::string::npos) {
      return "Step '" + step.Label + "' has a script with a NUL character.";
    }
  }
  return std::nullopt;
}

CloudHostStepResult CloudHostProvisionWorker::RunServerScript(std::string_view label, std::string_view script) const {
  return step_runner_.Run(label, script);
}

std::optional<int> CloudHostProvisionWorker::ReportAsync(const std::string& id_host, const std::string& id_task,
                                                         const ClientConfig& config, Shared::Http::IHttpClient& client,
                                                         bool completed, const std::optional<std::string>& error,
                                                         std::stop_token stop) const {
  // A report without both ids is not sent and gives no status, which DeliverAsync takes as neither
  // success nor failure.
  if (id_host == kEmptyGuid || id_task == kEmptyGuid) return std::nullopt;
  const ReportCloudHostProvisionRequest report{
      id_host, id_task,
      std::string(completed ? ReportCloudHostProvisionRequest::kCompleted : ReportCloudHostProvisionRequest::kFailed),
      error};
  return Post(client, config, VarnelApiRoutes::kCloudProvisionReport, CloudJsonContext::Serialize(report),
              std::move(stop))
      .status;
}

void CloudHostProvisionWorker::FinishAsync(const CloudHostProvisionOutcomeStore& store, const std::string& id_host,
                                           const std::string& id_task, const ClientConfig& config,
                                           Shared::Http::IHttpClient& client, bool completed,
                                           const std::optional<std::string>& error, std::stop_token stop) {
  // Without both ids there is nothing to save or send; only a completed run gets a log line, and a
  // failed one ends silently.
  if (id_host == kEmptyGuid || id_task == kEmptyGuid) {
    // Nothing the server could take; a playbook that ran through still did.
    if (completed) logger_->LogInformation("Cloud Host provisioning completed");
    return;
  }
  // A completed report carries no error text, even when one was passed in.
  const ReportCloudHostProvisionRequest report{
      id_host, id_task,
      std::string(completed ? ReportCloudHostProvisionRequest::kCompleted : ReportCloudHostProvisionRequest::kFailed),
      completed ? std::nullopt : error};
  // Kept before it is sent: a report lost on the way is sent again, the
  // playbook is not run again.
  try {
    // A failed save only warns; the report below is still sent once.
    store.Save(report);
  } catch (const std::exception&) {
    logger_->LogWarning("Cloud Host provision outcome could not be kept; a lost report cannot be sent again");
  }
  DeliverAsync(store, report, config, client, std::move(stop));
}

void CloudHostProvisionWorker::DeliverAsync(const CloudHostProvisionOutcomeStore& store,
                                            const ReportCloudHostProvisionRequest& report, const ClientConfig& config,
                                            Shared::Http::IHttpClient& client, std::stop_token stop) {
  // The saved outcome string is turned back into the flag ReportAsync takes, so a kept report is
  // resent exactly as it was saved.
  const bool completed = report.Outcome == ReportCloudHostProvisionRequest::kCompleted;
  const std::optional<int> answer =
      ReportAsync(report.IdHost, report.IdTask, config, client, completed, report.Error, std::move(stop));
  // A missing status and a non-2xx status both leave the file in place; only a 2xx answer removes
  // it, so a later cycle whose status still names this task sends it again.
  if (!answer.has_value()) return;
  if (*answer < 200 || *answer > 299) {
    logger_->LogWarning("Cloud Host provision report failed (HTTP {Status})", *answer);
    return;
  }
  // The completion line is logged only once the server has accepted the report; the binary test
  // waits for that line.
  ForgetKeptOutcome(store);
  if (completed) logger_->LogInformation("Cloud Host provisioning completed");
}

std::optional<ReportCloudHostProvisionRequest> CloudHostProvisionWorker::LoadKeptOutcome(
    const CloudHostProvisionOutcomeStore& store) {
  // Any exception from Load, including a malformed or incomplete file, removes the file, so one
  // bad file cannot block every later cycle.
  try {
    return store.Load();
  } catch (const std::exception&) {
    logger_->LogWarning("Cloud Host provision: the kept outcome is unreadable and was discarded");
    ForgetKeptOutcome(store);
    return std::nullopt;
  }
}

void CloudHostProvisionWorker::ForgetKeptOutcome(const CloudHostProvisionOutcomeStore& store) {
  try {
    // A failed removal only warns; the file stays and the next Load sees it again.
    store.Remove();
  } catch (const std::exception&) {
    logger_->LogWarning("Cloud Host provision: the kept outcome could not be removed");
  }
}

CloudHostOsRelease CloudHostProvisionWorker::ReadOsRelease() const {
  return CloudHostOsRelease::Read(host_.os_release_path);
}

std::string CloudHostProvisionWorker::ResolveAgentId(const ClientConfig& config,
                                                     const Shared::Crypto::X509Certificate& certificate,
                                                     std::string_view identity_directory) {
  return Identity::AgentIdentityRenewalCycleService::ResolveAgentId(config, certificate, identity_directory);
}

}  // namespace Varnel::Agent::Provisioning
