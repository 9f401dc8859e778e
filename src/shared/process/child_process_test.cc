/*
 * Exercises RunChildProcess and the ChildProcess handle by launching real programs, mostly
 * `/bin/sh -c` scripts built by Shell, and checking exit codes, captured streams, environment
 * filtering, descriptor and signal state in the child, time-outs, cancellation and reaping.
 * Processes that are killed or abandoned disappear asynchronously, so those checks read /proc
 * through ProcessExists and poll with time limits scaled by Testing::Scaled. Tests that change
 * process-wide state (an open descriptor, the SIGPIPE disposition, the signal mask) restore it
 * right after the run and before any expectation, so a failing check leaves nothing changed for
 * later tests.
 */
#include "shared/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shared/diagnostics/errors.h"
#include "testing/freed_memory/freed_memory_watch.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Shared::Process {
namespace {

using namespace std::chrono_literals;

// The whole script is one argument after -c, so the shell, not the runner, interprets it.
ChildProcessSpec Shell(std::string script) {
  ChildProcessSpec child_launch;
  child_launch.program = "/bin/sh";
  child_launch.arguments = {"-c", std::move(script)};
  return child_launch;
}

// True while the process runs; a zombie left to a parent that never reaps
// (PID 1 in a container may not) counts as gone.
bool ProcessExists(pid_t pid) {
  std::error_code ignored;
  // /proc/<pid>/stat reads "pid (comm) state ...", e.g. "123 (sleep) S 1 ...".
  auto path = std::filesystem::path("/proc") / std::to_string(pid) / "stat";
  if (!std::filesystem::exists(path, ignored)) return false;
  std::string stat;
  // The process can end between the exists check and the read; a failed read counts as gone.
  try {
    stat = Testing::ReadFile(path);
  } catch (const std::exception&) {
    return false;
  }
  // comm may itself contain ')' and spaces, so the last ')' is used; in "123 (sleep) S" it is at
  // index 10 and the state letter at index 12.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(ChildProcessTest, ArgumentsReachTheProgramUninterpretedAndExitCodesAreDecoded) {
  ChildProcessSpec child_launch;
  child_launch.program = "printf";  // found on PATH
  // Shell metacharacters and a space inside one argument come back verbatim in the output, which
  // shows no shell parses the arguments when the program is printf.
  child_launch.arguments = {"%s|%s", "$HOME; rm -rf /", "two words"};
  ChildProcessResult result = RunChildProcess(child_launch);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.standard_output, "$HOME; rm -rf /|two words");

  struct Case {
    const char* script;
    int exit_code;
  };
  // A script that kills itself with SIGTERM is reported as 128 + 15 = 143, the shell's convention
  // for a signal death.
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 7", 7}, Case{"kill -TERM $$", 128 + SIGTERM}}) {
    EXPECT_EQ(RunChildProcess(Shell(c.script)).exit_code, c.exit_code) << c.script;
  }
}

TEST(ChildProcessTest, FeedsStandardInputAndKeepsBothStreamsApart) {
  ChildProcessSpec child_launch = Shell("cat; echo oops >&2");
  child_launch.standard_input = StandardInput::kPipe;
  // 300000 bytes is more than cat's output cap, so the run also shows that feeding input and
  // collecting output do not stall each other.
  child_launch.standard_input_text = std::string(300000, 'x');  // more than a pipe buffer
  ChildProcessResult result = RunChildProcess(child_launch);
  // Output stops at 64 KiB (65536 bytes) and output_truncated is set; standard error is captured
  // separately and intact.
  EXPECT_EQ(result.standard_output.size(), 64u * 1024);
  EXPECT_TRUE(result.output_truncated);
  EXPECT_EQ(result.standard_error, "oops\n");

  // Without StandardInput::kPipe, read sees end of input at once, so $line is empty.
  child_launch = Shell("read line; echo got:$line");
  EXPECT_EQ(RunChildProcess(child_launch).standard_output, "got:\n");  // /dev/null by default
}

TEST(ChildProcessTest, EnvironmentHidesTheInstallSecretAndAppliesChanges) {
  // ${VAR-default} prints the default only when VAR is unset, so "unset" proves the secret was
  // removed and "gone" that DROP was unset, while KEEP passes through and NEW is added.
  ChildProcessSpec child_launch = Shell("echo ${VARNEL_AGENT_IDENTITY_SECRET-unset} ${KEEP-} ${DROP-gone} ${NEW-}");
  child_launch.environment = std::vector<std::string>{"VARNEL_AGENT_IDENTITY_SECRET=c2VjcmV0", "KEEP=k", "DROP=d",
                                              "PATH=/usr/bin:/bin"};
  child_launch.unset_variables = {"DROP"};
  child_launch.set_variables = {{"NEW", "n"}};
  EXPECT_EQ(RunChildProcess(child_launch).standard_output, "unset k gone n\n");

  // The filter matches the exact name: a longer name sharing the prefix is kept.
  EXPECT_EQ(FilterChildEnvironment({"A=1", "VARNEL_AGENT_IDENTITY_SECRET=x", "VARNEL_AGENT_IDENTITY_SECRETS=y"}),
            (std::vector<std::string>{"A=1", "VARNEL_AGENT_IDENTITY_SECRETS=y"}));
}

// A PIN on a tool's command line or a secret in the environment passes
// through the runner's copies: none goes back to the heap unwiped, and the
// hidden install secret is never copied at all.
TEST(ChildProcessTest, NoFreedBlockStillHoldsAnArgumentOrEnvironmentSecret) {
  if (!Testing::FreedMemoryWatch::Available()) GTEST_SKIP() << "a sanitizer runtime owns operator delete";
  const std::string secret = "so-pin-0d15ea5e-0d15ea5e-0d15ea5e-0d15ea5e";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
  } cases[] = {
      {"argument", {"-c", "exit 0", "--sopin", secret}, {"PATH=/usr/bin:/bin"}},
      {"visible variable", {"-c", "exit 0"}, {"PATH=/usr/bin:/bin", "TOKEN=" + secret}},
      {"hidden variable", {"-c", "exit 0"}, {"PATH=/usr/bin:/bin", "VARNEL_AGENT_IDENTITY_SECRET=" + secret}},
  };
  // The three cases put the marker in an argument, in an ordinary variable and in the filtered
  // variable.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcessSpec child_launch;
    child_launch.program = "/bin/sh";
    child_launch.arguments = c.arguments;
    child_launch.environment = c.environment;
    int exit_code = -1;
    int freed_with_secret = 0;
    {
      // The watch counts freed heap blocks containing the marker only while it is alive, so the
      // count is read before the block closes.
      Testing::FreedMemoryWatch watch(secret);
      exit_code = RunChildProcess(child_launch).exit_code;
      freed_with_secret = watch.FreedBlocksWithMarker();
    }
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(freed_with_secret, 0);
  }
}

TEST(ChildProcessTest, ChildGetsNoInheritedDescriptorsDefaultSignalsAndAnEmptyMask) {
  // Descriptor 3 or above left open across exec unless the runner closes it; the child's listing
  // below must not show it.
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  ChildProcessResult result = RunChildProcess(
      Shell("ls /proc/self/fd | wc -l; grep -E '^Sig(Ign|Blk)' /proc/self/status"));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(leaked);
  // 0, 1, 2 and the descriptor ls opens for the listing.
  EXPECT_EQ(result.standard_output.substr(0, 2), "4\n") << result.standard_output;
  EXPECT_NE(result.standard_output.find("SigBlk:\t0000000000000000"), std::string::npos) << result.standard_output;
  // The upper real-time signals belong to the C library and are not compared.
  auto ignored = result.standard_output.find("SigIgn:\t");
  ASSERT_NE(ignored, std::string::npos);
  // Skipping "SigIgn:\t" (8 characters) and the first 9 of the 16 hex digits leaves the last 7,
  // which cover signals 1 to 28, SIGPIPE among them.
  EXPECT_EQ(result.standard_output.substr(ignored + 8 + 9, 7), "0000000") << result.standard_output;
}

TEST(ChildProcessTest, TimeOutKillsTheWholeProcessGroup) {
  Testing::TempDir dir;
  auto pid_file = dir / "grandchild.pid";
  // The background sleep writes its pid so the test can check afterwards that killing the group
  // also ended this grandchild.
  ChildProcessSpec child_launch = Shell("sleep 30 & echo $! > '" + pid_file.string() + "'; echo started; wait");
  child_launch.own_process_group = true;
  child_launch.timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  ChildProcessResult result = RunChildProcess(child_launch);
  // Well under the sleep's 30 s, which shows the time-out cut the run short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(result.timed_out);
  // A run ended by the time-out reports 128 + 9 = 137.
  EXPECT_EQ(result.exit_code, 128 + SIGKILL);
  EXPECT_EQ(result.standard_output, "started\n");
  pid_t grandchild = std::stoi(Testing::ReadFile(pid_file));
  // The grandchild may be collected by another parent some time after the kill, so the test polls.
  Testing::PollUntil([&] { return !ProcessExists(grandchild); }, Testing::Scaled(2s));
  EXPECT_FALSE(ProcessExists(grandchild));
}

TEST(ChildProcessTest, ReadingToTheEndIsBoundedByTheTimeOutToo) {
  // The child exits at once but leaves a descendant holding its output open.
  ChildProcessSpec child_launch = Shell("sleep 30 & echo parent-done");
  child_launch.own_process_group = true;
  // The shell exits at once with 0, but the background sleep still holds the output pipe open, so
  // reading to the end lasts until the 300 ms time-out.
  child_launch.read_output_to_end = true;
  child_launch.timeout = 300ms;
  ChildProcessResult result = RunChildProcess(child_launch);
  EXPECT_TRUE(result.timed_out);
  // timed_out is set, yet the exit code is the shell's own 0, not a kill status.
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.standard_output, "parent-done\n");

  // Without reading to the end the run is over when the child exits.
  child_launch.read_output_to_end = false;
  // With no time-out, a run that still ended quickly shows it stops at the child's exit.
  child_launch.timeout.reset();
  auto started = std::chrono::steady_clock::now();
  result = RunChildProcess(child_launch);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.standard_output, "parent-done\n");
  KillProcessTree(-1, false, 0);  // no-op on a bad pid
}

TEST(ChildProcessTest, StopKillsOrAbandonsAndNeverLeavesAZombie) {
  for (StopAction action : {StopAction::kKill, StopAction::kAbandon}) {
    Testing::TempDir dir;
    auto pid_file = dir / "child.pid";
    // exec keeps the shell's pid for sleep, so the pid written is the very process the stop acts
    // on.
    ChildProcessSpec child_launch = Shell("echo $$ > '" + pid_file.string() + "'; exec sleep 2");
    child_launch.on_stop = action;
    std::stop_source stop;
    std::jthread stopper([&] {
      while (!std::filesystem::exists(pid_file) || Testing::ReadFile(pid_file).empty()) std::this_thread::sleep_for(5ms);
      stop.request_stop();
    });
    // Both stop actions make the run throw CanceledError; they differ only in what happens to the
    // child.
    EXPECT_THROW(RunChildProcess(child_launch, stop.get_token()), Diagnostics::CanceledError);
    stopper.join();
    pid_t pid = std::stoi(Testing::ReadFile(pid_file));
    if (action == StopAction::kKill) {
      EXPECT_FALSE(ProcessExists(pid)) << "killed and reaped";
    } else {
      EXPECT_TRUE(ProcessExists(pid)) << "left running";
      // The reaper collects it when it ends.
      Testing::PollUntil([&] { return !ProcessExists(pid); }, Testing::Scaled(4s));
      EXPECT_FALSE(ProcessExists(pid));
    }
  }
  std::stop_source already;
  already.request_stop();
  // A token already stopped before the call also throws, even for a script that would exit at
  // once.
  EXPECT_THROW(RunChildProcess(Shell("exit 0"), already.get_token()), Diagnostics::CanceledError);
}

TEST(ChildProcessTest, MissingProgramIsAnIoError) {
  ChildProcessSpec child_launch;
  child_launch.program = "/nonexistent/program";
  // An absolute path that does not exist and a name not found on PATH both surface as IoError.
  EXPECT_THROW(RunChildProcess(child_launch), Diagnostics::IoError);
  child_launch.program = "varnel-no-such-program-on-path";
  EXPECT_THROW(RunChildProcess(child_launch), Diagnostics::IoError);
}

TEST(ChildProcessTest, HandleStreamsOutputAndItsDestructorKillsAndReaps) {
  ChildProcessSpec child_launch = Shell("cat");
  child_launch.standard_input = StandardInput::kPipe;
  ChildProcess child = ChildProcess::Start(child_launch);
  ASSERT_EQ(::write(child.StandardInputFd(), "ping", 4), 4);
  // Closing standard input gives cat end of input, so it exits and its output reaches end of file.
  child.CloseStandardInput();
  std::string output;
  char buffer[64];
  for (;;) {
    pollfd fd{child.StandardOutputFd(), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(Testing::Scaled(5s).count()));
    ssize_t n = ::read(child.StandardOutputFd(), buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(output, "ping");
  EXPECT_EQ(child.Wait(), 0);

  pid_t pid = 0;
  {
    ChildProcessSpec sleeper = Shell("exec sleep 30");
    sleeper.own_process_group = true;
    ChildProcess running = ChildProcess::Start(sleeper);
    pid = running.Pid();
    // While the child runs, TryReap returns an empty value.
    EXPECT_FALSE(running.TryReap().has_value());
  }
  // Leaving the scope ran the handle's destructor, which kills and reaps the sleeper; the poll
  // allows for that to be seen in /proc.
  Testing::PollUntil([&] { return !ProcessExists(pid); }, Testing::Scaled(2s));
  EXPECT_FALSE(ProcessExists(pid));
}

}  // namespace
}  // namespace Varnel::Shared::Process
