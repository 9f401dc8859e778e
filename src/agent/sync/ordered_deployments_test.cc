// The download loop goes on while a deployment is slow, and what follows
// each certificate still happens in certificate order.
#include "agent/sync/ordered_deployments.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/support/log_capture.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Sync {
namespace {

TEST(OrderedDeploymentsTest, ASlowDeploymentHoldsBackOnlyTheEffectsAfterIt) {
  Testing::LogCapture log;
  std::vector<std::string> effects;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> loop_went_on;
  std::atomic<bool> released_by_safety{false};
  // Only a stand-in for a loop that never goes on: the first deployment is
  // let go after a long while, so the test ends either way.
  std::thread safety([&, went_on = loop_went_on.get_future()] {
    if (went_on.wait_for(Testing::Scaled(std::chrono::seconds(20))) == std::future_status::timeout) {
      released_by_safety = true;
      release.set_value();
    }
  });
  {
    OrderedDeployments deployments(*log.Logger(), /*writers=*/2);
    deployments.BeginCertificate();
    deployments.Deploy([released] { released.wait(); });
    deployments.Then([&] { effects.push_back("first"); });
    deployments.Settle(false);
    for (const char* name : {"second", "third", "fourth"}) {
      deployments.BeginCertificate();
      deployments.Deploy([] {});
      deployments.Then([&effects, name] { effects.push_back(name); });
      // The other writer is free again as soon as this deployment is
      // through; the first one still waits.
      deployments.Settle(false);
    }
    const bool went_on_while_first_waits = !released_by_safety;
    EXPECT_TRUE(went_on_while_first_waits);
    // Nothing after the first certificate happened before it.
    EXPECT_TRUE(effects.empty());
    loop_went_on.set_value();
    safety.join();
    if (!released_by_safety) release.set_value();
    deployments.Settle(true);
  }
  EXPECT_EQ(effects, (std::vector<std::string>{"first", "second", "third", "fourth"}));
}

}  // namespace
}  // namespace Varnel::Agent::Sync
