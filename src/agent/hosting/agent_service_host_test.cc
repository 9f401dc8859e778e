/*
 * Tests the agent's service mode through fakes that log what they see into one shared, ordered
 * Events record: FakeWorker marks when its loop ends, and FakeController notes whether the host
 * token was already cancelled when its services were told to stop. The tests check three things:
 * the order of the always-on workers, the launcher's stop sequence, and how the host runs, stops,
 * handles a repeated or early stop request and dispatches a reload. A last pair of tests checks
 * that the host keeps the objects it built until a worker thread that outlived its join has ended.
 */
#include "agent/hosting/agent_service_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "agent/hosting/agent_background_worker_launcher.h"
#include "shared/hosting/testing/manual_worker_sleeper.h"
#include "shared/hosting/sighup_handlers.h"
#include "shared/hosting/worker_thread.h"
#include "testing/support/log_capture.h"
#include "testing/support/test_latch.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Hosting {
namespace {

using namespace std::chrono_literals;
using Shared::Hosting::DedicatedThreadWorker;
using Shared::Hosting::ManualWorkerSleeper;
using ::testing::ElementsAre;

// Shared, ordered record of what the fakes saw.
class Events {
 public:
  // Locked because worker threads, the controller's stop and the test thread all append at the
  // same time.
  void Add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Returns a copy taken under the lock, so assertions work on a stable snapshot while threads may
  // still be appending.
  std::vector<std::string> All() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// A worker that waits on its token (or, when `ignore_token`, on a gate the
// test opens) and records when its loop begins and ends.
class FakeWorker final : public DedicatedThreadWorker {
 public:
  FakeWorker(std::string name, Events& events, std::shared_ptr<Shared::Diagnostics::ILogger> logger,
             bool ignore_token = false)
      : DedicatedThreadWorker(std::move(name),
                              Shared::Hosting::WorkerThreadDelay(std::make_shared<ManualWorkerSleeper>(true))),
        events_(events),
        logger_(std::move(logger)),
        ignore_token_(ignore_token) {}
  // Opens the gate before Dispose, so a worker that ignores its token can leave RunLoop.
  ~FakeWorker() override {
    release_.Open();
    Dispose();
  }

  void Release() { release_.Open(); }
  // Waits for the flag that RunLoop sets on entry, so a test knows the worker thread has really
  // begun before it cancels or inspects anything.
  bool WaitUntilRunning(std::chrono::milliseconds timeout = Testing::Scaled(10s)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return running_; });
  }
  // Gives back the token RunLoop received, so a test can check that cancelling the host's source
  // reached this worker.
  std::stop_token Token() {
    std::lock_guard lock(mutex_);
    return token_;
  }

 protected:
  // The token and the running flag are published under the mutex before notifying, so a test that
  // saw running_ also sees the token.
  void RunLoop(std::stop_token token) override {
    {
      std::lock_guard lock(mutex_);
      token_ = token;
      running_ = true;
    }
    changed_.notify_all();
    // Such a worker waits only on the gate the test opens, so a stop with a short join timeout is
    // bound to time out on it.
    if (ignore_token_) {
      release_.Wait();
    } else {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      // The predicate is never true, so this wait returns only once the token is cancelled.
      wake.wait(lock, token, [] { return false; });
    }
    // The event is recorded after the loop ends, so the event order shows whether the worker ended
    // before or during the controller's stop.
    events_.Add("ended " + WorkerName());
  }
  std::shared_ptr<Shared::Diagnostics::ILogger> WorkerLogger() const override { return logger_; }

 private:
  Events& events_;
  std::shared_ptr<Shared::Diagnostics::ILogger> logger_;
  const bool ignore_token_;
  Testing::TestLatch release_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;
  std::stop_token token_;
};

class FakeController {
 public:
  explicit FakeController(Events& events) : events_(events) {}
  void AttachHostStoppingToken(std::stop_token token) {
    token_ = token;
    events_.Add("attach");
  }
  // Records the token's state at the time of the call; "yes" proves the host token was cancelled
  // before the product services were stopped.
  void StopAllProductServices() {
    events_.Add(std::string("stop product services; host token cancelled: ") +
                (token_.stop_requested() ? "yes" : "no"));
    // block_stop holds the first stop sequence inside this call so a second request can be
    // observed waiting; fail_stop makes the call throw so the warning path is exercised.
    if (block_stop) block_stop->Wait();
    if (fail_stop) throw std::runtime_error("sync would not stop");
  }
  std::stop_token token_;
  Testing::TestLatch* block_stop = nullptr;
  bool fail_stop = false;

 private:
  Events& events_;
};

// Hands the same capturing logger to every category, so the lines from the host and the launcher
// end up in one capture in the order they were written.
class LoggerProvider final : public Shared::Diagnostics::ILoggerProvider {
 public:
  explicit LoggerProvider(std::shared_ptr<Shared::Diagnostics::ILogger> logger) : logger_(std::move(logger)) {}
  std::shared_ptr<Shared::Diagnostics::ILogger> CreateLogger(std::string_view) override { return logger_; }

 private:
  std::shared_ptr<Shared::Diagnostics::ILogger> logger_;
};

// The always-on list leaves out certificate sync. Disposal visits all four workers, with
// certificate sync last.
TEST(AgentSharedServicesTest, AlwaysOnStartOrderAndDisposalOrder) {
  Events events;
  Testing::LogCapture log;
  AgentSharedServices services;
  auto make = [&](std::string name) { return std::make_shared<FakeWorker>(name, events, log.Logger()); };
  services.certificate_sync = make("CertificateSyncService");
  services.identity_renewal = make("AgentIdentityRenewalService");
  services.terminal_channel = make("TerminalChannelWorker");
  services.heartbeat = make("AgentHeartbeatWorker");
  std::vector<std::string> names;
  for (const auto& worker : services.AlwaysOnWorkers()) names.push_back(worker->WorkerName());
  EXPECT_THAT(names, ElementsAre("AgentHeartbeatWorker", "AgentIdentityRenewalService", "TerminalChannelWorker"));
  names.clear();
  for (const auto& worker : services.WorkersInDisposalOrder()) names.push_back(worker->WorkerName());
  EXPECT_THAT(names, ElementsAre("AgentHeartbeatWorker", "TerminalChannelWorker", "AgentIdentityRenewalService",
                                 "CertificateSyncService"));
}

// Each worker ignores its token and the join timeout is 20ms, so every join times out and the
// warnings show the stop order.
TEST(AgentBackgroundWorkerLauncherTest, StopSequenceOrderAndTexts) {
  Events events;
  Testing::LogCapture log;
  std::vector<std::shared_ptr<FakeWorker>> workers;
  for (const char* name :
       {"AgentHeartbeatWorker", "AgentIdentityRenewalService", "CloudHostProvisionWorker", "TerminalChannelWorker"}) {
    workers.push_back(std::make_shared<FakeWorker>(name, events, log.Logger(), /*ignore_token=*/true));
  }
  auto controller = std::make_shared<FakeController>(events);
  controller->fail_stop = true;
  AgentBackgroundWorkerLauncher launcher({workers.begin(), workers.end()}, AdaptInstructedServiceControl(controller),
                                         log.Logger(), 20ms);
  std::stop_source host;
  launcher.Start(host.get_token());
  // The second Start adds nothing: the single log line still counts four workers.
  launcher.Start(host.get_token());  // once only
  for (auto& worker : workers) ASSERT_TRUE(worker->WaitUntilRunning());
  EXPECT_THAT(log.Lines(), ElementsAre("agent always-on workers started (4)"));

  // Cancelling the source alone is enough for the controller's token and every worker's token to
  // report a stop request, before Stop is called.
  host.request_stop();  // the host's stopping token cancels every worker at once
  EXPECT_TRUE(controller->token_.stop_requested());
  for (auto& worker : workers) EXPECT_TRUE(worker->Token().stop_requested());

  log.Clear();
  // The warnings show the controller's stop failure first, then the joins in reverse start order;
  // 20ms is formatted as 0.02s.
  launcher.Stop();  // each worker ignores its token, so each join times out: the warnings show the order
  EXPECT_THAT(log.Lines(), ElementsAre("WARN: Agent product service stop failed.",
                                       "WARN: Worker thread TerminalChannelWorker did not stop within 0.02s.",
                                       "WARN: Worker thread CloudHostProvisionWorker did not stop within 0.02s.",
                                       "WARN: Worker thread AgentIdentityRenewalService did not stop within 0.02s.",
                                       "WARN: Worker thread AgentHeartbeatWorker did not stop within 0.02s."));
  EXPECT_THAT(events.All(), ElementsAre("attach", "stop product services; host token cancelled: yes"));
  // The workers are released and all registered threads are awaited, so no thread outlives the
  // locals it refers to.
  for (auto& worker : workers) worker->Release();
  Shared::Hosting::WorkerThreadRegistry::WaitForAll();
}

class AgentServiceHostTest : public ::testing::Test {
 protected:
  Events events_;
  Testing::LogCapture log_;
  std::shared_ptr<FakeController> controller_ = std::make_shared<FakeController>(events_);
  std::vector<std::shared_ptr<FakeWorker>> workers_;

  // workers_ is filled inside the factory, so it is set only once Run has built the services; its
  // order is heartbeat, identity renewal, certificate sync (indices 0 to 2).
  std::unique_ptr<AgentServiceHost> MakeHost() {
    AgentHostContext context;
    context.loggers = std::make_shared<LoggerProvider>(log_.Logger());
    return std::make_unique<AgentServiceHost>(std::move(context), [this](const AgentHostContext&) {
      AgentSharedServices services;
      services.certificate_sync = std::make_shared<FakeWorker>("CertificateSyncService", events_, log_.Logger());
      services.identity_renewal = std::make_shared<FakeWorker>("AgentIdentityRenewalService", events_, log_.Logger());
      services.heartbeat = std::make_shared<FakeWorker>("AgentHeartbeatWorker", events_, log_.Logger());
      services.instructed_services = AdaptInstructedServiceControl(controller_);
      services.dispose_tovrin_mesh_runtime = [this] { events_.Add("mesh runtime disposed"); };
      workers_ = {std::static_pointer_cast<FakeWorker>(services.heartbeat),
                  std::static_pointer_cast<FakeWorker>(services.identity_renewal),
                  std::static_pointer_cast<FakeWorker>(services.certificate_sync)};
      return services;
    });
  }
};

TEST_F(AgentServiceHostTest, RunsUntilAStopRequestThenStopsInOrderAndReturnsZero) {
  auto host = MakeHost();
  auto run = std::async(std::launch::async, [&] { return host->Run(); });
  ASSERT_TRUE(host->WaitUntilStarted(Testing::Scaled(10s)));
  ASSERT_TRUE(workers_[0]->WaitUntilRunning());
  ASSERT_TRUE(workers_[1]->WaitUntilRunning());
  EXPECT_TRUE(workers_[0]->IsRunning());
  // With no terminal worker here, only the heartbeat and identity renewal are started, which
  // matches "started (2)".
  EXPECT_FALSE(workers_[2]->IsRunning());  // certificate sync is the controller's to start

  host->RequestStop();
  // Run returns only after RequestStop has marked the host stopped, so the future must become
  // ready.
  ASSERT_EQ(run.wait_for(Testing::Scaled(10s)), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  auto events = events_.All();
  // The five events are attach, the controller stop and two worker ends (the order of these three
  // is not fixed), and the mesh disposal last.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], "attach");
  // The workers' tokens are cancelled before the stop sequence, so they end
  // while the controller stops its services; the mesh runtime goes last.
  EXPECT_THAT((std::vector<std::string>{events[1], events[2], events[3]}),
              ::testing::UnorderedElementsAre("stop product services; host token cancelled: yes",
                                              "ended AgentHeartbeatWorker", "ended AgentIdentityRenewalService"));
  EXPECT_EQ(events[4], "mesh runtime disposed");
  for (auto& worker : workers_) EXPECT_TRUE(worker->IsDisposed());
  EXPECT_THAT(log_.Lines(), ElementsAre("agent always-on workers started (2)"));

  // stop_requested_ is already set, so this call returns at once without adding events.
  host->RequestStop();  // a later request changes nothing
  EXPECT_EQ(events_.All().size(), 5u);
}

TEST_F(AgentServiceHostTest, ASecondStopRequestWaitsForTheFirstAndDoesNothing) {
  Testing::TestLatch unblock;
  controller_->block_stop = &unblock;
  auto host = MakeHost();
  auto run = std::async(std::launch::async, [&] { return host->Run(); });
  ASSERT_TRUE(host->WaitUntilStarted(Testing::Scaled(10s)));

  auto first = std::async(std::launch::async, [&] { host->RequestStop(); });
  // At least two events means the first request is under way; because of block_stop it stays
  // inside the controller's stop while holding the stop mutex.
  Testing::PollUntil([&] { return events_.All().size() >= 2; }, Testing::Scaled(1s), 1ms);
  auto second = std::async(std::launch::async, [&] { host->RequestStop(); });
  // The second request blocks on the stop mutex for as long as the first sequence is held.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);  // waits for the first sequence
  unblock.Open();
  ASSERT_EQ(second.wait_for(Testing::Scaled(10s)), std::future_status::ready);
  first.get();
  EXPECT_EQ(run.get(), 0);
  int stops = 0;
  for (const auto& event : events_.All()) stops += event.starts_with("stop product services") ? 1 : 0;
  // Exactly one stop of the product services, although two requests were made.
  EXPECT_EQ(stops, 1);
}

// With the stop already requested, Run builds the launcher but never starts it, and finds the host
// already marked stopped. So the controller is never attached, no worker runs and nothing is
// logged.
TEST_F(AgentServiceHostTest, StopRequestedBeforeTheHostStartedStartsNothing) {
  auto host = MakeHost();
  host->RequestStop();
  EXPECT_EQ(host->Run(), 0);
  EXPECT_THAT(events_.All(), ElementsAre());
  EXPECT_THAT(log_.Lines(), ElementsAre());
}

// A worker that ignores its stop token (a blocking lookup, say) until the
// test opens `release`, and then still works on its own state. Only the
// host's shared objects own it.
class TokenIgnoringWorker final : public DedicatedThreadWorker {
 public:
  TokenIgnoringWorker(std::string name, Testing::TestLatch& running, Testing::TestLatch& release,
                      std::atomic<bool>& finished)
      : DedicatedThreadWorker(std::move(name),
                              Shared::Hosting::WorkerThreadDelay(std::make_shared<ManualWorkerSleeper>(true))),
        running_(running),
        release_(release),
        finished_(finished) {}
  ~TokenIgnoringWorker() override { Dispose(); }

 protected:
  // Blocks past its join timeout and then writes to its own member. If the host had already freed
  // the worker, this write would touch freed memory.
  void RunLoop(std::stop_token) override {
    running_.Open();
    release_.Wait();
    // Touches the worker's own memory after its join has long timed out.
    for (int i = 0; i < 64; ++i) state_.push_back(std::to_string(i));
    // True only when all 64 appends completed, that is, when the thread ran to its end.
    finished_ = state_.size() == 64;
  }
  std::shared_ptr<Shared::Diagnostics::ILogger> WorkerLogger() const override { return nullptr; }

 private:
  Testing::TestLatch& running_;
  Testing::TestLatch& release_;
  std::atomic<bool>& finished_;
  std::vector<std::string> state_;
};

// The instructed-service controller's part for the mesh: it starts the mesh
// worker with the launcher's token and stops it with a join that times out.
class MeshStartingController {
 public:
  MeshStartingController(std::shared_ptr<DedicatedThreadWorker> mesh, std::chrono::milliseconds join_timeout)
      : mesh_(std::move(mesh)), join_timeout_(join_timeout) {}
  // The mesh starts with the launcher's token, so the host's cancellation reaches it too.
  void AttachHostStoppingToken(std::stop_token token) { mesh_->Start(std::move(token)); }
  void StopAllProductServices() { mesh_->Stop(join_timeout_); }

 private:
  const std::shared_ptr<DedicatedThreadWorker> mesh_;
  const std::chrono::milliseconds join_timeout_;
};

// Runs a host whose only started worker ignores its token, so its join times
// out at the stop; `place` puts that worker into the shared objects. Under
// AddressSanitizer the fault shows as a heap-use-after-free in RunLoop;
// without it, as Run returning while the thread still runs.
void ExpectSharedObjectsOutliveAbandonedThread(
    const std::string& worker_name,
    const std::function<void(AgentSharedServices&, std::shared_ptr<DedicatedThreadWorker>)>& place) {
  constexpr auto kJoinTimeout = 20ms;
  Testing::TestLatch running, release;
  std::atomic<bool> finished{false};
  AgentHostContext context;
  context.loggers = std::make_shared<LoggerProvider>(Shared::Diagnostics::NullLogger::Instance());
  auto host = std::make_unique<AgentServiceHost>(
      std::move(context),
      [&](const AgentHostContext&) {
        AgentSharedServices services;
        place(services, std::make_shared<TokenIgnoringWorker>(worker_name, running, release, finished));
        return services;
      },
      kJoinTimeout);
  auto run = std::async(std::launch::async, [&] { return host->Run(); });
  ASSERT_TRUE(host->WaitUntilStarted(Testing::Scaled(10s)));
  // The worker must be inside RunLoop before the stop, or its join would not be the one that times
  // out.
  running.Wait();
  host->RequestStop();  // the join times out; the thread is abandoned
  // Run returning while the worker is still held at release means the host released the shared
  // objects under a live thread.
  if (run.wait_for(Testing::Scaled(200ms)) == std::future_status::ready) {
    ADD_FAILURE() << "the host released its objects under a live thread of " << worker_name;
    // What the process entry does next: the host goes, the thread runs on.
    run.get();
    // Dropping the host here, as the process entry would, makes a use-after-free visible when the
    // thread resumes.
    host.reset();
  }
  // Releases the thread; from this point Run may legitimately return, and finished must then
  // already be true.
  release.Open();
  if (host) {
    ASSERT_EQ(run.wait_for(Testing::Scaled(10s)), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
    EXPECT_TRUE(finished.load()) << "Run returned before the abandoned thread had ended";
  }
  // Waits for every worker thread, so none outlives the latches and the atomic that this
  // function's stack owns.
  Shared::Hosting::WorkerThreadRegistry::WaitForAll();
}

TEST(AgentServiceHostLifetimeTest, SharedObjectsOutliveAThreadThatOutlivedItsJoin) {
  ExpectSharedObjectsOutliveAbandonedThread(
      "AgentHeartbeatWorker", [](AgentSharedServices& services, std::shared_ptr<DedicatedThreadWorker> worker) {
        services.heartbeat = std::move(worker);
      });
}

TEST(AgentServiceHostLifetimeTest, SharedObjectsOutliveAMeshThreadThatOutlivedItsJoin) {
  // The mesh worker is neither started nor disposed by the host itself: the
  // controller starts and stops it, the mesh runtime disposes it.
  ExpectSharedObjectsOutliveAbandonedThread(
      "TovrinMeshWorker", [](AgentSharedServices& services, std::shared_ptr<DedicatedThreadWorker> worker) {
        // The same worker acts as the mesh worker and as the mesh runtime, and the runtime's
        // disposal disposes it. Only the controller starts and stops it, with a 20ms join that
        // times out.
        services.tovrin_mesh = worker;
        services.tovrin_mesh_runtime = worker;
        services.dispose_tovrin_mesh_runtime = [worker] { worker->Dispose(); };
        services.instructed_services =
            AdaptInstructedServiceControl(std::make_shared<MeshStartingController>(worker, 20ms));
      });
}

TEST_F(AgentServiceHostTest, ReloadGoesToTheRegisteredHandlerOrIsIgnoredWithOneLine) {
  auto host = MakeHost();
  // No handler is registered, so Dispatch reports that nothing ran and the host writes its one
  // information line.
  host->Reload();
  EXPECT_THAT(log_.Lines(), ElementsAre("config reload (SIGHUP) ignored; certificate sync is not running"));
  int calls = 0;
  {
    // The registration lasts only for this block, so the second Reload reaches the handler and
    // adds no log line.
    auto registration = Shared::Hosting::SighupHandlers::Register([&] { ++calls; });
    host->Reload();
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log_.Lines().size(), 1u);
}

}  // namespace
}  // namespace Varnel::Agent::Hosting
