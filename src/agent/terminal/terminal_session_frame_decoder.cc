/*
 * Cuts whole frames out of bytes that arrive in pieces. Append first drops the bytes already
 * taken, either all of them when the buffer is fully consumed or the taken prefix once it is more
 * than half the buffer, and then adds the new bytes. Next reads the header at start_, waits until
 * the header and the announced payload are both held, copies the payload out and moves start_ past
 * the frame, so a partial frame stays in place until a later Append completes it.
 */
#include "agent/terminal/terminal_session_frame_decoder.h"

#include <algorithm>

namespace Varnel::Agent::Terminal {

void TerminalSessionFrameDecoder::Append(std::span<const std::uint8_t> bytes) {
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<TerminalSessionFrame> TerminalSessionFrameDecoder::Next() {
  using Protocol = TerminalSessionSocketProtocol;
  if (Held() < Protocol::kHeaderBytes) return std::nullopt;
  Protocol::Header header{};
  std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(start_), header.size(), header.begin());
  // The announced length is checked here, before it is compared with the held bytes, so an
  // oversized header fails without waiting for its payload.
  const std::size_t length = Protocol::DecodePayloadLength(header);
  if (Held() < Protocol::kHeaderBytes + length) return std::nullopt;
  const auto payload_begin = buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + Protocol::kHeaderBytes);
  TerminalSessionFrame frame;
  // The first header byte is the frame type.
  frame.type = header[0];
  frame.payload.assign(payload_begin, payload_begin + static_cast<std::ptrdiff_t>(length));
  start_ += Protocol::kHeaderBytes + length;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return frame;
}

}  // namespace Varnel::Agent::Terminal
