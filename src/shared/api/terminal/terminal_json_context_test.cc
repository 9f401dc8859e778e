/*
 * Checks the terminal JSON form in both directions. A table of frames pins the exact text
 * Serialize writes, and because each text is also deserialized and compared with its frame, the
 * table checks the round trip as well. Further tests read server-style frames with unknown members
 * and loose casing, list malformed inputs that must each raise JsonError, and check Base64
 * decoding of data.
 */
#include "shared/api/terminal/terminal_json_context.h"

#include <gtest/gtest.h>

#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Api::Terminal {
namespace {

// A lower-case canonical id, so the written text contains it unchanged and an upper-case copy
// reads back equal to it.
constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(TerminalJsonContextTest, WritesAllNineMembersInOrder) {
  // Bytes such as 0x00 and 0xFF that are not text, so they survive only through Base64; their
  // encoding is the "AP+AaGk=" in the Stdout row.
  const std::vector<std::uint8_t> any_bytes = {0x00, 0xFF, 0x80, 'h', 'i'};
  // Each row covers one factory or shape: an empty Stderr gives data_base64 "", a SessionClosed
  // without a code leaves exit_code null, and the hand-built open_session row exercises escaped
  // quotes and newlines and a negative rows value.
  struct Case {
    TerminalFrame frame;
    std::string json;
  } cases[] = {
      {TerminalFrame::Pong(kId),
       R"({"type":"pong","session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","command":null,"mode":null,)"
       R"("cols":null,"rows":null,"data_base64":null,"exit_code":null,"reason":null})"},
      {TerminalFrame::Stdout(kId, any_bytes),
       R"({"type":"stdout","session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","command":null,"mode":null,)"
       R"("cols":null,"rows":null,"data_base64":"AP+AaGk=","exit_code":null,"reason":null})"},
      {TerminalFrame::Stderr(kId, {}),
       R"({"type":"stderr","session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","command":null,"mode":null,)"
       R"("cols":null,"rows":null,"data_base64":"","exit_code":null,"reason":null})"},
      {TerminalFrame::SessionClosed(kId, 7, "exited"),
       R"({"type":"session_closed","session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","command":null,)"
       R"("mode":null,"cols":null,"rows":null,"data_base64":null,"exit_code":7,"reason":"exited"})"},
      {TerminalFrame::SessionClosed(TerminalFrame::kEmptySessionId, std::nullopt, "invalid_open"),
       R"({"type":"session_closed","session_id":"00000000-0000-0000-0000-000000000000","command":null,)"
       R"("mode":null,"cols":null,"rows":null,"data_base64":null,"exit_code":null,"reason":"invalid_open"})"},
      {TerminalFrame{"open_session", std::string(kId), "echo \"hi\"\n", TerminalSessionMode::kExec, 80, -1,
                     std::nullopt, std::nullopt, std::nullopt},
       R"({"type":"open_session","session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","command":"echo \"hi\"\n",)"
       R"("mode":"exec","cols":80,"rows":-1,"data_base64":null,"exit_code":null,"reason":null})"},
      // Text beyond printable ASCII goes through the JSON library: UTF-8 as
      // it is, control characters escaped, invalid bytes replaced.
      {TerminalFrame::SessionClosed(kId, std::nullopt, "caf\xc3\xa9\t\x01"),
       R"({"type":"session_closed","session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","command":null,)"
       R"("mode":null,"cols":null,"rows":null,"data_base64":null,"exit_code":null,"reason":"caf)" "\xc3\xa9" R"(\t\u0001"})"},
  };
  // Serialize must match byte for byte, including the member order and the null members.
  for (const auto& c : cases) {
    EXPECT_EQ(TerminalJsonContext::Serialize(c.frame), c.json);
    // What is written reads back as the same frame.
    EXPECT_EQ(TerminalJsonContext::Deserialize(c.json), c.frame) << c.json;
  }
  // Decoding the written Base64 gives back the original bytes.
  EXPECT_EQ(TerminalFrame::Stdout(kId, any_bytes).DecodeData(), any_bytes);
  TerminalFrame bad_mode = TerminalFrame::Pong(kId);
  // 3 is neither enumerator, so Serialize reaches Write's fallback throw.
  bad_mode.Mode = static_cast<TerminalSessionMode>(3);
  EXPECT_THROW(TerminalJsonContext::Serialize(bad_mode), Diagnostics::ArgumentError);
  // A lone 0xFF byte cannot appear in JSON text, so it is written as the three UTF-8 bytes of the
  // replacement character.
  EXPECT_NE(TerminalJsonContext::Serialize(TerminalFrame::SessionClosed(kId, std::nullopt, "\xff")).find("\"reason\":\"\xef\xbf\xbd\""),
            std::string::npos);
}

TEST(TerminalJsonContextTest, ReadsServerFrames) {
  // Members come in any order, with an unknown nested member, a padded mode, an upper-case id and
  // an explicit null rows; each must be accepted and normalised.
  auto frame = TerminalJsonContext::Deserialize(
      R"({"cols": 120, "extra": {"x": [1]}, "mode": "  exec ", "type": "open_session",)"
      R"( "session_id": "0F8FAD5B-D9CB-469F-A165-70867728950E", "command": "ls", "rows": null})");
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->Type, "open_session");
  EXPECT_EQ(frame->SessionId, kId);
  EXPECT_EQ(frame->Mode, TerminalSessionMode::kExec);
  EXPECT_EQ(frame->Cols, 120);
  EXPECT_EQ(frame->Rows, std::nullopt);
  EXPECT_EQ(frame->Command, "ls");

  // Without a session_id the frame keeps kEmptySessionId instead of failing.
  auto ping = TerminalJsonContext::Deserialize(R"({"type":"ping"})");
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->SessionId, TerminalFrame::kEmptySessionId);
  EXPECT_EQ(TerminalJsonContext::Deserialize("null"), std::nullopt);
  // An empty data_base64 string decodes to nullopt, the same as when there is no data.
  EXPECT_EQ(TerminalJsonContext::Deserialize(R"({"type":"stdin","data_base64":""})")->DecodeData(), std::nullopt);
}

TEST(TerminalJsonContextTest, RefusesMalformedFrames) {
  // Rows with an empty message only require some JsonError, because their text comes from the
  // library; the other rows fix the exact message.
  struct Case {
    std::string json;
    std::string message;  // empty: any JsonError
  } cases[] = {
      {"not json", ""},
      {R"({"type":"ping"} trailing)", ""},
      {R"({"type":"ping",})", ""},
      {R"({"type":"ping" /* comment */})", ""},
      {"[1,2]", ""},
      {"42", ""},
      {R"({"session_id":null})", "session_id must be a GUID."},
      {R"({"session_id":"0f8fad5bd9cb469fa16570867728950e"})", "session_id must be a GUID."},
      {R"({"session_id":"{0f8fad5b-d9cb-469f-a165-70867728950e}"})", "session_id must be a GUID."},
      {R"({"session_id":"0f8fad5b-d9cb-469f-a165-70867728950g"})", "session_id must be a GUID."},
      {R"({"session_id":7})", "session_id must be a GUID."},
      {R"({"cols":"80"})", "cols must be a 32-bit integer."},
      {R"({"rows":80.5})", "rows must be a 32-bit integer."},
      {R"({"exit_code":2147483648})", "exit_code must be a 32-bit integer."},
      {R"({"cols":-2147483649})", "cols must be a 32-bit integer."},
      {R"({"mode":"Exec"})", "mode must be interactive or exec."},
      {R"({"mode":""})", "mode must be interactive or exec."},
      {R"({"mode":"   "})", "mode must be interactive or exec."},
      {R"({"mode":1})", "mode must be interactive or exec."},
      {R"({"type":5})", "type must be a string."},
      {R"({"data_base64":["QQ=="]})", "data_base64 must be a string."},
      {"{\"command\":\"\xFF\"}", ""},
  };
  // A row that parses reaches ADD_FAILURE, and an exception of any other type escapes the catch
  // and also fails the test.
  for (const auto& c : cases) {
    try {
      TerminalJsonContext::Deserialize(c.json);
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const Diagnostics::JsonError& error) {
      if (!c.message.empty()) {
        EXPECT_EQ(error.Message(), c.message) << c.json;
      }
    }
  }
  // Limits of the 32-bit members are accepted.
  auto limits = TerminalJsonContext::Deserialize(R"({"cols":2147483647,"rows":-2147483648})");
  // INT32_MAX and INT32_MIN themselves are inside the range that the rows above overstep by one.
  EXPECT_EQ(limits->Cols, 2147483647);
  EXPECT_EQ(limits->Rows, INT32_MIN);
}

TEST(TerminalFrameTest, DecodeDataRefusesTextThatIsNotBase64) {
  TerminalFrame frame = TerminalFrame::Pong(kId);
  // The cases are padding that is too short, a single character, padding followed by more data, a
  // character outside the alphabet and one padding character too many; each must throw FormatError
  // rather than return nullopt.
  for (const char* bad : {"QQ=", "Q", "QQ==QQ==", "Q*==", "QQ==="}) {
    frame.DataBase64 = bad;
    EXPECT_THROW(frame.DecodeData(), Diagnostics::FormatError) << bad;
  }
  // After those failures a valid text still decodes, because DecodeData keeps no state.
  frame.DataBase64 = "aGVsbG8=";
  EXPECT_EQ(frame.DecodeData(), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
}

}  // namespace
}  // namespace Varnel::Shared::Api::Terminal
