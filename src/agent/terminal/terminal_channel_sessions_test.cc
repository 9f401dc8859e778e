#include "agent/terminal/terminal_channel_sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "shared/api/terminal/terminal_json_context.h"
#include "testing/support/log_capture.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Terminal {
namespace {

using Shared::Api::Terminal::TerminalFrame;
using Shared::Api::Terminal::TerminalJsonContext;
using Shared::Api::Terminal::TerminalSessionMode;
using namespace std::chrono_literals;

std::string Id(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

std::string Open(const std::string& id, const std::string& command) {
  TerminalFrame frame;
  frame.Type = "open_session";
  frame.SessionId = id;
  frame.Command = command;
  frame.Mode = TerminalSessionMode::kExec;
  return TerminalJsonContext::Serialize(frame);
}

std::string Typed(std::string_view type, const std::string& id, std::optional<std::string> data = std::nullopt) {
  TerminalFrame frame;
  frame.Type = std::string(type);
  frame.SessionId = id;
  frame.DataBase64 = std::move(data);
  return TerminalJsonContext::Serialize(frame);
}

// The channel's side: the table over a queue that the test drains.
class TerminalChannelSessionsTest : public ::testing::Test {
 protected:
  // Everything sent so far (the queue drained).
  std::vector<TerminalFrame> Sent() {
    while (auto item = queue_.TryPop()) {
      sent_.push_back(*TerminalJsonContext::Deserialize(item->text));
      queue_.Done(*item);
    }
    return sent_;
  }
  // Waits until a frame of `type` for `id` has been sent.
  std::optional<TerminalFrame> WaitFor(std::string_view type, const std::string& id) {
    for (auto deadline = std::chrono::steady_clock::now() + Testing::Scaled(10s);
         std::chrono::steady_clock::now() < deadline;) {
      for (const auto& frame : Sent()) {
        if (frame.Type == type && frame.SessionId == id) return frame;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  std::string Output(const std::string& id) {
    std::string text;
    for (const auto& frame : Sent()) {
      if (frame.Type == "stdout" && frame.SessionId == id) {
        auto bytes = frame.DecodeData();
        if (bytes) text.append(bytes->begin(), bytes->end());
      }
    }
    return text;
  }
  bool WaitForOutput(const std::string& id, std::string_view text) {
    return Testing::PollUntil([&] { return Output(id).find(text) != std::string::npos; }, Testing::Scaled(10s));
  }

  Testing::LogCapture logs_;
  TerminalOutboundQueue queue_;
  TerminalChannelSessions sessions_{logs_.Logger(), queue_, {}};
  std::vector<TerminalFrame> sent_;
};

TEST_F(TerminalChannelSessionsTest, PingsAreAnsweredWithTheirSessionId) {
  sessions_.HandleMessage(R"({"type":"ping"})");
  sessions_.HandleMessage(Typed("ping", Id(7)));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(TerminalJsonContext::Serialize(sent[0]),
            R"({"type":"pong","session_id":"00000000-0000-0000-0000-000000000000","command":null,"mode":null,)"
            R"("cols":null,"rows":null,"data_base64":null,"exit_code":null,"reason":null})");
  EXPECT_EQ(sent[1].SessionId, Id(7));
  EXPECT_EQ(logs_.Lines(), std::vector<std::string>{});
}

TEST_F(TerminalChannelSessionsTest, ARefusalNamingAnOpenSessionLeavesItRunning) {
  // Session 1 echoes its input; 15 more fill the table.
  sessions_.HandleMessage(Open(Id(1), "exec cat"));
  for (int n = 2; n <= 16; ++n) sessions_.HandleMessage(Open(Id(n), "exec sleep 30"));
  ASSERT_EQ(sessions_.OpenCount(), 16u);

  sessions_.HandleMessage(Open(Id(17), "true"));   // the 17th
  sessions_.HandleMessage(Open(Id(1), "true"));    // full: refused, naming session 1
  sessions_.HandleMessage(Open(Id(1), "   "));     // no command: refused, naming session 1
  sessions_.HandleMessage(Open(TerminalFrame::kEmptySessionId.data(), "true"));
  std::vector<std::pair<std::string, std::string>> refusals;
  for (const auto& frame : Sent()) {
    if (frame.Type == "session_closed") refusals.emplace_back(frame.SessionId, frame.Reason.value_or(""));
  }
  EXPECT_EQ(refusals, (std::vector<std::pair<std::string, std::string>>{
                          {Id(17), "too_many_sessions"},
                          {Id(1), "too_many_sessions"},
                          {Id(1), "invalid_open"},
                          {std::string(TerminalFrame::kEmptySessionId), "invalid_open"}}));
  EXPECT_EQ(sessions_.OpenCount(), 16u);

  // Session 1 still runs and reads its input.
  sessions_.HandleMessage(Typed("stdin", Id(1), "c3RpbGwgaGVyZQo="));  // "still here\n"
  EXPECT_TRUE(WaitForOutput(Id(1), "still here\n")) << Output(Id(1));

  // A second open for an open id gets no answer at all.
  sessions_.HandleMessage(Typed("close_session", Id(2)));
  const std::size_t before = Sent().size();
  sessions_.HandleMessage(Open(Id(1), "true"));
  EXPECT_EQ(Sent().size(), before);
  EXPECT_EQ(logs_.Count("open_session for an open session ignored (sessionId=" + Id(1) + ")"), 1u) << logs_.Joined();
  sessions_.CloseAll();
  EXPECT_EQ(sessions_.OpenCount(), 0u);
}

TEST_F(TerminalChannelSessionsTest, BadInputIsLoggedOnceAndDroppedWhileSessionsGoOn) {
  sessions_.HandleMessage(Open(Id(1), "exec cat"));
  struct Case {
    std::string message;
    std::string logged;
  } cases[] = {
      {"not json", "message dropped (The terminal frame is not valid JSON"},
      {"null", "message dropped (null)"},
      {"[1,2]", "message dropped (A terminal frame must be a JSON object.)"},
      {R"({"type":"open_session","session_id":null})", "message dropped (session_id must be a GUID.)"},
      {R"({"type":"resize","session_id":")" + Id(1) + R"(","cols":"80"})", "message dropped (cols must be a 32-bit"},
      {R"({"type":"open_session","session_id":")" + Id(5) + R"(","command":"true","mode":"Exec"})",
       "message dropped (mode must be interactive or exec.)"},
      {R"({"type":"ping"} trailing)", "message dropped (The terminal frame is not valid JSON"},
      {R"({"type":"reboot\n\u00e9"})", "message of unknown type dropped (type=reboot?" "?)"},
      {R"({"session_id":")" + Id(1) + R"("})", "message of unknown type dropped (type=(none))"},
      {Typed("stdin", Id(9), "aGk="), "stdin for unknown session dropped (sessionId=" + Id(9) + ")"},
      {Typed("resize", Id(9)), "resize for unknown session dropped (sessionId=" + Id(9) + ")"},
      {Typed("close_session", Id(9)), "close_session for unknown session dropped (sessionId=" + Id(9) + ")"},
      {Typed("stdin", Id(1), "not*base64"), "data_base64 is not valid Base64 (sessionId=" + Id(1) + ")"},
  };
  for (const auto& c : cases) {
    logs_.Clear();
    sessions_.HandleMessage(c.message);
    ASSERT_EQ(logs_.Lines().size(), 1u) << c.message << "\n" << logs_.Joined();
    EXPECT_NE(logs_.Lines()[0].find(c.logged), std::string::npos) << logs_.Lines()[0];
  }
  sessions_.HandleOversizeMessage(4096);
  EXPECT_TRUE(logs_.Contains("message dropped (larger than 4096 bytes)"));
  EXPECT_TRUE(Sent().empty());

  // The channel goes on: the session echoes, a ping is answered.
  sessions_.HandleMessage(Typed("stdin", Id(1), "b2sK"));  // "ok\n"
  EXPECT_TRUE(WaitForOutput(Id(1), "ok\n"));
  sessions_.HandleMessage(R"({"type":"ping"})");
  EXPECT_TRUE(WaitFor("pong", std::string(TerminalFrame::kEmptySessionId)));
}

TEST_F(TerminalChannelSessionsTest, ASessionsOwnEndRemovesItAndCloseSessionKillsItQuietly) {
  sessions_.HandleMessage(Open(Id(1), "printf out; printf err >&2; exit 7"));
  auto closed = WaitFor("session_closed", Id(1));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->ExitCode, 7);
  EXPECT_EQ(closed->Reason, "exited");
  EXPECT_EQ(Output(Id(1)), "out");
  Testing::PollUntil([&] { return sessions_.OpenCount() == 0; }, Testing::Scaled(2500ms));
  EXPECT_EQ(sessions_.OpenCount(), 0u);

  sessions_.HandleMessage(Open(Id(2), "echo started; exec sleep 30"));
  ASSERT_TRUE(WaitForOutput(Id(2), "started"));
  sessions_.HandleMessage(Typed("close_session", Id(2)));
  EXPECT_EQ(sessions_.OpenCount(), 0u);
  std::this_thread::sleep_for(50ms);
  for (const auto& frame : Sent()) EXPECT_FALSE(frame.Type == "session_closed" && frame.SessionId == Id(2));
}

TEST(TerminalChannelSessionsLifetimeTest, CloseAllWaitsForASessionThreadThatIsRemovingItself) {
  // A session's own thread reports its exit and takes the session out of the
  // table; the channel ends at that very moment. Its table and queue go once
  // CloseAll has returned, so CloseAll must not return while that thread
  // still runs on them.
  std::promise<void> removing;
  std::promise<void> close_all_returned;
  std::shared_future<void> returned = close_all_returned.get_future().share();
  std::promise<bool> returned_while_removing;
  std::atomic<bool> removed_once{false};
  TerminalSessionOptions options;
  options.after_removal = [&] {
    if (removed_once.exchange(true)) return;
    removing.set_value();
    returned_while_removing.set_value(returned.wait_for(Testing::Scaled(300ms)) == std::future_status::ready);
  };
  Testing::LogCapture logs;
  auto queue = std::make_unique<TerminalOutboundQueue>();
  auto sessions = std::make_unique<TerminalChannelSessions>(logs.Logger(), *queue, options);
  sessions->HandleMessage(Open(Id(1), "exit 3"));
  ASSERT_EQ(removing.get_future().wait_for(Testing::Scaled(10s)), std::future_status::ready);

  sessions->CloseAll();
  close_all_returned.set_value();
  std::future<bool> seen = returned_while_removing.get_future();
  ASSERT_EQ(seen.wait_for(Testing::Scaled(10s)), std::future_status::ready);
  if (seen.get()) {
    ADD_FAILURE() << "CloseAll returned while a session thread still ran on the channel";
    // The thread runs on into the table and the queue: keep them.
    sessions.release();
    queue.release();
    return;
  }
  sessions.reset();
  queue.reset();
}

TEST(TerminalChannelSessionsTruncateTest, NonAsciiAndControlCharactersBecomeQuestionMarksAndTextIsCut) {
  EXPECT_EQ(TerminalChannelSessions::TruncateAscii("", 160), "");
  EXPECT_EQ(TerminalChannelSessions::TruncateAscii("caf\xc3\xa9 \xe2\x82\xac!\nnext", 160), "caf? ?!?next");
  EXPECT_EQ(TerminalChannelSessions::TruncateAscii(std::string(200, 'a'), 160), std::string(160, 'a'));
}

}  // namespace
}  // namespace Varnel::Agent::Terminal
