#include "tovrin/probe/traceroute_executor.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "shared/diagnostics/errors.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_time_scale.h"
#include "tovrin/probe/traceroute_output_parser.h"

namespace Varnel::Tovrin::Probe {
namespace {

using namespace std::chrono_literals;
using Shared::Diagnostics::ArgumentError;
using Shared::Diagnostics::CanceledError;

class TracerouteExecutorTest : public ::testing::Test {
 protected:
  std::string Script(std::string_view name, std::string_view body) {
    const std::filesystem::path path = dir_ / name;
    Varnel::Testing::WriteFile(path, "#!/bin/sh\n" + std::string(body));
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  // Whether process `pid` is gone (not even a zombie is left).
  static bool Gone(pid_t pid, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The pid the script wrote. The shell creates the file before it writes
  // the line, so wait for the whole line, not for the file alone.
  pid_t ReadPid() {
    std::string text;
    for (auto deadline = std::chrono::steady_clock::now() + Varnel::Testing::Scaled(5s);
         std::chrono::steady_clock::now() < deadline;) {
      if (std::filesystem::exists(dir_ / "pid")) text = Varnel::Testing::ReadFile(dir_ / "pid");
      if (text.ends_with('\n')) break;
      std::this_thread::sleep_for(10ms);
    }
    return static_cast<pid_t>(std::stol(text));
  }

  Varnel::Testing::TempDir dir_;
};

TEST_F(TracerouteExecutorTest, ArgumentsInTheirFixedOrder) {
  std::vector<std::string> arguments;
  TracerouteExecutor::ConfigureArguments(arguments, "198.19.0.2", 5);
  EXPECT_EQ(arguments, (std::vector<std::string>{"-I", "-n", "-q", "3", "-w", "2", "-m", "5", "198.19.0.2"}));
  try {
    TracerouteExecutor::ConfigureArguments(arguments, "  ", 30);
    ADD_FAILURE();
  } catch (const ArgumentError& error) {
    EXPECT_NE(error.Message().find("targetHost is required"), std::string::npos);
  }
  try {
    TracerouteExecutor::ConfigureArguments(arguments, "198.19.0.2", 0);
    ADD_FAILURE();
  } catch (const ArgumentError& error) {
    EXPECT_NE(error.Message().find("maxHops"), std::string::npos);
  }
}

TEST_F(TracerouteExecutorTest, OutputIsReturnedWhateverTheExitStatusAndStandardErrorIsIgnored) {
  const std::string program = Script("tr", "echo ' 1  10.0.0.1  1 ms  1 ms  1 ms'\necho oops >&2\nexit 3\n");
  EXPECT_EQ(TracerouteExecutor(program).RunAsync("10.0.0.1", 30, {}), " 1  10.0.0.1  1 ms  1 ms  1 ms\n");
  EXPECT_EQ(TracerouteExecutor(dir_ / "missing").RunAsync("10.0.0.1", 30, {}), std::nullopt);
  EXPECT_EQ(TracerouteExecutor(program).RunAsync("", 30, {}), std::nullopt);
  EXPECT_EQ(TracerouteExecutor(program).RunAsync("10.0.0.1", -1, {}), std::nullopt);
}

// A stop request returns at once; the child is left to end by itself and is
// then reaped (no zombie stays behind).
TEST_F(TracerouteExecutorTest, StopReturnsAtOnceAndTheChildIsReaped) {
  const std::string program = Script("tr", "echo $$ > '" + (dir_ / "pid").string() + "'\nsleep 0.5\necho late\n");
  std::stop_source stop;
  std::jthread stopper([&] {
    ReadPid();
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(TracerouteExecutor(program).RunAsync("10.0.0.1", 30, stop.get_token()), CanceledError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(Gone(ReadPid(), Varnel::Testing::Scaled(10s)));
}

// Endless output is cut at the capture limit and the run at its time-out;
// the child is killed and reaped, and the parse stays bounded.
TEST_F(TracerouteExecutorTest, EndlessOutputIsBounded) {
  const std::string program =
      Script("tr", "echo $$ > '" + (dir_ / "pid").string() + "'\nexec yes ' 1  10.0.0.1  1 ms  1 ms  1 ms'\n");
  const std::optional<std::string> output = TracerouteExecutor(program, 500ms).RunAsync("10.0.0.1", 30, {});
  ASSERT_TRUE(output.has_value());
  EXPECT_LE(output->size(), TracerouteExecutor::kMaxOutputBytes);
  EXPECT_GT(TracerouteOutputParser::Parse(*output, 3).size(), 1000u);
  EXPECT_TRUE(Gone(ReadPid(), Varnel::Testing::Scaled(10s)));
}

}  // namespace
}  // namespace Varnel::Tovrin::Probe
