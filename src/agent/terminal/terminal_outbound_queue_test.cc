#include "agent/terminal/terminal_outbound_queue.h"
#include "testing/support/test_time_scale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace Varnel::Agent::Terminal {
namespace {

using namespace std::chrono_literals;

// Waits until `flag` is set, or gives up after a scaled 5 s.
bool Eventually(const std::atomic<bool>& flag) {
  return Testing::PollUntil([&] { return flag.load(); }, Testing::Scaled(5s), 10ms);
}

TEST(TerminalOutboundQueueTest, AProducerOverItsShareOrTheTotalWaitsUntilFramesHaveBeenWritten) {
  struct Case {
    const char* name;
    std::size_t others;  // bytes held by a second session
    std::size_t own;     // bytes already held by the producer's session
  } cases[] = {
      {"own share", 0, 1000},
      {"total", 1500, 100},
  };
  for (const auto& c : cases) {
    TerminalOutboundQueue queue({.per_session_bytes = 1000, .total_bytes = 2000, .control_bytes = 100});
    auto producer = queue.OpenSlot();
    auto other = queue.OpenSlot();
    if (c.others > 0) {
      ASSERT_TRUE(queue.PushOutput(other, std::string(c.others, 'o')));
    }
    ASSERT_TRUE(queue.PushOutput(producer, std::string(c.own, 'p')));
    std::atomic<bool> pushed{false};
    std::thread blocked([&] {
      queue.PushOutput(producer, std::string(500, 'q'));
      pushed = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(pushed.load()) << c.name;
    EXPECT_EQ(queue.HeldBytes(), c.others + c.own) << c.name;
    // Writing frames frees their bytes and lets the producer go on.
    while (!pushed.load()) {
      if (auto item = queue.TryPop()) queue.Done(*item);
      std::this_thread::sleep_for(1ms);
    }
    blocked.join();
  }
}

TEST(TerminalOutboundQueueTest, AWaitingProducerReturnsWhenItsSessionClosesOrTheQueueCompletes) {
  for (bool complete : {false, true}) {
    TerminalOutboundQueue queue({.per_session_bytes = 10, .total_bytes = 100, .control_bytes = 100});
    auto slot = queue.OpenSlot();
    ASSERT_TRUE(queue.PushOutput(slot, std::string(10, 'a')));
    std::atomic<bool> returned{false};
    std::atomic<bool> result{true};
    std::thread blocked([&] {
      result = queue.PushOutput(slot, "b");
      returned = true;
    });
    if (complete) {
      queue.Complete();
    } else {
      queue.CloseSlot(slot);
    }
    EXPECT_TRUE(Eventually(returned));
    blocked.join();
    EXPECT_FALSE(result.load());
    EXPECT_FALSE(queue.PushLast(slot, "c"));
  }
}

TEST(TerminalOutboundQueueTest, AnswersGoAheadOfOutputAndALastFrameFollowsItsSessionsOutput) {
  TerminalOutboundQueue queue({.per_session_bytes = 4, .total_bytes = 100, .control_bytes = 6});
  auto slot = queue.OpenSlot();
  ASSERT_TRUE(queue.PushOutput(slot, "out1"));
  // Over the session's share, yet a last frame never waits.
  ASSERT_TRUE(queue.PushLast(slot, "end"));
  ASSERT_TRUE(queue.PushControl("pong"));
  EXPECT_FALSE(queue.PushControl("pong"));  // over the answers' bound: dropped
  std::vector<std::string> order;
  while (auto item = queue.TryPop()) {
    order.push_back(item->text);
    queue.Done(*item);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"pong", "out1", "end"}));
  EXPECT_EQ(queue.HeldBytes(), 0u);
}

TEST(TerminalOutboundQueueTest, AFrameLargerThanTheShareLeavesOnceNothingElseIsHeld) {
  TerminalOutboundQueue queue({.per_session_bytes = 10, .total_bytes = 20, .control_bytes = 10});
  auto slot = queue.OpenSlot();
  EXPECT_TRUE(queue.PushOutput(slot, std::string(50, 'x')));
  int wakes = 0;
  queue.SetWake([&] { ++wakes; });
  auto item = queue.TryPop();
  ASSERT_TRUE(item);
  queue.Done(*item);
  EXPECT_FALSE(queue.TryPop());  // now idle: the next push wakes the consumer once
  EXPECT_TRUE(queue.PushOutput(slot, "a"));
  EXPECT_TRUE(queue.PushOutput(slot, "b"));
  EXPECT_EQ(wakes, 1);
}

}  // namespace
}  // namespace Varnel::Agent::Terminal
