#include "agent/terminal/terminal_session_socket_protocol.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Terminal {
namespace {

using Shared::Diagnostics::ArgumentError;
using Shared::Diagnostics::FormatError;
using Shared::Diagnostics::IoError;

constexpr int kMinResize = 1;
constexpr int kMaxResize = 500;

void PutU16(std::uint8_t* out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value & 0xFF);
}

std::uint16_t GetU16(const std::uint8_t* in) { return static_cast<std::uint16_t>((in[0] << 8) | in[1]); }

// Sends every byte of the iovecs; sockets without SIGPIPE, other descriptors
// through writev.
void WriteAll(int fd, iovec* parts, int count) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t written = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (written < 0 && errno == ENOTSOCK) written = ::writev(fd, parts, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw IoError(std::string("Writing to the terminal session socket failed: ") + std::strerror(errno) + ".");
    }
    auto left = static_cast<std::size_t>(written);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<std::uint8_t*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
}

}  // namespace

TerminalSessionSocketProtocol::Header TerminalSessionSocketProtocol::EncodeHeader(std::uint8_t type,
                                                                                  std::size_t payload_size) {
  if (payload_size > kMaxPayloadBytes) throw ArgumentError("Frame payload is too large.");
  const auto length = static_cast<std::uint32_t>(payload_size);
  return Header{type, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>((length >> 16) & 0xFF),
                static_cast<std::uint8_t>((length >> 8) & 0xFF), static_cast<std::uint8_t>(length & 0xFF)};
}

std::size_t TerminalSessionSocketProtocol::DecodePayloadLength(const Header& header) {
  const std::uint32_t length = (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
                               (std::uint32_t{header[3]} << 8) | std::uint32_t{header[4]};
  if (length > kMaxPayloadBytes) throw FormatError("Invalid terminal session frame length.");
  return length;
}

std::array<std::uint8_t, 4> TerminalSessionSocketProtocol::EncodeResize(int cols, int rows) {
  std::array<std::uint8_t, 4> payload{};
  PutU16(payload.data(), static_cast<std::uint16_t>(std::clamp(cols, kMinResize, kMaxResize)));
  PutU16(payload.data() + 2, static_cast<std::uint16_t>(std::clamp(rows, kMinResize, kMaxResize)));
  return payload;
}

std::vector<std::uint8_t> TerminalSessionSocketProtocol::EncodeExited(std::optional<std::int32_t> exit_code) {
  if (!exit_code) return {};
  const auto bits = static_cast<std::uint32_t>(*exit_code);
  return {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>((bits >> 16) & 0xFF),
          static_cast<std::uint8_t>((bits >> 8) & 0xFF), static_cast<std::uint8_t>(bits & 0xFF)};
}

void TerminalSessionSocketProtocol::WriteFrame(int fd, std::uint8_t type, std::span<const std::uint8_t> payload) {
  Header header = EncodeHeader(type, payload.size());
  iovec parts[2] = {{header.data(), header.size()},
                    {const_cast<std::uint8_t*>(payload.data()), payload.size()}};  // NOLINT: iovec is not const
  WriteAll(fd, parts, payload.empty() ? 1 : 2);
}

void TerminalSessionSocketProtocol::WriteFrame(int fd, TerminalSessionFrameType type,
                                               std::span<const std::uint8_t> payload) {
  WriteFrame(fd, static_cast<std::uint8_t>(type), payload);
}

void TerminalSessionSocketProtocol::WriteResize(int fd, int cols, int rows) {
  WriteFrame(fd, TerminalSessionFrameType::kResize, EncodeResize(cols, rows));
}

void TerminalSessionSocketProtocol::WriteExited(int fd, std::optional<std::int32_t> exit_code) {
  WriteFrame(fd, TerminalSessionFrameType::kExited, EncodeExited(exit_code));
}

bool TerminalSessionSocketProtocol::ReadExact(int fd, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<TerminalSessionFrame> TerminalSessionSocketProtocol::TryReadFrame(int fd) {
  Header header{};
  if (!ReadExact(fd, header)) return std::nullopt;
  TerminalSessionFrame frame;
  frame.type = header[0];
  frame.payload.resize(DecodePayloadLength(header));
  if (!ReadExact(fd, frame.payload)) return std::nullopt;
  return frame;
}

TerminalSessionSize TerminalSessionSocketProtocol::ParseResize(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4) throw FormatError("Resize frame is incomplete.");
  return TerminalSessionSize{GetU16(payload.data()), GetU16(payload.data() + 2)};
}

std::optional<std::int32_t> TerminalSessionSocketProtocol::ParseExited(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return std::nullopt;
  if (payload.size() < 4) throw FormatError("Exited frame is incomplete.");
  const std::uint32_t bits = (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) |
                             (std::uint32_t{payload[2]} << 8) | std::uint32_t{payload[3]};
  return static_cast<std::int32_t>(bits);
}

}  // namespace Varnel::Agent::Terminal
