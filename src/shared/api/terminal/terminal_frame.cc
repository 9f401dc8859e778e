/*
 * Builds the frames the agent sends and decodes the Base64 payload of a received frame. Each
 * factory starts from a default frame, so every member it does not set stays empty and only
 * SessionId is replaced by the caller's id.
 */
#include "shared/api/terminal/terminal_frame.h"

#include "shared/diagnostics/errors.h"
#include "shared/keys/base64.h"

namespace Varnel::Shared::Api::Terminal {
namespace {

// Shared by Stdout and Stderr, which differ only in the type word; an empty span gives an empty
// DataBase64 string rather than an absent one, so the frame carries data_base64 as "".
TerminalFrame WithData(std::string_view type, std::string_view session_id, std::span<const std::uint8_t> bytes) {
  TerminalFrame frame;
  frame.Type = std::string(type);
  frame.SessionId = std::string(session_id);
  frame.DataBase64 = Keys::Base64::Encode(bytes);
  return frame;
}

}  // namespace

TerminalFrame TerminalFrame::Stdout(std::string_view session_id, std::span<const std::uint8_t> bytes) {
  return WithData("stdout", session_id, bytes);
}

TerminalFrame TerminalFrame::Stderr(std::string_view session_id, std::span<const std::uint8_t> bytes) {
  return WithData("stderr", session_id, bytes);
}

// Reason is always set, so an empty reason is written as "" rather than null, while exit_code may
// stay absent.
TerminalFrame TerminalFrame::SessionClosed(std::string_view session_id, std::optional<std::int32_t> exit_code,
                                           std::string_view reason) {
  TerminalFrame frame;
  frame.Type = "session_closed";
  frame.SessionId = std::string(session_id);
  frame.ExitCode = exit_code;
  frame.Reason = std::string(reason);
  return frame;
}

TerminalFrame TerminalFrame::Pong(std::string_view session_id) {
  TerminalFrame frame;
  frame.Type = "pong";
  frame.SessionId = std::string(session_id);
  return frame;
}

std::optional<std::vector<std::uint8_t>> TerminalFrame::DecodeData() const {
  // Absent text and empty text both yield nullopt rather than an empty vector.
  if (!DataBase64 || DataBase64->empty()) return std::nullopt;
  auto decoded = Keys::Base64::Decode(*DataBase64);
  // Invalid Base64 throws instead of returning nullopt, which keeps nullopt meaning only that
  // there is no data.
  if (!decoded) throw Diagnostics::FormatError("data_base64 is not valid Base64.");
  return std::vector<std::uint8_t>(decoded->data(), decoded->data() + decoded->size());
}

}  // namespace Varnel::Shared::Api::Terminal
