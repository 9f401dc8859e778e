/*
 * Runs real bash hooks through PostHookRunner and checks the log lines they produce. The tests
 * cover trimming, exit codes, environment filtering, descriptor and signal state in the child, not
 * waiting on a lingering daemon, output capping, and leaving a hook running on stop. Each test
 * logs into its own LogCapture.
 */
#include "agent/integrations/post_hook_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>

#include "agent/integrations/hook_process_linux.h"
#include "gtest/gtest.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Integrations::Generic {
namespace {

using namespace std::chrono_literals;
using Testing::LogCapture;
using Testing::ReadFile;
using Testing::TempDir;

// Uses a default-constructed runner, so /bin/bash and the 64 KiB cap apply.
std::string RunAndCapture(const std::string& script, LogCapture& log, std::stop_token stop = {}) {
  PostHookRunner runner;
  runner.RunAsync(script, *log.Logger(), stop);
  return log.Joined();
}

bool ProcessGone(pid_t pid) {
  // A reaped child leaves no /proc entry; a zombie would still have one.
  return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Polls every 10 ms and checks once more after the deadline, so a condition that turns true at the
// last moment still counts.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(PostHookRunnerTest, BlankScriptDoesNothing) {
  LogCapture log;
  EXPECT_EQ(RunAndCapture("  \t", log), "");
}

TEST(PostHookRunnerTest, ScriptReachesBashAsOneArgumentAndOutputIsTrimmed) {
  LogCapture log;
  // The leading spaces and both trailing line feeds are trimmed, and "a b" reaches printf as one
  // argument, giving "a b-c".
  std::string script = "printf '  %s-%s\\n\\n' \"a b\" \"c\"";
  RunAndCapture(script, log);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"post-hook: running " + script, "post-hook: completed (a b-c)"}));
}

TEST(PostHookRunnerTest, SilentSuccessAndFailureWithExitCodeAndStandardError) {
  LogCapture log;
  RunAndCapture("true", log);
  RunAndCapture("echo ignored; echo '  went wrong  ' >&2; exit 3", log);
  RunAndCapture("exit 4", log);
  auto lines = log.Lines();
  // Each run logs two lines, the running line and the outcome; on failure the standard output
  // "ignored" is not logged.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "post-hook: completed");
  EXPECT_EQ(lines[3], "WARN: post-hook: failed (exit 3) went wrong");
  EXPECT_EQ(lines[5], "WARN: post-hook: failed (exit 4)");
}

TEST(PostHookRunnerTest, HookDoesNotSeeTheInstallSecretButKeepsTheRestOfTheEnvironment) {
  ::setenv("VARNEL_AGENT_IDENTITY_SECRET", "c2VjcmV0", 1);
  ::setenv("VARNEL_HOOK_TEST_MARKER", "kept", 1);
  LogCapture log;
  // ${NAME-unset} prints "unset" only when the variable is absent, not when it is empty.
  RunAndCapture("echo \"${VARNEL_AGENT_IDENTITY_SECRET-unset} ${VARNEL_HOOK_TEST_MARKER}\"", log);
  ::unsetenv("VARNEL_AGENT_IDENTITY_SECRET");
  ::unsetenv("VARNEL_HOOK_TEST_MARKER");
  EXPECT_TRUE(log.Contains("post-hook: completed (unset kept)")) << log.Joined();
  EXPECT_FALSE(log.Contains("c2VjcmV0"));

  // Only the exact name is removed: a longer name sharing the prefix is kept.
  EXPECT_EQ(FilterHookEnvironment({"A=1", "VARNEL_AGENT_IDENTITY_SECRET=x", "VARNEL_AGENT_IDENTITY_SECRETS=y"}),
            (std::vector<std::string>{"A=1", "VARNEL_AGENT_IDENTITY_SECRETS=y"}));
}

TEST(PostHookRunnerTest, HookGetsNoInheritedDescriptorsDefaultSignalsAndAnEmptyMask) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  // The test process is set up like the agent: SIGPIPE ignored and SIGHUP blocked on this thread,
  // both restored after the run.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  LogCapture log;
  // The script reports whether the leaked descriptor is open in the shell and reads the blocked
  // and ignored masks from /proc; substr(i, 10) keeps the last seven of the sixteen hex digits of
  // the ignore mask.
  RunAndCapture("[ -e /proc/$$/fd/" + std::to_string(leaked) +
                    " ] && echo -n 'leaked ' || echo -n 'clean '; awk '/^SigBlk/{b=$2} /^SigIgn/{i=$2} "
                    "END{printf \"blk=%s ign=%s\", b, substr(i, 10)}' /proc/self/status",
                log);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(leaked);
  // SIGPIPE and the stop signals are back at their defaults (the upper
  // real-time signals belong to the C library and are not compared).
  EXPECT_TRUE(log.Contains("completed (clean blk=0000000000000000 ign=0000000)")) << log.Joined();
}

TEST(PostHookRunnerTest, WaitsForTheHookNotForADaemonThatKeepsItsOutputOpen) {
  TempDir dir;
  auto pid_file = dir / "daemon.pid";
  LogCapture log;
  auto started = std::chrono::steady_clock::now();
  // The background sleep inherits the hook's output pipes and keeps them open for 30 seconds after
  // the shell exits.
  RunAndCapture("sleep 30 & echo $! > '" + pid_file.string() + "'; echo started", log);
  auto elapsed = std::chrono::steady_clock::now() - started;
  // The daemon's pid is read and the daemon killed before the checks, so it does not outlive the
  // test.
  pid_t daemon = std::stoi(ReadFile(pid_file));
  ::kill(daemon, SIGKILL);
  EXPECT_LT(elapsed, 5s);
  EXPECT_TRUE(log.Contains("post-hook: completed (started)")) << log.Joined();
}

TEST(PostHookRunnerTest, LargeOutputCompletesAndIsCappedInTheLog) {
  LogCapture log;
  // Five million bytes on standard output, far past the 64 KiB cap, must be drained without the
  // hook blocking; the standard error line is not logged on success.
  RunAndCapture("head -c 5000000 /dev/zero | tr '\\0' a; echo tail >&2", log);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("post-hook: completed (aaaa", 0), 0u);
  // The 64 extra bytes leave room for the log text around the capped output.
  EXPECT_LE(lines[1].size(), 64u * 1024u + 64u);
}

TEST(PostHookRunnerTest, StopWhileTheHookRunsLeavesItRunningAndReapsItLater) {
  TempDir dir;
  auto pid_file = dir / "hook.pid";
  auto done_file = dir / "done";
  LogCapture log;
  std::stop_source stop;
  std::thread stopper([&] {
    // Stops only once the pid file exists, so the hook has surely started; the file is written
    // under a temporary name and moved, so a half-written pid is never read.
    WaitUntil([&] { return std::filesystem::exists(pid_file); }, Testing::Scaled(5s));
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  RunAndCapture("echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() + ".tmp' '" +
                    pid_file.string() + "'; sleep 0.5; echo late; touch '" + done_file.string() + "'",
                log, stop.get_token());
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // Reported as left running, not as a hook that could not run.
  const std::string script_text = "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() + ".tmp' '" +
                                  pid_file.string() + "'; sleep 0.5; echo late; touch '" + done_file.string() + "'";
  EXPECT_EQ(log.Lines().back(), "WARN: post-hook: left running because the agent is stopping: " + script_text);
  pid_t hook = std::stoi(ReadFile(pid_file));
  // The hook was not killed: it finishes its work, and is reaped afterwards.
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(done_file); }, Testing::Scaled(5s)));
  // A reaped hook has no /proc entry; once the runner has returned, only the reaper can collect
  // it.
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(hook); }, Testing::Scaled(5s)));
}

TEST(PostHookRunnerTest, MissingShellIsLoggedAsCouldNotRun) {
  LogCapture log;
  PostHookRunner runner(PostHookRunner::Options{.shell_path = "/nonexistent/bash"});
  runner.RunAsync("true", *log.Logger(), {});
  // Failing to spawn the missing shell is logged as an error and reported as could not run.
  EXPECT_EQ(log.Lines().back(), "ERROR: post-hook: could not run script");
}

}  // namespace
}  // namespace Varnel::Agent::Integrations::Generic
