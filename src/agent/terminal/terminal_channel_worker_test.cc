#include "agent/terminal/terminal_channel_worker.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "agent/identity/testing/agent_identity_test_identity.h"
#include "agent/terminal/testing/terminal_unit_stand_ins.h"
#include "shared/api/terminal/terminal_json_context.h"
#include "shared/diagnostics/errors.h"
#include "shared/hosting/testing/manual_worker_sleeper.h"
#include "testing/server/terminal_channel_route.h"
#include "testing/server/test_server.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Terminal {
namespace {

namespace fs = std::filesystem;
using Shared::Api::Terminal::TerminalFrame;
using Shared::Api::Terminal::TerminalJsonContext;
using Shared::Api::Terminal::TerminalSessionMode;
using namespace std::chrono_literals;

constexpr std::string_view kExecId = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kShellId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kShellUnit = "varnel-term-0f8fad5bd9cb469fa16570867728950e.service";

std::string Frame(std::string_view type, std::string_view id, std::optional<std::string> command = std::nullopt,
                  std::optional<TerminalSessionMode> mode = std::nullopt) {
  TerminalFrame frame;
  frame.Type = std::string(type);
  frame.SessionId = std::string(id);
  frame.Command = std::move(command);
  frame.Mode = mode;
  return TerminalJsonContext::Serialize(frame);
}

std::vector<TerminalFrame> Parse(const std::vector<std::string>& messages) {
  std::vector<TerminalFrame> frames;
  for (const auto& message : messages) frames.push_back(*TerminalJsonContext::Deserialize(message));
  return frames;
}

std::string Output(const std::vector<std::string>& messages, std::string_view type, std::string_view id) {
  std::string text;
  for (const auto& frame : Parse(messages)) {
    if (frame.Type != type || frame.SessionId != id) continue;
    auto bytes = frame.DecodeData();
    if (bytes) text.append(bytes->begin(), bytes->end());
  }
  return text;
}

std::optional<TerminalFrame> Closed(const std::vector<std::string>& messages, std::string_view id) {
  for (const auto& frame : Parse(messages)) {
    if (frame.Type == "session_closed" && frame.SessionId == id) return frame;
  }
  return std::nullopt;
}

class TerminalChannelWorkerTest : public ::testing::Test {
 protected:
  TerminalChannelHost Host() {
    TerminalChannelHost host;
    host.validator = std::make_shared<Configuration::AgentConfigBootstrap>(identity_->Host());
    host.key_host = identity_->Host().key_host;
    host.delay = Shared::Hosting::WorkerThreadDelay(sleeper_);
    host.sessions.interactive = units_.Options(VARNEL_AGENT_BINARY);
    host.max_message_bytes = 4096;
    return host;
  }
  std::unique_ptr<TerminalChannelWorker> MakeWorker() {
    return std::make_unique<TerminalChannelWorker>(log_.Logger(), identity_->config_path.string(), Host());
  }

  // Runs one channel on a thread of its own; `ended` is set when it returns
  // and `failure` holds what it threw.
  struct ChannelRun {
    std::stop_source stop;
    std::atomic<bool> ended{false};
    std::exception_ptr failure;
    std::thread thread;
    ~ChannelRun() {
      stop.request_stop();
      if (thread.joinable()) thread.join();
    }
  };
  std::unique_ptr<ChannelRun> RunChannel(TerminalChannelWorker& worker) {
    auto run = std::make_unique<ChannelRun>();
    run->thread = std::thread([&worker, run = run.get()] {
      try {
        worker.RunChannelAsync(run->stop.get_token());
      } catch (...) {
        run->failure = std::current_exception();
      }
      run->ended = true;
    });
    return run;
  }
  // Lets a started worker through its start-up jitter and start delay.
  void PassStartDelays() {
    ASSERT_TRUE(sleeper_->WaitForRequests(1));
    sleeper_->Advance(3s);
    ASSERT_TRUE(sleeper_->WaitForRequests(2));
    sleeper_->Advance(3s);
  }
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done) {
    return channel_.WaitForMessages(done);
  }

  Testing::TempDir temp_;
  Testing::TestServer server_;
  Testing::TestTerminalChannel channel_{server_};
  std::unique_ptr<Identity::TestAgentIdentity> identity_ = Identity::MakeTestAgentIdentity(temp_ / "agent", server_);
  TerminalUnitStandIns units_{temp_ / "units"};
  Testing::LogCapture log_;
  std::shared_ptr<Shared::Hosting::ManualWorkerSleeper> sleeper_ =
      std::make_shared<Shared::Hosting::ManualWorkerSleeper>();
};

TEST_F(TerminalChannelWorkerTest, AnswersPingsAndRunsExecSessionsOverMutualTls) {
  auto worker = MakeWorker();
  auto run = RunChannel(*worker);
  ASSERT_TRUE(channel_.WaitForConnections(1));
  // The upgrade came with the identity certificate and no signature.
  const auto upgrades = server_.RequestsTo("GET", "/v1/api/clients/me/terminal/channel");
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_FALSE(upgrades[0].client_certificate_pem.empty());
  EXPECT_FALSE(upgrades[0].Header("X-Agent-Signature"));

  channel_.Send(R"({"type":"ping"})");
  channel_.Send(std::string(5000, ' ') + R"({"type":"ping"})");  // over the limit: skipped
  // A message in three fragments, and one sent as binary.
  channel_.Send(Frame("open_session", kExecId, "printf out; printf err >&2; exit 7", TerminalSessionMode::kExec), 3);
  channel_.Send(Frame("ping", kExecId), 1, /*binary=*/true);
  ASSERT_TRUE(WaitFor([](const auto& messages) { return Closed(messages, kExecId).has_value(); }))
      << log_.Joined() << "\n" << ::testing::PrintToString(channel_.Messages());
  const auto messages = channel_.Messages();
  const auto frames = Parse(messages);
  EXPECT_EQ(frames[0].Type, "pong");
  EXPECT_EQ(frames[0].SessionId, TerminalFrame::kEmptySessionId);
  EXPECT_EQ(Output(messages, "stdout", kExecId), "out");
  EXPECT_EQ(Output(messages, "stderr", kExecId), "err");
  EXPECT_EQ(Closed(messages, kExecId)->ExitCode, 7);
  EXPECT_EQ(Closed(messages, kExecId)->Reason, "exited");
  EXPECT_TRUE(WaitFor([](const auto& all) {
    return std::count_if(all.begin(), all.end(), [](const auto& m) { return m.find("\"pong\"") != std::string::npos; }) == 2;
  }));
  EXPECT_EQ(log_.Count("Terminal channel: message dropped (larger than 4096 bytes)"), 1u);
  EXPECT_EQ(log_.Count("Terminal channel connected"), 1u);

  // The server closes the channel: it ends normally.
  channel_.Close();
  Testing::PollUntil([&] { return run->ended.load(); }, Testing::Scaled(10s), 10ms);
  EXPECT_TRUE(run->ended);
  EXPECT_FALSE(run->failure);
}

TEST_F(TerminalChannelWorkerTest, SixteenSessionsAtMostAndRefusalsNeverCloseAnOpenSession) {
  auto worker = MakeWorker();
  auto run = RunChannel(*worker);
  ASSERT_TRUE(channel_.WaitForConnections(1));
  auto id = [](int n) { return "00000000-0000-4000-8000-0000000000" + std::to_string(10 + n); };
  for (int n = 1; n <= 16; ++n) channel_.Send(Frame("open_session", id(n), "echo up; exec cat", TerminalSessionMode::kExec));
  ASSERT_TRUE(WaitFor([&](const auto& messages) {
    for (int n = 1; n <= 16; ++n) {
      if (Output(messages, "stdout", id(n)) != "up\n") return false;
    }
    return true;
  }));
  channel_.Send(Frame("open_session", id(17), "true", TerminalSessionMode::kExec));
  channel_.Send(Frame("open_session", id(1), "true", TerminalSessionMode::kExec));  // full: refused
  channel_.Send(Frame("open_session", id(1), " ", TerminalSessionMode::kExec));     // no command: refused
  ASSERT_TRUE(WaitFor([&](const auto& messages) {
    auto closed = Closed(messages, id(17));
    return closed && closed->Reason == "too_many_sessions";
  }));
  // Session 1 still runs: it echoes its input.
  channel_.Send(R"({"type":"stdin","session_id":")" + id(1) + R"(","data_base64":"aGkK"})");
  ASSERT_TRUE(WaitFor([&](const auto& messages) { return Output(messages, "stdout", id(1)) == "up\nhi\n"; }))
      << Output(channel_.Messages(), "stdout", id(1));
  std::vector<std::string> refusals;
  for (const auto& frame : Parse(channel_.Messages())) {
    if (frame.Type == "session_closed") refusals.push_back(frame.SessionId.substr(34) + " " + *frame.Reason);
  }
  EXPECT_EQ(refusals, (std::vector<std::string>{"27 too_many_sessions", "11 too_many_sessions", "11 invalid_open"}));
  // With room again, a second open for an open id gets no answer.
  channel_.Send(Frame("close_session", id(2)));
  channel_.Send(Frame("open_session", id(1), "true", TerminalSessionMode::kExec));
  channel_.Send(Frame("ping", id(1)));
  ASSERT_TRUE(WaitFor([](const auto& messages) { return messages.back().find("\"pong\"") != std::string::npos; }));
  EXPECT_EQ(Parse(channel_.Messages()).size(), 16u + 1u + 3u + 1u);
}

TEST_F(TerminalChannelWorkerTest, ChannelCloseEndsEverySessionAndTheWorkerReconnects) {
  auto worker = MakeWorker();
  std::stop_source host_stop;
  worker->Start(host_stop.get_token());
  PassStartDelays();
  ASSERT_TRUE(channel_.WaitForConnections(1));

  channel_.Send(Frame("open_session", kExecId, "echo $$; exec sleep 60", TerminalSessionMode::kExec));
  channel_.Send(Frame("open_session", kShellId, "echo ready; exec sleep 60"));  // no mode: interactive
  ASSERT_TRUE(WaitFor([](const auto& messages) {
    return Output(messages, "stdout", kShellId).find("ready") != std::string::npos &&
           Output(messages, "stdout", kExecId).find('\n') != std::string::npos;
  })) << log_.Joined();
  const pid_t exec_pid = std::stoi(Output(channel_.Messages(), "stdout", kExecId));
  const pid_t host_pid = *units_.HostPid(kShellUnit);
  EXPECT_EQ(units_.SystemdRunArguments(kShellUnit).at(11), "80");  // default size
  EXPECT_EQ(units_.SystemdRunArguments(kShellUnit).at(13), "24");

  channel_.Close();
  // Every session ends, the unit stopped and its socket removed; then the
  // worker waits 5 seconds and connects again.
  ASSERT_TRUE(sleeper_->WaitForRequests(3));
  EXPECT_EQ(sleeper_->Requests().back(), 5s);
  EXPECT_EQ(units_.SystemctlCalls(), std::vector<std::string>{"stop " + std::string(kShellUnit)});
  EXPECT_FALSE(IsProcessAlive(exec_pid));
  Testing::PollUntil([&] { return !IsProcessAlive(host_pid); }, Testing::Scaled(3s), 10ms);
  EXPECT_FALSE(IsProcessAlive(host_pid));
  EXPECT_FALSE(fs::exists(units_.SocketDirectory() / "0f8fad5bd9cb469fa16570867728950e.sock"));
  sleeper_->Advance(5s);
  ASSERT_TRUE(channel_.WaitForConnections(2));
  channel_.Send(R"({"type":"ping"})");
  EXPECT_TRUE(WaitFor([](const auto& messages) { return messages.back().find("\"pong\"") != std::string::npos; }));
  worker->Stop();
  EXPECT_EQ(log_.Count("Terminal channel connected"), 2u);
  EXPECT_EQ(log_.Count("Terminal channel worker started"), 1u);
}

TEST_F(TerminalChannelWorkerTest, InteractiveSessionsRelayInputResizeAndTheirEnd) {
  auto worker = MakeWorker();
  auto run = RunChannel(*worker);
  ASSERT_TRUE(channel_.WaitForConnections(1));
  TerminalFrame open;
  open.Type = "open_session";
  open.SessionId = std::string(kShellId);
  open.Command = "echo ready; read line; echo \"got:$line\"; stty size; exit 4";
  open.Mode = TerminalSessionMode::kInteractive;
  open.Cols = 10;
  open.Rows = 300;
  channel_.Send(TerminalJsonContext::Serialize(open));
  ASSERT_TRUE(WaitFor([](const auto& m) { return Output(m, "stdout", kShellId).find("ready") != std::string::npos; }));
  channel_.Send(R"({"type":"resize","session_id":")" + std::string(kShellId) + R"(","cols":700})");
  channel_.Send(R"({"type":"stdin","session_id":")" + std::string(kShellId) + R"(","data_base64":"aGkK"})");
  ASSERT_TRUE(WaitFor([](const auto& m) { return Closed(m, kShellId).has_value(); })) << log_.Joined();
  const auto messages = channel_.Messages();
  const std::string output = Output(messages, "stdout", kShellId);
  EXPECT_NE(output.find("got:hi"), std::string::npos) << output;
  EXPECT_NE(output.find("24 500"), std::string::npos) << output;
  EXPECT_EQ(Closed(messages, kShellId)->ExitCode, 4);
  const auto arguments = units_.SystemdRunArguments(kShellUnit);
  EXPECT_EQ(arguments.at(11), "20");
  EXPECT_EQ(arguments.at(13), "200");
  // The session's own end stopped its unit.
  Testing::PollUntil([&] { return !units_.SystemctlCalls().empty(); }, Testing::Scaled(3s), 10ms);
  EXPECT_EQ(units_.SystemctlCalls(), std::vector<std::string>{"stop " + std::string(kShellUnit)});

  // A host killed from outside: "agent_disconnected", the unit stopped.
  channel_.ClearMessages();
  channel_.Send(Frame("open_session", kShellId, "echo again; exec sleep 60"));
  ASSERT_TRUE(WaitFor([](const auto& m) { return Output(m, "stdout", kShellId).find("again") != std::string::npos; }));
  ::kill(*units_.HostPid(kShellUnit), SIGKILL);
  ASSERT_TRUE(WaitFor([](const auto& m) { return Closed(m, kShellId).has_value(); }));
  EXPECT_EQ(Closed(channel_.Messages(), kShellId)->Reason, "agent_disconnected");
  EXPECT_EQ(Closed(channel_.Messages(), kShellId)->ExitCode, std::nullopt);
  Testing::PollUntil([&] { return units_.SystemctlCalls().size() >= 2; }, Testing::Scaled(3s), 10ms);
  EXPECT_EQ(units_.SystemctlCalls().size(), 2u);
}

TEST_F(TerminalChannelWorkerTest, TheAgentsStopLeavesInteractiveSessionsRunning) {
  auto worker = MakeWorker();
  auto run = RunChannel(*worker);
  ASSERT_TRUE(channel_.WaitForConnections(1));
  channel_.Send(Frame("open_session", kShellId, "echo ready; exec sleep 60"));
  ASSERT_TRUE(WaitFor([](const auto& m) { return Output(m, "stdout", kShellId).find("ready") != std::string::npos; }));
  run->stop.request_stop();
  run->thread.join();
  ASSERT_TRUE(run->failure);
  EXPECT_THROW(std::rethrow_exception(run->failure), Shared::Diagnostics::CanceledError);
  EXPECT_TRUE(units_.SystemctlCalls().empty());
  EXPECT_TRUE(IsProcessAlive(*units_.HostPid(kShellUnit)));
}

TEST_F(TerminalChannelWorkerTest, AServerOfAForeignCaIsRefused) {
  Testing::TestServer foreign;
  Testing::TestTerminalChannel foreign_channel(foreign);
  // The agent trusts its own server's CA, but is pointed at another server.
  Testing::WriteFile(identity_->config_path, std::regex_replace(Testing::ReadFile(identity_->config_path),
                                                                std::regex("ServerUrl [^\n]*"),
                                                                "ServerUrl " + foreign.BaseUrl()));
  auto worker = MakeWorker();
  auto run = RunChannel(*worker);
  run->thread.join();
  ASSERT_TRUE(run->failure);
  try {
    std::rethrow_exception(run->failure);
  } catch (const Shared::Diagnostics::TlsError& error) {
    EXPECT_NE(std::string(error.what()).find("The remote certificate was rejected"), std::string::npos) << error.what();
  }
  EXPECT_EQ(foreign_channel.ConnectionCount(), 0);

  // Through the worker: one error line, then the pause before the next try.
  std::stop_source host_stop;
  worker->Start(host_stop.get_token());
  PassStartDelays();
  ASSERT_TRUE(sleeper_->WaitForRequests(3));
  EXPECT_EQ(sleeper_->Requests().back(), 5s);
  worker->Stop();
  EXPECT_EQ(log_.Count("ERROR: Terminal channel cycle failed; reconnecting (TlsError: The remote certificate was "
                       "rejected"),
            1u)
      << log_.Joined();
}

TEST_F(TerminalChannelWorkerTest, AConfigurationThatDoesNotValidateEndsTheChannelWithOneWarning) {
  auto worker = MakeWorker();
  Testing::WriteFile(identity_->config_path, "ServerUrl http://plain\n");
  auto run = RunChannel(*worker);
  run->thread.join();
  EXPECT_FALSE(run->failure);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"WARN: Terminal channel: agent config not ready"});
  EXPECT_EQ(channel_.ConnectionCount(), 0);
}

TEST(TerminalChannelWorkerUriTest, BuildsTheWebSocketUrlFromTheServerUrl) {
  struct Case {
    std::string server_url;
    std::string expected;
  } cases[] = {
      {"https://varnel.example//", "wss://varnel.example/v1/api/clients/me/terminal/channel"},
      {"HTTPS://127.0.0.1:8443", "wss://127.0.0.1:8443/v1/api/clients/me/terminal/channel"},
      {"Http://[::1]:80/", "ws://[::1]:80/v1/api/clients/me/terminal/channel"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TerminalChannelWorker::BuildWsUri(c.server_url, "/v1/api/clients/me/terminal/channel"), c.expected);
  }
  EXPECT_THROW(TerminalChannelWorker::BuildWsUri("not a url", "/x"), Shared::Diagnostics::InvalidStateError);
}

}  // namespace
}  // namespace Varnel::Agent::Terminal
