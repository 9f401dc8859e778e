// The local terminal socket protocol: the bytes a `terminal-session` host
// (or anything else that reaches the socket) sends. The same stream goes
// through the blocking reader and, cut into pieces, through the
// non-blocking decoder; both must give the same frames. Every frame's
// payload is read as a resize and as an exited payload.
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "agent/terminal/terminal_session_frame_decoder.h"
#include "agent/terminal/terminal_session_socket_protocol.h"
#include "fuzz/fuzz_support.h"

using namespace Varnel;
using Agent::Terminal::TerminalSessionFrame;
using Agent::Terminal::TerminalSessionFrameDecoder;
using Agent::Terminal::TerminalSessionSocketProtocol;

namespace {

bool Same(const TerminalSessionFrame& a, const TerminalSessionFrame& b) {
  return a.type == b.type && a.payload == b.payload;
}

void ReadPayloads(const TerminalSessionFrame& frame) {
  Fuzz::RefusalsAllowed([&] { TerminalSessionSocketProtocol::ParseResize(frame.payload); });
  Fuzz::RefusalsAllowed([&] {
    auto code = TerminalSessionSocketProtocol::ParseExited(frame.payload);
    if (code && TerminalSessionSocketProtocol::ParseExited(TerminalSessionSocketProtocol::EncodeExited(code)) != code) {
      __builtin_trap();
    }
  });
}

// The frames of the blocking reader over a file holding `stream`; a length
// refusal ends the list.
std::vector<TerminalSessionFrame> ReadBlocking(std::string_view stream) {
  const auto path = Fuzz::FreshScratchDirectory() / "stream";
  Fuzz::WriteFile(path, stream);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) __builtin_trap();
  std::vector<TerminalSessionFrame> frames;
  Fuzz::RefusalsAllowed([&] {
    while (auto frame = TerminalSessionSocketProtocol::TryReadFrame(fd)) frames.push_back(std::move(*frame));
  });
  ::close(fd);
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the piece size for the decoder; the rest is the stream.
  const std::size_t piece = data[0] == 0 ? 1 : data[0];
  const std::span<const std::uint8_t> stream = Fuzz::AsBytes(data + 1, size - 1);

  const std::vector<TerminalSessionFrame> blocking = ReadBlocking(Fuzz::AsText(data + 1, size - 1));

  TerminalSessionFrameDecoder decoder;
  std::vector<TerminalSessionFrame> decoded;
  Fuzz::RefusalsAllowed([&] {
    for (std::size_t offset = 0; offset < stream.size(); offset += piece) {
      decoder.Append(stream.subspan(offset, std::min(piece, stream.size() - offset)));
      while (auto frame = decoder.Next()) decoded.push_back(std::move(*frame));
    }
  });
  if (decoded.size() != blocking.size()) __builtin_trap();
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (!Same(decoded[i], blocking[i])) __builtin_trap();
    ReadPayloads(decoded[i]);
  }
  return 0;
}
