// Lets the download loop go on with the next certificates while earlier
// ones are being made durable: a certificate's deployment (its files
// written and flushed, renamed together, the directory flushed) runs on one
// of a few writer threads, so that several flushes are in flight, while
// everything the loop does per certificate that anyone can see (log lines,
// the private-key location line, the certificate's result and hooks) is
// kept back and done on the loop's thread strictly in certificate order,
// after the certificate's own deployment has finished. A deployment that
// fails has its failure reported in its place instead of what would have
// followed it.
//
// One instance per download loop, owned by the loop; every method is
// called on the loop's thread. The destructor waits for running
// deployments (their effects are dropped).
#ifndef VARNEL_AGENT_SYNC_ORDERED_DEPLOYMENTS_H_
#define VARNEL_AGENT_SYNC_ORDERED_DEPLOYMENTS_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/diagnostics/logger.h"

namespace Varnel::Agent::Sync {

class OrderedDeployments {
 public:
  explicit OrderedDeployments(Shared::Diagnostics::ILogger& logger, std::size_t writers = 8);
  ~OrderedDeployments();
  OrderedDeployments(const OrderedDeployments&) = delete;
  OrderedDeployments& operator=(const OrderedDeployments&) = delete;

  // Log lines written here are kept in certificate order.
  Shared::Diagnostics::ILogger& Logger() { return ordered_logger_; }

  // Starts the next certificate's turn.
  void BeginCertificate();
  // Runs `effect` now when nothing before it is outstanding, else at its
  // turn.
  void Then(std::function<void()> effect);
  // Runs `deployment` on a writer thread; the current certificate's later
  // effects wait for it and are dropped when it throws.
  void Deploy(std::function<void()> deployment);
  // What the current certificate reports, at its turn, when its deployment
  // failed.
  void OnFailure(std::function<void(std::exception_ptr)> report);
  // Runs the effects that are due; with `all`, waits for every deployment
  // first, otherwise only while every writer is busy or too many finished
  // certificates wait behind an unfinished one.
  void Settle(bool all);

 private:
  class OrderedLogger;
  struct Step {
    std::function<void()> effect;           // an effect, or
    std::shared_ptr<struct Job> job;        // a deployment to wait for
  };
  struct Certificate {
    std::deque<Step> steps;
    std::function<void(std::exception_ptr)> on_failure;
  };
  static constexpr std::size_t kKeptBackPerWriter = 4;
  void RunDue(bool wait);
  void RunEffect(const std::function<void()>& effect);
  void Worker();
  bool Outstanding() const { return !certificates_.empty() && !running_effects_; }

  Shared::Diagnostics::ILogger& logger_;
  std::unique_ptr<OrderedLogger> ordered_logger_holder_;
  Shared::Diagnostics::ILogger& ordered_logger_;
  const std::size_t writers_;
  std::deque<Certificate> certificates_;  // the current one last
  std::size_t in_flight_ = 0;             // deployments not yet finished
  bool running_effects_ = false;          // effects log and act directly

  std::mutex mutex_;
  std::condition_variable work_ready_, job_done_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_ORDERED_DEPLOYMENTS_H_
