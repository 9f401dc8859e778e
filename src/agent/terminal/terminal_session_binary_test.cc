// The `terminal-session` command of the real binary: dispatch, texts, exit
// codes and one whole session.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>

#include "agent/terminal/terminal_session_socket_protocol.h"
#include "testing/support/agent_process.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Terminal {
namespace {

using namespace std::chrono_literals;
using Protocol = TerminalSessionSocketProtocol;

// The exact text the binary must print on standard output after bad arguments, compared byte for
// byte, so a change to the binary's usage text has to be made here as well.
constexpr std::string_view kUsage =
    "varnel-agent terminal-session - Host an interactive PTY outside the agent service\n"
    "\n"
    "USAGE:\n"
    "  varnel-agent terminal-session --socket PATH --command CMD [--cols N] [--rows N]\n"
    "\n"
    "The process owns the PTY master and runs CMD as session leader. The agent connects to\n"
    "PATH for I/O. If the agent disconnects (for example during self-upgrade), the session\n"
    "keeps running until CMD exits.\n";

// Starts the real agent binary with "terminal-session" put in front of the given arguments; the
// temporary directory is both its environment root and working directory, and its standard output
// and error go to files there.
struct BinaryRun {
  Testing::TempDir dir;
  std::unique_ptr<Testing::AgentProcess> process;

  explicit BinaryRun(std::vector<std::string> args) {
    args.insert(args.begin(), "terminal-session");
    process = std::make_unique<Testing::AgentProcess>(Testing::AgentProcessOptions{
        VARNEL_AGENT_BINARY, args, Testing::AgentTestEnvironment(dir.Path()), dir.Path(), dir / "out", dir / "err"});
  }
  // Waits up to a scaled 30 s; a process that did not end, or that was ended by a signal, gives
  // -1, so it can never match an expected code.
  int ExitCode() {
    auto status = process->WaitForExit(Testing::Scaled(30s));
    EXPECT_TRUE(status.has_value()) << "the host did not end";
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
};

TEST(TerminalSessionBinaryTest, BadArgumentsPrintTheErrorAndTheUsage) {
  BinaryRun run({"--socket", "/tmp/never.sock"});
  EXPECT_EQ(run.ExitCode(), 2);
  EXPECT_EQ(run.process->Err(), "--command is required.\n");
  EXPECT_EQ(run.process->Out(), kUsage);
}

TEST(TerminalSessionBinaryTest, RunsASessionToItsEnd) {
  Testing::TempDir sockets;
  const std::string path = (sockets / "term" / "session.sock").string();
  BinaryRun run({"--socket", path, "--command", "echo ready; exit 3", "--cols", "100", "--rows", "40"});
  UniqueFd client;
  // Retries because the binary may not have bound the socket yet; the empty stop token means the
  // wait is never canceled.
  Protocol::ConnectWithRetryAsync(path, Testing::Scaled(20s), [&](UniqueFd socket) { client = std::move(socket); }, {});
  std::string output;
  std::optional<std::int32_t> exit_code;
  // The loop ends when TryReadFrame returns nothing because the host closed the connection; type 2
  // frames carry terminal output and type 6 frames carry the command's exit code.
  while (auto frame = Protocol::TryReadFrame(client.Get())) {
    if (frame->type == 2) output.append(frame->payload.begin(), frame->payload.end());
    if (frame->type == 6) exit_code = Protocol::ParseExited(frame->payload);
  }
  EXPECT_EQ(output, "ready\r\n");
  EXPECT_EQ(exit_code, 3);
  // The command exited with 3 while the host exits with 0: the host's code reports whether the
  // session ran, not how the command ended.
  EXPECT_EQ(run.ExitCode(), 0);
  EXPECT_EQ(run.process->Err(), "");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace Varnel::Agent::Terminal
