#include "agent/terminal/terminal_exec_session.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/terminal/terminal_process.h"
#include "shared/diagnostics/errors.h"
#include "testing/support/log_capture.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Terminal {
namespace {

using Shared::Api::Terminal::TerminalFrame;
using namespace std::chrono_literals;

constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The channel's side in-process: records every frame sent.
class FrameSink {
 public:
  TerminalExecSession::SendFrame Send() {
    return [this](TerminalFrame frame) {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(frame));
      changed_.notify_all();
    };
  }
  // Waits until `done` holds for the frames so far.
  bool WaitFor(const std::function<bool(const std::vector<TerminalFrame>&)>& done,
               std::chrono::milliseconds limit = Testing::Scaled(15s)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(frames_); });
  }
  bool WaitForClosed() {
    return WaitFor([](const auto& frames) { return !frames.empty() && frames.back().Type == "session_closed"; });
  }
  bool WaitForOutput(std::string_view text) {
    return WaitFor([&](const auto& frames) { return Text(frames, "stdout").find(text) != std::string::npos; });
  }
  std::vector<TerminalFrame> Frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  static std::string Text(const std::vector<TerminalFrame>& frames, std::string_view type) {
    std::string text;
    for (const auto& frame : frames) {
      if (frame.Type != type) continue;
      auto bytes = frame.DecodeData();
      if (bytes) text.append(bytes->begin(), bytes->end());
    }
    return text;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TerminalFrame> frames_;
};

bool IsAlive(pid_t pid) { return TerminalProcess::IsLive(pid); }

bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; waited < limit && IsAlive(pid); waited += 10ms) std::this_thread::sleep_for(10ms);
  return !IsAlive(pid);
}

std::vector<pid_t> Pids(const std::string& text) {
  std::istringstream in(text);
  std::vector<pid_t> pids;
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

TEST(TerminalExecSessionTest, StreamsBothOutputsThenReportsTheExitLast) {
  ::setenv("VARNEL_AGENT_IDENTITY_SECRET", "c2VjcmV0", 1);
  struct Case {
    std::string command;
    std::string out;
    std::string err;
    int exit_code;
  } cases[] = {
      {"printf out1; printf err1 >&2; printf out2; exit 7", "out1out2", "err1", 7},
      {"echo hi; exit 7", "hi\n", "", 7},
      // Written by something the command left behind, after its exit.
      {"(sleep 0.3; echo late; echo late-err >&2) & exit 4", "late\n", "late-err\n", 4},
      {"cd /tmp && pwd | tr / _", "_tmp\n", "", 0},
      {"echo ${VARNEL_AGENT_IDENTITY_SECRET:-hidden}", "hidden\n", "", 0},
      {"kill -KILL $$", "", "", 128 + 9},
  };
  for (const auto& c : cases) {
    FrameSink sink;
    TerminalExecSession session(std::string(kId), nullptr, sink.Send());
    session.Start(c.command, 80, 24);
    ASSERT_TRUE(sink.WaitForClosed()) << c.command;
    auto frames = sink.Frames();
    EXPECT_EQ(FrameSink::Text(frames, "stdout"), c.out) << c.command;
    EXPECT_EQ(FrameSink::Text(frames, "stderr"), c.err) << c.command;
    int closed = 0;
    for (const auto& frame : frames) {
      EXPECT_EQ(frame.SessionId, kId);
      if (frame.Type == "session_closed") ++closed;
    }
    EXPECT_EQ(closed, 1) << c.command;
    EXPECT_EQ(frames.back().ExitCode, c.exit_code) << c.command;
    EXPECT_EQ(frames.back().Reason, "exited");
  }
  ::unsetenv("VARNEL_AGENT_IDENTITY_SECRET");
}

TEST(TerminalExecSessionTest, OutputComesInBlocksOfAtMost8192Bytes) {
  FrameSink sink;
  TerminalExecSession session(std::string(kId), nullptr, sink.Send());
  session.Start("head -c 100000 /dev/zero | tr '\\0' y", 0, 0);
  ASSERT_TRUE(sink.WaitForClosed());
  auto frames = sink.Frames();
  EXPECT_EQ(FrameSink::Text(frames, "stdout"), std::string(100000, 'y'));
  for (const auto& frame : frames) {
    if (frame.Type == "stdout") {
      EXPECT_LE(frame.DecodeData()->size(), 8192u);
    }
  }
}

TEST(TerminalExecSessionTest, StdinReachesTheCommandUnchanged) {
  FrameSink sink;
  TerminalExecSession session(std::string(kId), nullptr, sink.Send());
  session.Start("head -c 256 | od -An -v -tx1 | tr -d ' \\n'; exit 2", 80, 24);
  std::vector<std::uint8_t> all_bytes(256);
  for (int i = 0; i < 256; ++i) all_bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  session.WriteStdin(std::span(all_bytes).first(100));
  session.WriteStdin({});
  session.WriteStdin(std::span(all_bytes).subspan(100));
  ASSERT_TRUE(sink.WaitForClosed());
  std::string expected;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 256; ++i) expected += {kHex[i >> 4], kHex[i & 15]};
  EXPECT_EQ(FrameSink::Text(sink.Frames(), "stdout"), expected);
  // After the exit, input is dropped without error.
  session.WriteStdin(all_bytes);
}

TEST(TerminalExecSessionTest, InputForACommandThatDoesNotReadNeverBlocks) {
  FrameSink sink;
  Testing::LogCapture logs;
  TerminalExecSessionOptions options;
  options.max_stdin_queue_bytes = 256 * 1024;
  TerminalExecSession session(std::string(kId), logs.Logger(), sink.Send(), options);
  session.Start("echo $$; exec sleep 30", 80, 24);
  ASSERT_TRUE(sink.WaitForOutput("\n"));
  const pid_t pid = Pids(FrameSink::Text(sink.Frames(), "stdout")).at(0);
  // Far more than the pipe and the queue hold: each call returns at once.
  const std::vector<std::uint8_t> chunk(64 * 1024, 'z');
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 32; ++i) session.WriteStdin(chunk);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(logs.Count("Exec session input dropped: the command is not reading (sessionId=" + std::string(kId) + ")"),
            1u)
      << logs.Joined();
  session.Close();
  EXPECT_TRUE(EndsWithin(pid, Testing::Scaled(5s)));
}

TEST(TerminalExecSessionTest, CloseKillsTheWholeProcessTreeAndSendsNothing) {
  FrameSink sink;
  auto session = std::make_unique<TerminalExecSession>(std::string(kId), nullptr, sink.Send());
  // The shell, a background job, a child that left for a session (and
  // process group) of its own and a grandchild below a subshell.
  session->Start(
      "echo $$; sleep 300 & echo $!; setsid -w sh -c 'echo $$; exec sleep 301' & (sleep 302 & echo $!; wait) & "
      "exec sleep 303",
      80, 24);
  // Each process of the tree prints its pid on a line of its own, in any
  // order and as soon as the machine gets round to it.
  const auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  ASSERT_TRUE(sink.WaitFor([&](const auto& frames) { return lines(FrameSink::Text(frames, "stdout")) >= 4; }));
  const std::string text = FrameSink::Text(sink.Frames(), "stdout");
  const std::vector<pid_t> tree = Pids(text);
  ASSERT_EQ(tree.size(), 4u) << text;
  for (pid_t pid : tree) ASSERT_TRUE(IsAlive(pid)) << pid;

  session->Close();
  for (pid_t pid : tree) EXPECT_TRUE(EndsWithin(pid, Testing::Scaled(5s))) << pid;
  session.reset();
  for (const auto& frame : sink.Frames()) EXPECT_NE(frame.Type, "session_closed");
}

TEST(TerminalExecSessionTest, StartRefusesBlankCommandsAndReportsAShellThatCannotStart) {
  FrameSink sink;
  TerminalExecSession blank(std::string(kId), nullptr, sink.Send());
  try {
    blank.Start("  ", 80, 24);
    ADD_FAILURE() << "a blank command started";
  } catch (const Shared::Diagnostics::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "Command is required.");
  }
  TerminalExecSessionOptions options;
  options.shell = "/nonexistent/sh";
  TerminalExecSession missing(std::string(kId), nullptr, sink.Send(), options);
  try {
    missing.Start("true", 80, 24);
    ADD_FAILURE() << "a missing shell started";
  } catch (const Shared::Diagnostics::InvalidStateError& error) {
    EXPECT_STREQ(error.what(), "Failed to start exec process.");
  }
  EXPECT_TRUE(sink.Frames().empty());
}

TEST(TerminalExecSessionTest, ExitIsReportedAfterAShortLimitWhenPipesStayOpen) {
  FrameSink sink;
  TerminalExecSessionOptions options;
  options.exit_output_limit = 300ms;
  TerminalExecSession session(std::string(kId), nullptr, sink.Send(), options);
  session.Start("sleep 30 & echo $!; exit 3", 80, 24);
  ASSERT_TRUE(sink.WaitForClosed());
  auto frames = sink.Frames();
  EXPECT_EQ(frames.back().ExitCode, 3);
  const auto pids = Pids(FrameSink::Text(frames, "stdout"));
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGKILL);
}

}  // namespace
}  // namespace Varnel::Agent::Terminal
