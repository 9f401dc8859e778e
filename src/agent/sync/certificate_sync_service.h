// The certificate-sync worker, the agent's main job: on its own thread it
// runs a sync cycle (CertificateSyncCycle) two seconds after it starts, then
// every five minutes, one minute after a cycle that asks for a quick retry,
// and at once after a SIGHUP. The outcome of every cycle is written into the
// process-wide service-status table, which the heartbeat reports: success
// clears an error, every failure (configuration, identity, manifest,
// downloads, an unhandled error) sets the row to "error" with a one-line
// summary.
//
// The service host builds exactly one instance; only the instructed-service
// controller starts and stops it. A stopped worker may be started again on
// the same instance, which keeps the manifest cache and any post hooks owed.
// Start/Stop from any thread (DedicatedThreadWorker); the SIGHUP handler runs
// on the signal thread and touches only the wake-up state, under a lock.
#ifndef VARNEL_AGENT_SYNC_CERTIFICATE_SYNC_SERVICE_H_
#define VARNEL_AGENT_SYNC_CERTIFICATE_SYNC_SERVICE_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/sync/certificate_sync_cycle.h"
#include "agent/sync/certificate_sync_host.h"
#include "shared/diagnostics/logger.h"
#include "shared/hosting/dedicated_thread_worker.h"
#include "shared/hosting/sighup_handlers.h"

namespace Varnel::Agent::Sync {

class CertificateSyncService final : public Shared::Hosting::DedicatedThreadWorker {
 public:
  static constexpr std::string_view kUnhandledError = "unhandled sync error (see earlier log lines)";

  // `config_path`: the agent.conf path start-up resolved. `host`: the
  // machine (tests give their own).
  CertificateSyncService(std::shared_ptr<Shared::Diagnostics::ILogger> logger, std::string config_path,
                         CertificateSyncHost host = CertificateSyncHost::System());
  ~CertificateSyncService() override;

  const std::string& ConfigPath() const { return config_path_; }

  // Runs one cycle inside the process-wide gate and reports its outcome.
  // Failures of the cycle propagate (after the error has been reported).
  SyncResult SyncAllCertificates(std::stop_token stop);

  // Reports `result` to the status table and hands it back.
  SyncResult FinalizeSyncCycleAsync(SyncResult result, std::stop_token stop);
  // Success clears an error row; a failure with a summary sets "error";
  // a failure without one writes nothing.
  void ReportSyncStatusAsync(bool success, std::string_view failure_summary, std::stop_token stop);

  // The idle wait: five minutes, ended early by SIGHUP; a stop throws
  // CanceledError.
  void WaitForNextCycle(std::stop_token stop);

  // Installs the SIGHUP handler; it stays while the returned object lives.
  Shared::Hosting::SighupHandlers::Registration RegisterSighupIfLinux();

  // What the SIGHUP handler does (public for the signal thread and tests).
  void OnSighup();

  CertificateSyncCycle& Cycle() { return cycle_; }

 protected:
  void RunLoop(std::stop_token stop) override;
  std::shared_ptr<Shared::Diagnostics::ILogger> WorkerLogger() const override { return logger_; }

 private:
  void LogCycleEnd(const SyncResult& result);
  // The error summary of a failure that escaped the cycle.
  static std::string DescribeUnhandledFailure(const std::exception& failure);

  const std::shared_ptr<Shared::Diagnostics::ILogger> logger_;
  const std::string config_path_;
  const CertificateSyncHost host_;
  CertificateSyncCycle cycle_;

  // SIGHUP state: the flag asks for a cycle right after the current one;
  // the wake source ends the current idle wait. Both guarded by wake_mutex_
  // where they are replaced or set.
  std::atomic<int> wake_after_sync_{0};
  std::mutex wake_mutex_;
  std::optional<std::stop_source> wake_signal_;
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_CERTIFICATE_SYNC_SERVICE_H_
