#include "agent/terminal/terminal_interactive_session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "agent/terminal/terminal_session_socket_protocol.h"
#include "agent/terminal/testing/terminal_unit_stand_ins.h"
#include "agent/terminal/unique_fd.h"
#include "shared/diagnostics/errors.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Terminal {
namespace {

using Shared::Api::Terminal::TerminalFrame;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kSessionId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kUnit = "varnel-term-0f8fad5bd9cb469fa16570867728950e.service";

class InteractiveFrameSink {
 public:
  TerminalInteractiveSession::SendFrame Send() {
    return [this](TerminalFrame frame) {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(frame));
      changed_.notify_all();
    };
  }
  std::string Output() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& frame : frames_) {
      if (frame.Type == "stdout") {
        auto bytes = frame.DecodeData();
        if (bytes) text.append(bytes->begin(), bytes->end());
      }
    }
    return text;
  }
  bool WaitForOutput(std::string_view text) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, Testing::Scaled(20s), [&] {
      lock.unlock();
      bool found = Output().find(text) != std::string::npos;
      lock.lock();
      return found;
    });
  }
  std::vector<TerminalFrame> Frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  bool HasFrame(std::string_view type) {
    std::lock_guard lock(mutex_);
    return std::any_of(frames_.begin(), frames_.end(), [&](const auto& frame) { return frame.Type == type; });
  }
  std::optional<TerminalFrame> WaitForClosed() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, Testing::Scaled(20s),
                           [&] { return !frames_.empty() && frames_.back().Type == "session_closed"; })) {
      return std::nullopt;
    }
    return frames_.back();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TerminalFrame> frames_;
};

class TerminalInteractiveSessionTest : public ::testing::Test {
 protected:
  std::unique_ptr<TerminalInteractiveSession> MakeSession() {
    return std::make_unique<TerminalInteractiveSession>(std::string(kSessionId), logs_.Logger(), sink_.Send(),
                                                        units_.Options(VARNEL_AGENT_BINARY));
  }

  // Plays the host of the session's unit: listens on its socket and
  // accepts the session's connection (invalid when none came).
  UniqueFd AcceptAsHost() {
    const std::string path = (units_.SocketDirectory() / "0f8fad5bd9cb469fa16570867728950e.sock").string();
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.Get(), 1) != 0) {
      return UniqueFd();
    }
    pollfd ready{listener.Get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(Testing::Scaled(20s).count())) != 1) return UniqueFd();
    return UniqueFd(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  Testing::TempDir temp_;
  TerminalUnitStandIns units_{temp_ / "units"};
  Testing::LogCapture logs_;
  InteractiveFrameSink sink_;
};

TEST_F(TerminalInteractiveSessionTest, RelaysInputResizeOutputAndTheExitCodeThroughItsUnit) {
  auto session = MakeSession();
  // "$line" must reach the shell as written: systemd would expand it.
  const std::string command = "echo ready; read line; echo \"got:$line\"; stty size; read x; exit 5";
  session->Start(command, 10, 300);
  ASSERT_TRUE(sink_.WaitForOutput("ready"));
  session->Resize(120, 50);
  const std::string input = "hello\n";
  session->WriteStdin(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  ASSERT_TRUE(sink_.WaitForOutput("50 120")) << sink_.Output();
  EXPECT_NE(sink_.Output().find("got:hello"), std::string::npos) << sink_.Output();
  session->WriteStdin(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  auto closed = sink_.WaitForClosed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->ExitCode, 5);
  EXPECT_EQ(closed->Reason, "exited");

  const std::string socket = (units_.SocketDirectory() / "0f8fad5bd9cb469fa16570867728950e.sock").string();
  EXPECT_EQ(units_.SystemdRunArguments(kUnit),
            (std::vector<std::string>{"--unit=" + std::string(kUnit), "--collect", "--quiet", "--property=Type=exec",
                                      VARNEL_AGENT_BINARY, "terminal-session", "--socket", socket, "--command",
                                      "echo ready; read line; echo \"got:$$line\"; stty size; read x; exit 5",
                                      "--cols", "20", "--rows", "200"}));
}

TEST_F(TerminalInteractiveSessionTest, AHostKilledFromOutsideIsReportedAsAgentDisconnected) {
  auto session = MakeSession();
  session->Start("echo ready; exec sleep 60", 80, 24);
  ASSERT_TRUE(sink_.WaitForOutput("ready"));
  auto pid = units_.HostPid(kUnit);
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  auto closed = sink_.WaitForClosed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->ExitCode, std::nullopt);
  EXPECT_EQ(closed->Reason, "agent_disconnected");
}

TEST_F(TerminalInteractiveSessionTest, CloseStopsTheUnitOnceAndAbandonLeavesItRunning) {
  auto session = MakeSession();
  session->Start("echo ready; exec sleep 60", 80, 24);
  ASSERT_TRUE(sink_.WaitForOutput("ready"));
  const pid_t host = *units_.HostPid(kUnit);
  session->Close();
  session->Close();
  session.reset();  // waits for the stop
  EXPECT_EQ(units_.SystemctlCalls(), std::vector<std::string>{"stop " + std::string(kUnit)});
  EXPECT_FALSE(std::filesystem::exists(units_.SocketDirectory() / "0f8fad5bd9cb469fa16570867728950e.sock"));
  Testing::PollUntil([&] { return !IsProcessAlive(host); }, Testing::Scaled(2s), 10ms);
  EXPECT_FALSE(IsProcessAlive(host));
  EXPECT_FALSE(sink_.HasFrame("session_closed"));  // a close by the agent sends nothing

  // The agent's stop: the unit and its shell go on.
  std::filesystem::remove(temp_ / "units" / "record" / (std::string(kUnit) + ".pid"));
  auto second = MakeSession();
  second->Start("echo again; exec sleep 60", 80, 24);
  ASSERT_TRUE(sink_.WaitForOutput("again"));
  second->Abandon();
  second.reset();
  EXPECT_EQ(units_.SystemctlCalls().size(), 1u);
  EXPECT_TRUE(IsProcessAlive(*units_.HostPid(kUnit)));
}

TEST_F(TerminalInteractiveSessionTest, AFailedStartIsReportedAsSpawnFailed) {
  struct Case {
    std::function<void()> arrange;
    std::string systemd_run;
  } cases[] = {
      {[this] { units_.FailSystemdRun(1, "Unit already exists.\n"); }, ""},
      {[] {}, "/nonexistent/systemd-run"},
  };
  for (const auto& c : cases) {
    c.arrange();
    InteractiveFrameSink sink;
    auto options = units_.Options(VARNEL_AGENT_BINARY);
    if (!c.systemd_run.empty()) options.systemd_run_path = c.systemd_run;
    TerminalInteractiveSession session(std::string(kSessionId), logs_.Logger(), sink.Send(), options);
    session.Start("true", 80, 24);
    auto closed = sink.WaitForClosed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->Reason, "spawn_failed");
    EXPECT_EQ(closed->ExitCode, std::nullopt);
    units_.FailSystemdRun(0, "");
  }
  EXPECT_EQ(logs_.Count("Terminal session spawn failed (sessionId=" + std::string(kSessionId) + ")"), 2u)
      << logs_.Joined();

  TerminalInteractiveSession blank(std::string(kSessionId), logs_.Logger(), sink_.Send(),
                                   units_.Options(VARNEL_AGENT_BINARY));
  EXPECT_THROW(blank.Start(" \t", 80, 24), Shared::Diagnostics::ArgumentError);
}

TEST_F(TerminalInteractiveSessionTest, EverySocketDirectoryItCreatesIsOwnerOnlyWhateverTheUmask) {
  // The socket directory and its missing parents are made by the agent as
  // root; none may be open to others, not even for a moment.
  const mode_t previous_mask = ::umask(022);
  units_.FailSystemdRun(1, "Unit already exists.\n");
  auto options = units_.Options(VARNEL_AGENT_BINARY);
  const fs::path run = temp_ / "run";
  options.socket_directory = (run / "varnel-agent" / "term").string();
  InteractiveFrameSink sink;
  TerminalInteractiveSession session(std::string(kSessionId), logs_.Logger(), sink.Send(), options);
  session.Start("true", 80, 24);
  ASSERT_TRUE(sink.WaitForClosed());
  ::umask(previous_mask);
  for (const fs::path& directory : {run, run / "varnel-agent", run / "varnel-agent" / "term"}) {
    struct stat info {};
    ASSERT_EQ(::stat(directory.c_str(), &info), 0) << directory;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << directory;
  }
}

TEST_F(TerminalInteractiveSessionTest, InputForAHostThatDoesNotReadNeverBlocksTheCaller) {
  units_.StartNothing();
  auto options = units_.Options(VARNEL_AGENT_BINARY);
  options.max_input_queue_bytes = 256 * 1024;
  TerminalInteractiveSession session(std::string(kSessionId), logs_.Logger(), sink_.Send(), options);
  session.Start("cat", 80, 24);
  // The test is the host: it accepts and never reads.
  UniqueFd host = AcceptAsHost();
  ASSERT_TRUE(host.Valid());

  const std::vector<std::uint8_t> chunk(64 * 1024, 'z');
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 64; ++i) {
    session.WriteStdin(chunk);
    session.Resize(100, 30);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(logs_.Count(
                "Terminal session input dropped: the host is not reading (sessionId=" + std::string(kSessionId) + ")"),
            1u)
      << logs_.Joined();
}

TEST_F(TerminalInteractiveSessionTest, EachHostFrameBecomesItsChannelFrameInOrder) {
  units_.StartNothing();
  TerminalInteractiveSession session(std::string(kSessionId), logs_.Logger(), sink_.Send(),
                                     units_.Options(VARNEL_AGENT_BINARY));
  session.Start("true", 80, 24);
  UniqueFd host = AcceptAsHost();
  ASSERT_TRUE(host.Valid());

  struct Case {
    std::uint8_t host_type;
    std::string payload;
    std::string channel_type;  // empty: the frame is not relayed
  } cases[] = {
      {2, "out", "stdout"},
      {3, "err", "stderr"},
      {9, "unknown", ""},
      {2, "", "stdout"},
  };
  std::vector<std::uint8_t> bytes;
  for (const auto& c : cases) {
    const auto header = TerminalSessionSocketProtocol::EncodeHeader(c.host_type, c.payload.size());
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), c.payload.begin(), c.payload.end());
  }
  const auto exited = TerminalSessionSocketProtocol::EncodeExited(4);
  const auto exited_header = TerminalSessionSocketProtocol::EncodeHeader(6, exited.size());
  bytes.insert(bytes.end(), exited_header.begin(), exited_header.end());
  bytes.insert(bytes.end(), exited.begin(), exited.end());
  ASSERT_EQ(::send(host.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));

  auto closed = sink_.WaitForClosed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->ExitCode, 4);
  EXPECT_EQ(closed->Reason, "exited");
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& c : cases) {
    if (!c.channel_type.empty()) expected.emplace_back(c.channel_type, c.payload);
  }
  expected.emplace_back("session_closed", "");
  std::vector<std::pair<std::string, std::string>> relayed;
  for (const TerminalFrame& frame : sink_.Frames()) {
    const auto data = frame.DecodeData();
    relayed.emplace_back(frame.Type.value_or(""), data ? std::string(data->begin(), data->end()) : std::string());
  }
  EXPECT_EQ(relayed, expected);
}

}  // namespace
}  // namespace Varnel::Agent::Terminal
