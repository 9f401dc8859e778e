/*
 * Runs real bash steps through CloudHostStepRunner and checks several behaviours: the report
 * texts, a shell that cannot start, the time limit killing background children, ending while a
 * background child holds the output open, bounded capture of huge output, and the environment a
 * step sees. Each test builds its own runner, with default options or with a changed shell or time
 * limit. The time-limit and background-process tests pass a temporary file path into the script,
 * so the script records a background process id that the test checks afterwards.
 */
#include "agent/provisioning/cloud_host_step_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/temp_dir.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Provisioning {
namespace {

using std::chrono::milliseconds;

// One table of label, script and expected error runs every outcome through a single default
// runner. The step must be ok exactly when no error is expected.
TEST(CloudHostStepRunnerTest, OutcomesBecomeTheReportTexts) {
  struct Case {
    std::string label;
    std::string script;
    std::optional<std::string> error;  // nullopt: the step succeeds
  };
  // 700 characters, past the 512-character cut, so the expected detail is 512 'e's.
  const std::string long_line(700, 'e');
  // Traces: "stderr wins" has standard error "  err one\nerr two  \n", trimmed to "err one\nerr
  // two". "stdout fallback" has standard output "\n  only output\r\nsecond\r", trimmed with "\r\n"
  // made "\n". "blank stderr" trims to nothing, so standard output is used. "quiet" has no detail,
  // so no trailing space follows the period.
  const std::vector<Case> cases{
      {"ok", "echo fine; echo noise >&2; exit 0", std::nullopt},
      {"quiet", "exit 3", "Step 'quiet' failed (exit 3)."},
      {"stderr wins", "echo out; echo '  err one' >&2; echo 'err two  ' >&2; exit 2",
       "Step 'stderr wins' failed (exit 2). err one\nerr two"},
      {"stdout fallback", "printf '\\n  only output\\r\\nsecond\\r'; exit 1",
       "Step 'stdout fallback' failed (exit 1). only output\nsecond"},
      {"blank stderr", "echo '   ' >&2; echo visible; exit 4", "Step 'blank stderr' failed (exit 4). visible"},
      {"cut", "echo " + long_line + " >&2; exit 5", "Step 'cut' failed (exit 5). " + std::string(512, 'e')},
      // 512 characters, not bytes: a two-byte letter counts once.
      {"utf8", "for i in $(seq 600); do printf '\\303\\251'; done >&2; exit 6", [] {
         // 600 two-byte letters go to standard error; the expected text keeps 512 of them, i.e.
         // 1024 bytes.
         std::string text = "Step 'utf8' failed (exit 6). ";
         for (int i = 0; i < 512; ++i) text += "\xC3\xA9";
         return text;
       }()},
      {"killed", "kill -TERM $$", "Step 'killed' failed (exit 143)."},
      {"empty", "  \n\t", "Step 'empty' has an empty script."},
      {"", "", "Step '' has an empty script."},
  };
  const CloudHostStepRunner runner;
  for (const auto& c : cases) {
    // The label is streamed into each failure message, so a failing row names its case.
    const CloudHostStepResult result = runner.Run(c.label, c.script);
    EXPECT_EQ(result.Ok, !c.error.has_value()) << c.label;
    EXPECT_EQ(result.Error, c.error) << c.label;
  }
}

// The shell path points nowhere, so starting the child fails before the script runs.
TEST(CloudHostStepRunnerTest, AShellThatCannotStartFailsToStart) {
  CloudHostStepOptions options;
  options.shell = "/nonexistent/bash";
  const CloudHostStepResult result = CloudHostStepRunner(options).Run("setup", "true");
  EXPECT_FALSE(result.Ok);
  EXPECT_EQ(result.Error, "Step 'setup' failed to start.");
}

// Signal 0 only probes existence. A zombie still counts as alive, which is why the loop below also
// reads its state.
bool ProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(CloudHostStepRunnerTest, AStepPastItsLimitIsKilledWithEverythingItStarted) {
  Testing::TempDir temp;
  CloudHostStepOptions options;
  // Two seconds against a script that sleeps 60, so only the time limit can end the step.
  options.time_limit = milliseconds(2000);
  const auto pid_file = temp / "child.pid";
  const auto started = std::chrono::steady_clock::now();
  const CloudHostStepResult result = CloudHostStepRunner(options).Run(
      "slow", "sleep 60 & echo $! > '" + pid_file.string() + "'; sleep 60");
  // Well under the 60-second sleeps, proving the step ended at the limit and not when the script
  // finished.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_FALSE(result.Ok);
  EXPECT_EQ(result.Error, "Step 'slow' timed out.");

  // The file was written before the limit hit, since the echo runs right after the background
  // start.
  const pid_t child = std::stoi(Testing::ReadFile(pid_file));
  // The background sleep was in the step's process group and got SIGKILL
  // with it; it is reaped by init shortly after.
  const auto deadline = std::chrono::steady_clock::now() + Testing::Scaled(std::chrono::seconds(10));
  // Polls until the process is gone, has become a zombie, or the deadline passes.
  while (ProcessAlive(child) && std::chrono::steady_clock::now() < deadline) {
    std::string state = Testing::ReadFile("/proc/" + std::to_string(child) + "/stat");
    // In /proc/<pid>/stat the state letter follows the closing parenthesis of the command name;
    // "Z" marks a process that is dead but not yet reaped.
    if (state.find(") Z") != std::string::npos) break;  // killed, waiting for its reaper
    std::this_thread::sleep_for(milliseconds(20));
  }
  // Still present after the wait: it passes only as a zombie, and the stat text is printed
  // otherwise.
  if (ProcessAlive(child)) {
    const std::string state = Testing::ReadFile("/proc/" + std::to_string(child) + "/stat");
    EXPECT_NE(state.find(") Z"), std::string::npos) << state;
  }
}

// The background sleep inherits the output pipes and keeps them open for 30 seconds.
TEST(CloudHostStepRunnerTest, StepEndsWhenTheShellExitsEvenIfABackgroundProcessKeepsItsOutputOpen) {
  Testing::TempDir temp;
  const auto pid_file = temp / "daemon.pid";
  const auto started = std::chrono::steady_clock::now();
  const CloudHostStepResult result =
      CloudHostStepRunner().Run("daemon", "sleep 30 & echo $! > '" + pid_file.string() + "'; echo started");
  // Ending well before 10 seconds shows the runner waited only for the shell, not for the pipes to
  // close.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(result.Ok) << result.Error.value_or("");
  ::kill(std::stoi(Testing::ReadFile(pid_file)), SIGKILL);
}

// Both streams far exceed the capture bound; the writers must still be drained so the shell can
// exit.
TEST(CloudHostStepRunnerTest, HugeOutputIsBoundedAndTheStepStillEnds) {
  // 32 MiB on each stream, far past the capture bound.
  const CloudHostStepResult result = CloudHostStepRunner().Run(
      "chatty", "head -c 33554432 /dev/zero | tr '\\0' o; head -c 33554432 /dev/zero | tr '\\0' e >&2; exit 9");
  EXPECT_FALSE(result.Ok);
  // Standard error is non-blank, so it wins over standard output, cut to 512 characters.
  EXPECT_EQ(result.Error, "Step 'chatty' failed (exit 9). " + std::string(512, 'e'));
}

// Both variables are set in this process before Run, so the step inherits whatever the runner
// passes on from it.
TEST(CloudHostStepRunnerTest, StepsDoNotSeeTheInstallSecretButSeeTheRestOfTheEnvironment) {
  ::setenv("VARNEL_AGENT_IDENTITY_SECRET", "c2VjcmV0", 1);
  ::setenv("VARNEL_PROVISIONING_TEST_MARK", "kept", 1);
  // "${VAR+set}" is non-empty whenever the variable is set, even to an empty value, so any
  // presence of the secret counts as a leak.
  const CloudHostStepResult result = CloudHostStepRunner().Run(
      "env", "if [ -n \"${VARNEL_AGENT_IDENTITY_SECRET+set}\" ]; then echo leaked >&2; exit 1; fi; "
             "[ \"$VARNEL_PROVISIONING_TEST_MARK\" = kept ] || { echo lost >&2; exit 2; }");
  ::unsetenv("VARNEL_AGENT_IDENTITY_SECRET");
  ::unsetenv("VARNEL_PROVISIONING_TEST_MARK");
  EXPECT_TRUE(result.Ok) << result.Error.value_or("");
}

}  // namespace
}  // namespace Varnel::Agent::Provisioning
