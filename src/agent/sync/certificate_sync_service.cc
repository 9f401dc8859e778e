/*
 * Runs certificate sync on the worker thread. RunLoop waits the start delay, then loops:
 * SyncAllCertificates runs one cycle and reports its outcome to the heartbeat registry, and the
 * result picks the next wait. A failure that asks for a quick retry waits the quick-retry delay.
 * Otherwise a pending SIGHUP flag starts another cycle at once, and failing that, WaitForNextCycle
 * waits the idle delay. OnSighup runs on the signal thread; it sets wake_after_sync_ and, under
 * wake_mutex_, stops the current wake source.
 */
#include "agent/sync/certificate_sync_service.h"

#include "agent/sync/certificate_sync_diagnostics.h"
#include "agent/sync/memory_release.h"
#include "shared/base/ascii_text.h"
#include "shared/diagnostics/errors.h"
#include "shared/diagnostics/operator_log_diagnostics.h"
#include "shared/hosting/sync_over_async.h"

namespace Varnel::Agent::Sync {
namespace {

using Shared::Base::IsBlank;
using Shared::Base::Trim;
using Shared::Diagnostics::CanceledError;
using Shared::Hosting::AgentHeartbeatServiceKind;

}  // namespace

CertificateSyncService::CertificateSyncService(std::shared_ptr<Shared::Diagnostics::ILogger> logger,
                                               std::string config_path, CertificateSyncHost host)
    : DedicatedThreadWorker("CertificateSyncService", host.delay),
      logger_(std::move(logger)),
      config_path_(std::move(config_path)),
      host_(std::move(host)),
      cycle_(config_path_, logger_, host_) {}

CertificateSyncService::~CertificateSyncService() { Dispose(); }

void CertificateSyncService::RunLoop(std::stop_token stop) {
  logger_->LogInformation("agent running (certificate sync every 5 minutes)");
  // Without a register_sighup callback in the host, this is an empty registration and SIGHUP does
  // nothing.
  Shared::Hosting::SighupHandlers::Registration sighup = RegisterSighupIfLinux();
  // On every way out: the handler goes first, then the wake-up state and
  // the cycle's HTTPS client.
  struct Cleanup {
    CertificateSyncService& service;
    Shared::Hosting::SighupHandlers::Registration& sighup;
    ~Cleanup() {
      sighup.Reset();
      {
        std::lock_guard lock(service.wake_mutex_);
        service.wake_signal_.reset();
      }
      service.cycle_.DisposeHttpClient();
    }
  } cleanup{*this, sighup};

  Delay().Wait(stop, host_.timings.start_delay);
  while (!stop.stop_requested()) {
    SyncResult result;
    try {
      result = SyncAllCertificates(stop);
    } catch (const std::exception& failure) {
      logger_->LogError(failure, "sync: unhandled error");
      // With both flags false, an unhandled failure takes the normal idle wait, not the quick
      // retry.
      result = SyncResult{false, false, std::string(kUnhandledError)};
    }
    // The cycle's buffers are gone; do not keep their pages while waiting.
    ReleaseFreedMemoryToSystem();

    // A quick retry comes before the SIGHUP flag. The flag is not consumed here, so a SIGHUP
    // during the retry wait runs one extra cycle right after the retry cycle.
    if (!result.Success && result.ShouldRetryQuickly) {
      logger_->LogWarning("sync: retrying in 1 minute ({Detail})",
                          IsBlank(result.RetryMessage) ? std::string("See earlier sync log lines for details.")
                                                       : result.RetryMessage);
      try {
        Delay().Wait(stop, host_.timings.quick_retry_delay);
      } catch (const CanceledError&) {
        // Only a cancel caused by stop leaves the loop through here, which logs "agent stopped". A
        // stop during the idle wait throws out of WaitForNextCycle instead and skips that line.
        if (stop.stop_requested()) break;
        throw;
      }
      continue;
    }
    // exchange reads and clears the flag in one step, so a SIGHUP buys exactly one extra cycle.
    // That cycle skips the cycle-end line and the idle wait.
    if (wake_after_sync_.exchange(0) == 1) {
      logger_->LogInformation("config reload (SIGHUP); running sync now");
      continue;
    }
    LogCycleEnd(result);
    WaitForNextCycle(stop);
  }
  logger_->LogInformation("agent stopped");
}

void CertificateSyncService::LogCycleEnd(const SyncResult& result) {
  std::string line = CertificateSyncDiagnostics::DescribeCycleEndMessage(result.Success, result.RetryMessage);
  if (result.Success) {
    logger_->LogInformation("{CycleEnd}", line);
  } else if (IsBlank(result.RetryMessage) || CertificateSyncDiagnostics::IsAuthenticationFailure(result.RetryMessage)) {
    logger_->LogError("{CycleEnd}", line);
  } else {
    logger_->LogWarning("{CycleEnd}", line);
  }
}

SyncResult CertificateSyncService::SyncAllCertificates(std::stop_token stop) {
  SyncResult result;
  try {
    // SyncOverAsync::Run blocks this thread until the cycle's work finishes.
    result = Shared::Hosting::SyncOverAsync::Run([&] { return cycle_.SyncAllCertificatesAsync(stop); });
  } catch (const std::exception& failure) {
    // A failure that escapes the cycle (a malformed manifest, say) still
    // reaches the server as an error row, unless the agent is stopping.
    if (!stop.stop_requested()) ReportSyncStatusAsync(false, DescribeUnhandledFailure(failure), stop);
    // RunLoop catches this and logs it. The row set just above keeps its specific summary; RunLoop
    // only substitutes kUnhandledError in the returned result.
    throw;
  }
  return FinalizeSyncCycleAsync(std::move(result), stop);
}

SyncResult CertificateSyncService::FinalizeSyncCycleAsync(SyncResult result, std::stop_token stop) {
  ReportSyncStatusAsync(result.Success, result.RetryMessage, stop);
  return result;
}

// The registry write never blocks, so there is nothing for the stop token
// to cancel.
void CertificateSyncService::ReportSyncStatusAsync(bool success, std::string_view failure_summary,
                                                   std::stop_token /*stop*/) {
  // With no registry, outcomes are not recorded anywhere.
  if (host_.registry == nullptr) return;
  if (success) {
    host_.registry->ClearError(AgentHeartbeatServiceKind::CertificateSync);
  } else if (!IsBlank(failure_summary)) {
    host_.registry->SetError(AgentHeartbeatServiceKind::CertificateSync, failure_summary);
  }
}

std::string CertificateSyncService::DescribeUnhandledFailure(const std::exception& failure) {
  using Shared::Diagnostics::OperatorLogDiagnostics;
  // Only Shared::Diagnostics::Error messages are allowed onto the row; any other exception gets
  // the generic kUnhandledError.
  const auto* error = dynamic_cast<const Shared::Diagnostics::Error*>(&failure);
  if (error == nullptr) return std::string(kUnhandledError);
  std::string_view message = Trim(error->Message());
  // Multi-line messages and messages that would leak internals fall back to the generic text. For
  // example, "The certificate manifest from the server is not a JSON array." becomes "unhandled
  // sync error: The certificate manifest from the server is not a JSON array."
  if (message.empty() || message.find('\n') != std::string_view::npos ||
      OperatorLogDiagnostics::ContainsForbiddenLogVocabulary(message) ||
      OperatorLogDiagnostics::ContainsExceptionTypeName(message)) {
    return std::string(kUnhandledError);
  }
  return "unhandled sync error: " + std::string(message);
}

void CertificateSyncService::WaitForNextCycle(std::stop_token stop) {
  std::stop_source wake;
  {
    std::lock_guard lock(wake_mutex_);
    // Each wait gets a fresh source, because a stop_source that has been stopped cannot be reset.
    wake_signal_.emplace();
    wake = *wake_signal_;
    // A SIGHUP that came after the flag was last looked at but before this
    // wait began must not wait five minutes.
    if (wake_after_sync_.load() == 1) wake.request_stop();
  }
  std::stop_source either;
  // "either" merges stop and wake. A stop_callback on a token already stopped runs at once, so the
  // early request_stop above ends the wait immediately.
  std::stop_callback on_stop(stop, [&either] { either.request_stop(); });
  std::stop_callback on_wake(wake.get_token(), [&either] { either.request_stop(); });
  try {
    Delay().Wait(either.get_token(), host_.timings.idle_delay);
  } catch (const CanceledError&) {
    // A wake-up is swallowed so the loop can check the flag; a stop is rethrown.
    if (stop.stop_requested()) throw;
  }
}

Shared::Hosting::SighupHandlers::Registration CertificateSyncService::RegisterSighupIfLinux() {
  if (!host_.register_sighup) return {};
  return host_.register_sighup([this] { OnSighup(); });
}

void CertificateSyncService::OnSighup() {
  logger_->LogInformation("config reload (SIGHUP); sync scheduled");
  // The flag is set before the lock is taken. Either WaitForNextCycle sees the flag under the
  // lock, or this handler finds its source and stops it, so a SIGHUP is never lost between the
  // two.
  wake_after_sync_.store(1);
  std::lock_guard lock(wake_mutex_);
  if (wake_signal_) wake_signal_->request_stop();
}

}  // namespace Varnel::Agent::Sync
