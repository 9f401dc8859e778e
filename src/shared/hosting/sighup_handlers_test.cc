#include "shared/hosting/sighup_handlers.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace Varnel::Shared::Hosting {
namespace {

// The handler list is process-wide, so the test starts and ends with none. The expected calls are
// 1, 2, 1: the first dispatch runs all three and skips the throw, and the second runs only the
// moved first registration after second.Reset().
TEST(SighupHandlersTest, DispatchRunsRegisteredHandlersUntilTheirRegistrationEnds) {
  EXPECT_FALSE(SighupHandlers::Dispatch());
  std::vector<int> calls;
  {
    auto first = SighupHandlers::Register([&] { calls.push_back(1); });
    auto failing = SighupHandlers::Register([] { throw std::runtime_error("x"); });
    auto second = SighupHandlers::Register([&] { calls.push_back(2); });
    EXPECT_EQ(SighupHandlers::Count(), 3u);
    EXPECT_TRUE(SighupHandlers::Dispatch());
    SighupHandlers::Registration moved = std::move(first);
    EXPECT_FALSE(first.IsActive());
    second.Reset();
    EXPECT_TRUE(SighupHandlers::Dispatch());
  }
  EXPECT_EQ(SighupHandlers::Count(), 0u);
  EXPECT_FALSE(SighupHandlers::Dispatch());
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 1}));
}

}  // namespace
}  // namespace Varnel::Shared::Hosting
