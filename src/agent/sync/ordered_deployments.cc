#include "agent/sync/ordered_deployments.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace Varnel::Agent::Sync {

using Shared::Diagnostics::ILogger;
using Shared::Diagnostics::LogLevel;
using Shared::Diagnostics::LogValue;

struct Job {
  std::function<void()> deployment;
  bool done = false;            // under the mutex
  std::exception_ptr failure;   // under the mutex
};

// Passes a line through while nothing is outstanding, else keeps a copy as
// an effect of the current certificate.
class OrderedDeployments::OrderedLogger final : public ILogger {
 public:
  explicit OrderedLogger(OrderedDeployments& owner) : owner_(owner) {}
  bool IsEnabled(LogLevel level) const override { return owner_.logger_.IsEnabled(level); }
  void Log(LogLevel level, std::string_view message_template, std::span<const LogValue> values,
           const std::exception* error) override {
    if (!owner_.Outstanding()) {
      owner_.logger_.Log(level, message_template, values, error);
      return;
    }
    if (!owner_.logger_.IsEnabled(level)) return;
    std::shared_ptr<std::exception> kept;
    if (error != nullptr) kept = std::make_shared<std::runtime_error>(error->what());
    owner_.Then([this, level, text = std::string(message_template), copy = std::vector<LogValue>(values.begin(), values.end()),
                 kept] { owner_.logger_.Log(level, text, copy, kept.get()); });
  }

 private:
  OrderedDeployments& owner_;
};

OrderedDeployments::OrderedDeployments(ILogger& logger, std::size_t writers)
    : logger_(logger),
      ordered_logger_holder_(std::make_unique<OrderedLogger>(*this)),
      ordered_logger_(*ordered_logger_holder_),
      writers_(writers == 0 ? 1 : writers) {}

OrderedDeployments::~OrderedDeployments() {
  {
    std::unique_lock lock(mutex_);
    job_done_.wait(lock, [this] { return in_flight_ == 0; });
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void OrderedDeployments::BeginCertificate() {
  RunDue(false);
  if (Outstanding()) certificates_.emplace_back();
}

void OrderedDeployments::Then(std::function<void()> effect) {
  if (!Outstanding()) {
    effect();
    return;
  }
  Certificate& current = certificates_.back();
  current.steps.push_back(Step{std::move(effect), nullptr});
}

void OrderedDeployments::Deploy(std::function<void()> deployment) {
  auto job = std::make_shared<Job>();
  job->deployment = std::move(deployment);
  if (!Outstanding()) certificates_.emplace_back();
  certificates_.back().steps.push_back(Step{nullptr, job});
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(job);
    ++in_flight_;
    if (threads_.size() < writers_ && threads_.size() < in_flight_) threads_.emplace_back([this] { Worker(); });
  }
  work_ready_.notify_one();
}

void OrderedDeployments::OnFailure(std::function<void(std::exception_ptr)> report) {
  if (Outstanding()) certificates_.back().on_failure = std::move(report);
}

void OrderedDeployments::Settle(bool all) {
  if (all) {
    while (Outstanding()) RunDue(true);
    return;
  }
  RunDue(false);
  // A slow deployment holds back the effects of the certificates after it,
  // not the writers: the loop goes on as soon as any writer is free, while
  // at most a few certificates per writer wait for their turn.
  while (certificates_.size() > kKeptBackPerWriter * writers_) RunDue(true);
  {
    std::unique_lock lock(mutex_);
    job_done_.wait(lock, [this] { return in_flight_ < writers_; });
  }
  RunDue(false);
}

// Runs the effects of the oldest certificates up to the first deployment
// that has not finished (waiting for it once when `wait`).
void OrderedDeployments::RunDue(bool wait) {
  bool waited = false;
  while (!certificates_.empty()) {
    Certificate& first = certificates_.front();
    while (!first.steps.empty()) {
      Step& step = first.steps.front();
      if (step.job) {
        std::exception_ptr failure;
        {
          std::unique_lock lock(mutex_);
          if (!step.job->done) {
            if (!wait || waited) return;
            job_done_.wait(lock, [&] { return step.job->done; });
            waited = true;
          }
          failure = step.job->failure;
        }
        first.steps.pop_front();
        if (failure) {
          first.steps.clear();
          if (first.on_failure) RunEffect([&] { first.on_failure(failure); });
        }
        continue;
      }
      auto effect = std::move(step.effect);
      first.steps.pop_front();
      RunEffect(effect);
    }
    certificates_.pop_front();
  }
}

void OrderedDeployments::RunEffect(const std::function<void()>& effect) {
  // An effect acts directly: its own lines are not kept back again.
  running_effects_ = true;
  try {
    effect();
  } catch (...) {
    running_effects_ = false;
    throw;
  }
  running_effects_ = false;
}

void OrderedDeployments::Worker() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    std::exception_ptr failure;
    try {
      job->deployment();
    } catch (...) {
      failure = std::current_exception();
    }
    job->deployment = nullptr;  // releases the material it held
    {
      std::lock_guard lock(mutex_);
      job->done = true;
      job->failure = std::move(failure);
      --in_flight_;
      // The loop's thread owns the finished job from here, so a failure it
      // reads is released on that thread too, never here while being read
      // there (the exception's count lives in the uninstrumented C++ runtime,
      // where ThreadSanitizer cannot see it order the two).
      job.reset();
    }
    job_done_.notify_all();
  }
}

}  // namespace Varnel::Agent::Sync
