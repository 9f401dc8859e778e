/*
 * Tests GatewayRttMeasurer by pairing a traceroute shell script written into a temporary directory
 * with an echo sender that returns a fixed reply. The script keeps a run counter in a file in that
 * directory, so a test can check both the median the measurer returns and how many times
 * traceroute actually ran. An echo reply of nullopt means every echo request times out.
 */
#include "tovrin/probe/gateway_rtt_measurer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shared/diagnostics/errors.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Tovrin::Probe {
namespace {

// An echo sender that answers every request with `ms`, or loses it.
class FixedSender final : public IIcmpEchoSender {
 public:
  explicit FixedSender(std::optional<std::int64_t> ms) : ms_(ms) {}
  IcmpEchoReply Send(std::string_view, std::chrono::milliseconds, std::stop_token) override {
    // With no time set, every request reports a time-out, so the echo path never gives a round
    // trip.
    if (!ms_) return {IcmpEchoStatus::kTimedOut, 0};
    return {IcmpEchoStatus::kSuccess, *ms_};
  }

 private:
  std::optional<std::int64_t> ms_;
};

class GatewayRttMeasurerTest : public ::testing::Test {
 protected:
  // A stand-in traceroute that prints the n-th of `outputs` on its n-th run
  // (nothing once they are used up) and counts its runs.
  TracerouteExecutor Traceroute(const std::vector<std::string>& outputs) {
    // The script reads its run count from the count file (0 when the file is missing), adds one
    // and writes it back, then prints the output file for that count. A run past the last output
    // matches no case and prints nothing.
    std::string script = "#!/bin/sh\nn=$(cat '" + Count() + "' 2>/dev/null || echo 0)\nn=$((n+1))\necho $n > '" +
                         Count() + "'\ncase $n in\n";
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      // Outputs are numbered from 1 so that file outN matches run N of the counter.
      Varnel::Testing::WriteFile(dir_ / ("out" + std::to_string(i + 1)), outputs[i]);
      script += std::to_string(i + 1) + ") cat '" + (dir_ / ("out" + std::to_string(i + 1))).string() + "' ;;\n";
    }
    script += "esac\n";
    Varnel::Testing::WriteFile(dir_ / "traceroute", script);
    ::chmod((dir_ / "traceroute").c_str(), 0755);
    return TracerouteExecutor((dir_ / "traceroute").string());
  }
  std::string Count() const { return (dir_ / "count").string(); }
  int Runs() const {
    // Only a run of the script creates the count file, so a missing file means no runs.
    return std::filesystem::exists(dir_ / "count") ? std::stoi(Varnel::Testing::ReadFile(dir_ / "count")) : 0;
  }
  static IcmpRttMeasurer Echo(std::optional<std::int64_t> ms) {
    return IcmpRttMeasurer([ms] { return std::make_unique<FixedSender>(ms); });
  }
  static std::string Hop(std::string_view time) {
    return " 1  10.0.0.1  " + std::string(time) + " ms  " + std::string(time) + " ms  " + std::string(time) + " ms\n";
  }

  Varnel::Testing::TempDir dir_;
};

TEST_F(GatewayRttMeasurerTest, MedianOfTheSamples) {
  GatewayRttMeasurer three(Traceroute({Hop("0.9"), Hop("0.7"), Hop("1.4")}), Echo(std::nullopt));
  // The samples sort to 0.7, 0.9, 1.4, so the expected median is 0.9, and three runs means one
  // traceroute run per sample.
  EXPECT_EQ(three.MeasureMedianRttMsAsync("10.0.0.1", 3, {}), 0.9);
  EXPECT_EQ(Runs(), 3);
}

TEST_F(GatewayRttMeasurerTest, AnEmptySampleIsLeftOut) {
  GatewayRttMeasurer measurer(Traceroute({Hop("0.9"), "", Hop("0.7")}), Echo(std::nullopt));
  // The expected 0.8 is the mean of 0.9 and 0.7, so the run that printed nothing adds no sample.
  EXPECT_EQ(measurer.MeasureMedianRttMsAsync("10.0.0.1", 3, {}), 0.8);
}

TEST_F(GatewayRttMeasurerTest, EchoStandsInWhenTracerouteGivesNothing) {
  // The hop line holds only stars and no time, so the 3 ms expected below can only come from the
  // echo sender.
  GatewayRttMeasurer measurer(Traceroute({" 1  * * *\n"}), Echo(3));
  EXPECT_EQ(measurer.MeasureOnceAsync("10.0.0.1", {}), 3.0);
  GatewayRttMeasurer silent(Traceroute({}), Echo(std::nullopt));
  // With traceroute printing nothing and every echo lost, no sample exists and the median is
  // nullopt.
  EXPECT_EQ(silent.MeasureMedianRttMsAsync("10.0.0.1", 3, {}), std::nullopt);
}

TEST_F(GatewayRttMeasurerTest, BlankGatewayOrNoSamplesRunNothing) {
  GatewayRttMeasurer measurer(Traceroute({Hop("1")}), Echo(1));
  EXPECT_EQ(measurer.MeasureMedianRttMsAsync("  ", 3, {}), std::nullopt);
  EXPECT_EQ(measurer.MeasureMedianRttMsAsync("10.0.0.1", 0, {}), std::nullopt);
  EXPECT_EQ(measurer.MeasureViaTracerouteAsync("-n", {}), std::nullopt);
  // Zero runs shows that none of the three calls above started the script.
  EXPECT_EQ(Runs(), 0);
  // A sample count of 1000 is refused with ArgumentError rather than answered with nullopt.
  EXPECT_THROW(measurer.MeasureMedianRttMsAsync("10.0.0.1", 1000, {}), Shared::Diagnostics::ArgumentError);
}

TEST_F(GatewayRttMeasurerTest, StopEndsTheMeasurementWithACancellation) {
  GatewayRttMeasurer measurer(Traceroute({Hop("1")}), Echo(1));
  std::stop_source stop;
  stop.request_stop();
  // The stop is requested before the call, and the call still ends with CanceledError rather than
  // a result.
  EXPECT_THROW(measurer.MeasureMedianRttMsAsync("10.0.0.1", 3, stop.get_token()), Shared::Diagnostics::CanceledError);
}

TEST(GatewayRttMedianTest, Table) {
  // Odd count: the middle value; even count: the mean of the two middle values (0.7 and 0.9 give
  // 0.8); one value: that value.
  EXPECT_EQ(GatewayRttMeasurer::Median({0.9, 0.7, 1.4}), 0.9);
  EXPECT_EQ(GatewayRttMeasurer::Median({0.9, 0.7}), 0.8);
  EXPECT_EQ(GatewayRttMeasurer::Median({5}), 5);
}

}  // namespace
}  // namespace Varnel::Tovrin::Probe
