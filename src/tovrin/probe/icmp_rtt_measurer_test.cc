/*
 * Tests IcmpRttMeasurer with scripted senders that replay a fixed list of replies or failures, one
 * per request. Each burst's factory call copies the script, so every burst starts from the first
 * step. A shared counter records every call to Send, including calls that throw, which lets the
 * tests check how many requests were attempted.
 */
#include "tovrin/probe/icmp_rtt_measurer.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "shared/diagnostics/errors.h"

namespace Varnel::Tovrin::Probe {
namespace {

using Shared::Diagnostics::CanceledError;
using Shared::Diagnostics::SocketError;
using Shared::Diagnostics::SocketErrorKind;

// Answers each request from a script: a reply, or a failure of that request.
struct ScriptedStep {
  // By default a step is a 1 ms success.
  IcmpEchoStatus status = IcmpEchoStatus::kSuccess;
  std::int64_t ms = 1;
  // When set, the request throws a SocketError instead of replying.
  bool fail = false;
};

class ScriptedSender final : public IIcmpEchoSender {
 public:
  ScriptedSender(std::deque<ScriptedStep> steps, int* sent) : steps_(std::move(steps)), sent_(sent) {}
  IcmpEchoReply Send(std::string_view, std::chrono::milliseconds, std::stop_token stop) override {
    // The call is counted before the stop check, so a count of 0 means Send was never called.
    ++*sent_;
    if (stop.stop_requested()) throw CanceledError("stopped");
    // Once the script runs out, every further request times out.
    ScriptedStep step = steps_.empty() ? ScriptedStep{IcmpEchoStatus::kTimedOut} : steps_.front();
    if (!steps_.empty()) steps_.pop_front();
    if (step.fail) throw SocketError(SocketErrorKind::kHostNotFound, "no such host");
    // A 0 ms reply sleeps 200 µs first, so the measurer's stopwatch sees a positive time.
    if (step.ms == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return {step.status, step.ms};
  }

 private:
  std::deque<ScriptedStep> steps_;
  int* sent_;
};

IcmpRttMeasurer Scripted(std::deque<ScriptedStep> steps, int* sent) {
  // The factory copies the steps on each call, and the counter pointer must outlive the measurer.
  return IcmpRttMeasurer([steps, sent] { return std::make_unique<ScriptedSender>(steps, sent); });
}

TEST(IcmpRttMeasurerTest, LossTable) {
  const struct {
    int sent, received;
    double loss;
  } cases[] = {{10, 7, 30}, {10, 0, 100}, {10, 10, 0}, {3, 2, 33.3}, {6, 5, 16.7}, {3, 1, 66.7},
               {0, 0, 100}, {-1, 0, 100}, {5, 9, 0},   {400, 399, 0.2}, {400, 397, 0.8}};
  for (const auto& c : cases) {
    EXPECT_EQ(IcmpRttMeasurer::ComputeLossPercent(c.sent, c.received), c.loss) << c.sent << "/" << c.received;
  }
}

TEST(IcmpRttMeasurerTest, MedianTable) {
  const struct {
    std::vector<double> times;
    std::optional<double> median;
  } cases[] = {{{4, 1, 3}, 3}, {{4, 1, 3, 10}, 3.5}, {{2.5}, 2.5}, {{}, std::nullopt}, {{0.9, 0.7}, 0.8}};
  for (const auto& c : cases) EXPECT_EQ(IcmpRttMeasurer::MedianRttMs(c.times), c.median);
}

TEST(IcmpRttMeasurerTest, SevenOfTenAnswered) {
  int sent = 0;
  std::deque<ScriptedStep> steps = {{IcmpEchoStatus::kSuccess, 5},  {IcmpEchoStatus::kTimedOut, 0},
                                    {IcmpEchoStatus::kSuccess, 1},  {IcmpEchoStatus::kUnreachable, 0},
                                    {IcmpEchoStatus::kSuccess, 9},  {IcmpEchoStatus::kSuccess, 2},
                                    {IcmpEchoStatus::kSuccess, 3},  {IcmpEchoStatus::kTtlExpired, 0},
                                    {IcmpEchoStatus::kSuccess, 4},  {IcmpEchoStatus::kSuccess, 7}};
  // The seven successes sort to 1, 2, 3, 4, 5, 7, 9, so the median is 4 and the loss is 3 of 10,
  // or 30.
  const IcmpBurstResult burst = Scripted(steps, &sent).MeasureBurstAsync("198.18.0.1", 10, 3000, {});
  EXPECT_EQ(burst, (IcmpBurstResult{4, 30, 10, 7}));
  EXPECT_EQ(sent, 10);
}

TEST(IcmpRttMeasurerTest, FailedRequestsCountAsLostAndZeroTimesTakeTheStopwatch) {
  int sent = 0;
  const IcmpBurstResult burst =
      Scripted({{IcmpEchoStatus::kSuccess, 0}, {IcmpEchoStatus::kSuccess, 0, true}, {IcmpEchoStatus::kSuccess, 0}},
               &sent)
          .MeasureBurstAsync("host.invalid", 3, 3000, {});
  EXPECT_EQ(burst.Received, 2);
  EXPECT_EQ(burst.LossPercent, 33.3);
  ASSERT_TRUE(burst.RttMs.has_value());
  EXPECT_GT(*burst.RttMs, 0);
  EXPECT_LT(*burst.RttMs, 1000);
}

TEST(IcmpRttMeasurerTest, NothingIsSentForBadArguments) {
  int sent = 0;
  IcmpRttMeasurer measurer = Scripted({}, &sent);
  // A blank target keeps a positive count as Sent, a count of -1 reports Sent 0, and a time-out of
  // 0 keeps Sent 3.
  EXPECT_EQ(measurer.MeasureBurstAsync("  ", 10, 3000, {}), (IcmpBurstResult{std::nullopt, 100, 10, 0}));
  EXPECT_EQ(measurer.MeasureBurstAsync("10.0.0.1", -1, 3000, {}), (IcmpBurstResult{std::nullopt, 100, 0, 0}));
  EXPECT_EQ(measurer.MeasureBurstAsync("10.0.0.1", 3, 0, {}), (IcmpBurstResult{std::nullopt, 100, 3, 0}));
  EXPECT_THROW(measurer.MeasureBurstAsync("10.0.0.1", 1'000'000, 3000, {}), Shared::Diagnostics::ArgumentError);
  EXPECT_THROW(measurer.MeasureBurstAsync("10.0.0.1", 3, 3'600'000, {}), Shared::Diagnostics::ArgumentError);
  EXPECT_EQ(sent, 0);
}

TEST(IcmpRttMeasurerTest, SenderThatCannotOpenGivesFullLoss) {
  IcmpRttMeasurer measurer([]() -> std::unique_ptr<IIcmpEchoSender> {
    throw Shared::Diagnostics::IoError("An ICMP socket could not be opened (Operation not permitted).");
  });
  // A factory that throws IoError gives full loss with Sent equal to the count, not an exception.
  EXPECT_EQ(measurer.MeasureBurstAsync("10.0.0.1", 10, 3000, {}), (IcmpBurstResult{std::nullopt, 100, 10, 0}));
}

TEST(IcmpRttMeasurerTest, StopEndsTheBurstWithACancellation) {
  int sent = 0;
  std::stop_source stop;
  stop.request_stop();
  // The stop is requested before the first request, so Send is never called.
  EXPECT_THROW(Scripted({}, &sent).MeasureBurstAsync("10.0.0.1", 10, 3000, stop.get_token()), CanceledError);
  EXPECT_EQ(sent, 0);
}

}  // namespace
}  // namespace Varnel::Tovrin::Probe
