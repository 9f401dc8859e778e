// The always-on worker that provisions a freshly created cloud host: every
// 30 seconds (first after 5) it asks the server for the host's cloud status;
// while the server says "provisioning" it claims the playbook, runs its steps
// one after the other through /bin/bash (CloudHostStepRunner) and reports the
// outcome. Most cycles only ask for the status and find nothing to do.
//
// Each cycle re-reads and validates agent.conf and builds a fresh signed
// mutual-TLS client; it runs to completion on the worker thread inside the
// process-wide gate. Steps and the loop over them do not look at the stop
// token: a stop during a playbook lets the remaining steps run, and the
// thread ends when the playbook is through (worker threads are foreground
// threads, so the process waits for it).
//
// The outcome of a playbook is kept on disk until the server accepts its
// report (CloudHostProvisionOutcomeStore): while the server still says
// "provisioning" for the same host and task, the kept report is sent again
// and the steps are not run again. A claim answer that is malformed or asks
// for more than the host can run is refused before any step runs.
//
// Ownership: one shared instance built by the composition root and started
// by the launcher after the heartbeat and identity renewal. Start/Stop as for
// every DedicatedThreadWorker; everything else runs on the worker thread (or
// a test's thread).
#ifndef VARNEL_AGENT_PROVISIONING_CLOUD_HOST_PROVISION_WORKER_H_
#define VARNEL_AGENT_PROVISIONING_CLOUD_HOST_PROVISION_WORKER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "shared/http/http_client.h"
#include "agent/provisioning/cloud_host_os_release.h"
#include "agent/provisioning/cloud_host_provision_host.h"
#include "agent/provisioning/cloud_host_step_runner.h"
#include "shared/api/cloud/cloud_contracts.h"
#include "shared/configuration/client_config.h"
#include "shared/crypto/x509_certificate.h"
#include "shared/diagnostics/logger.h"
#include "shared/hosting/dedicated_thread_worker.h"

namespace Varnel::Agent::Provisioning {

class CloudHostProvisionOutcomeStore;

class CloudHostProvisionWorker final : public Shared::Hosting::DedicatedThreadWorker {
 public:
  static constexpr std::chrono::milliseconds kStartDelay{5'000};
  static constexpr std::chrono::milliseconds kPollInterval{30'000};

  // What a claim may ask for: each script must fit in one argument of the
  // shell's command line (the kernel's limit), labels end up in report
  // texts, and the number of steps bounds the memory a claim takes.
  static constexpr std::size_t kMaxScriptBytes = 128 * 1024 - 1;
  static constexpr std::size_t kMaxLabelBytes = 256;
  static constexpr std::size_t kMaxSteps = 1000;

  static constexpr std::string_view kNoStepsError = "Provision claim returned no steps.";

  // `config_path`: the full path of agent.conf (the host configuration's
  // ConfigPath resolved, the default location when blank).
  CloudHostProvisionWorker(std::shared_ptr<Shared::Diagnostics::ILogger> logger, std::string config_path,
                           CloudHostProvisionHost host);
  ~CloudHostProvisionWorker() override;

  // One cycle on the calling thread; failures propagate (the loop logs them
  // as "Cloud Host provision cycle failed").
  void RunOnceAsync(std::stop_token stop);

  // Runs one step (see CloudHostStepRunner).
  CloudHostStepResult RunServerScript(std::string_view label, std::string_view script) const;

  // POSTs the report unless either id is the empty GUID (then nothing is
  // sent and nothing is returned). Returns the answer's status code; a
  // failure to send propagates.
  std::optional<int> ReportAsync(const std::string& id_host, const std::string& id_task,
                                 const Shared::Configuration::ClientConfig& config, Shared::Http::IHttpClient& client,
                                 bool completed, const std::optional<std::string>& error, std::stop_token stop) const;

  // ID and VERSION_CODENAME of the host's os-release file.
  CloudHostOsRelease ReadOsRelease() const;
  static std::string Unquote(std::string_view text) { return CloudHostOsRelease::Unquote(text); }

  // The GUID of the identity directory's "agent-id" file when it exists and
  // parses, else the certificate's client-ID extension, else
  // InvalidStateError "Agent identity certificate does not include a client
  // ID.".
  static std::string ResolveAgentId(const Shared::Configuration::ClientConfig& config,
                                    const Shared::Crypto::X509Certificate& certificate,
                                    std::string_view identity_directory);

  // Why a claim's steps cannot be run as they are, or nothing when they can
  // (a blank script is left to the step itself).
  static std::optional<std::string> CheckSteps(
      const std::vector<Shared::Api::Cloud::CloudHostProvisionStepResponse>& steps);

  const std::string& ConfigPath() const { return config_path_; }

 protected:
  void RunLoop(std::stop_token stop) override;
  std::shared_ptr<Shared::Diagnostics::ILogger> WorkerLogger() const override { return logger_; }

 private:
  // Claims the playbook, runs its steps and reports the outcome; the
  // status's ids stand in when the claim answer is null.
  void ClaimAndRunAsync(const CloudHostProvisionOutcomeStore& store, const Shared::Configuration::ClientConfig& config,
                        Shared::Http::IHttpClient& client, const std::string& status_host, const std::string& status_task,
                        std::stop_token stop);
  // Keeps the outcome, reports it and forgets it once the server took it.
  void FinishAsync(const CloudHostProvisionOutcomeStore& store, const std::string& id_host,
                   const std::string& id_task, const Shared::Configuration::ClientConfig& config,
                   Shared::Http::IHttpClient& client, bool completed, const std::optional<std::string>& error,
                   std::stop_token stop);
  // Sends a kept report; forgets it once the server took it.
  void DeliverAsync(const CloudHostProvisionOutcomeStore& store,
                    const Shared::Api::Cloud::ReportCloudHostProvisionRequest& report,
                    const Shared::Configuration::ClientConfig& config, Shared::Http::IHttpClient& client,
                    std::stop_token stop);
  // The kept outcome; an unreadable one is logged, removed and ignored.
  std::optional<Shared::Api::Cloud::ReportCloudHostProvisionRequest> LoadKeptOutcome(
      const CloudHostProvisionOutcomeStore& store);
  void ForgetKeptOutcome(const CloudHostProvisionOutcomeStore& store);

  const std::shared_ptr<Shared::Diagnostics::ILogger> logger_;
  const std::string config_path_;
  const CloudHostProvisionHost host_;
  const CloudHostStepRunner step_runner_;
};

}  // namespace Varnel::Agent::Provisioning

#endif  // VARNEL_AGENT_PROVISIONING_CLOUD_HOST_PROVISION_WORKER_H_
