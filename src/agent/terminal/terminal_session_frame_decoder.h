// Cuts frames of the local terminal socket protocol out of bytes that
// arrive in pieces, for a reader on a non-blocking socket.
//
// Holds at most the bytes appended and not yet taken; a caller that appends
// only while Next() has no frame ready keeps that to one frame (header plus
// at most 1 MiB) and one read. Owned by one reader; not thread-safe.
#ifndef VARNEL_AGENT_TERMINAL_TERMINAL_SESSION_FRAME_DECODER_H_
#define VARNEL_AGENT_TERMINAL_TERMINAL_SESSION_FRAME_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "agent/terminal/terminal_session_socket_protocol.h"

namespace Varnel::Agent::Terminal {

class TerminalSessionFrameDecoder {
 public:
  void Append(std::span<const std::uint8_t> bytes);

  // The next complete frame, or nullopt while more bytes are needed. A
  // header announcing more than the limit is the FormatError "Invalid
  // terminal session frame length." (the decoder is unusable afterwards).
  std::optional<TerminalSessionFrame> Next();

  // True when bytes of an unfinished frame are held (a stream that ends now
  // was cut in the middle of a frame).
  bool HasPartialFrame() const { return Held() > 0; }

 private:
  std::size_t Held() const { return buffer_.size() - start_; }

  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // first byte not yet taken
};

}  // namespace Varnel::Agent::Terminal

#endif  // VARNEL_AGENT_TERMINAL_TERMINAL_SESSION_FRAME_DECODER_H_
