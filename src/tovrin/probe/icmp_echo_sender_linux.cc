/*
 * Sends ICMP echo requests over raw sockets and matches the answers to them. Each Send resolves
 * the target, builds an 8-byte echo header plus the fixed payload, and sends it on a socket for
 * that address family. The socket is opened on first use and kept for later calls. The sender then
 * reads every packet the socket receives until the deadline. It accepts only an echo reply from
 * the target that carries this sender's identifier and current sequence, or an unreachable or
 * time-exceeded message that quotes that same request. The sequence rises with each Send, so late
 * answers to earlier requests are ignored.
 */
#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <utility>

#include "shared/diagnostics/errors.h"
#include "tovrin/probe/host_resolver.h"
#include "tovrin/probe/icmp_echo_sender.h"

namespace Varnel::Tovrin::Probe {
namespace {

using Shared::Diagnostics::IoError;
using Shared::Diagnostics::SocketError;
using Clock = std::chrono::steady_clock;

// Linux's per-socket filter of ICMP types on raw IPv4 sockets (SOL_RAW).
constexpr int kIcmpFilterOption = 1;
// In this mask bit n blocks ICMP type n; the struct must stay a single 32-bit mask to match the
// socket option.
struct IcmpTypeFilter {
  std::uint32_t blocked_types;
};

// The echo header holds type, code, checksum, identifier and sequence, 8 bytes in all.
constexpr std::size_t kHeaderSize = 8;
// The payload every request carries: 32 bytes of the alphabet.
constexpr std::string_view kPayload = "abcdefghijklmnopqrstuvwabcdefghi";

// The Internet checksum sums big-endian 16-bit words, pads an odd last byte as the high byte,
// folds the carries back in and complements the result. For example, the words 0x0800 and 0x0001
// sum to 0x0801, which gives 0xF7FE.
std::uint16_t Checksum(const std::uint8_t* data, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (length % 2 != 0) sum += static_cast<std::uint32_t>(data[length - 1] << 8);
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// Reads a big-endian 16-bit field.
std::uint16_t ReadU16(const std::uint8_t* data) { return static_cast<std::uint16_t>(data[0] << 8 | data[1]); }

// Owns one file descriptor, where -1 means none. It cannot be copied, and reset closes any
// descriptor it held before.
class Descriptor {
 public:
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

class RawIcmpEchoSender final : public IIcmpEchoSender {
 public:
  RawIcmpEchoSender() {
    std::random_device random;
    // A random 16-bit identifier per sender keeps this sender's answers apart from those to other
    // senders' requests.
    identifier_ = static_cast<std::uint16_t>(random() & 0xFFFF);
  }

  IcmpEchoReply Send(std::string_view target, std::chrono::milliseconds timeout, std::stop_token stop) override {
    // The deadline is set before the name lookup, so the lookup and the wait for an answer share
    // one `timeout`.
    const Clock::time_point deadline = Clock::now() + timeout;
    const std::vector<ResolvedAddress> addresses = ResolveHost(target, AF_UNSPEC, timeout, stop);
    // ResolveHost throws rather than return an empty list, so front() always has an address to
    // give.
    const ResolvedAddress& address = addresses.front();
    const int fd = SocketFor(address.family);
    // The first request gets sequence 1, and the 16-bit counter wraps from 65535 to 0.
    const std::uint16_t sequence = ++sequence_;

    std::array<std::uint8_t, kHeaderSize + kPayload.size()> packet{};
    packet[0] = address.family == AF_INET ? ICMP_ECHO : ICMP6_ECHO_REQUEST;
    packet[4] = static_cast<std::uint8_t>(identifier_ >> 8);
    packet[5] = static_cast<std::uint8_t>(identifier_ & 0xFF);
    packet[6] = static_cast<std::uint8_t>(sequence >> 8);
    packet[7] = static_cast<std::uint8_t>(sequence & 0xFF);
    std::memcpy(packet.data() + kHeaderSize, kPayload.data(), kPayload.size());
    // Only the IPv4 checksum is computed here, over the packet with its checksum field still zero.
    // The IPv6 field stays zero, since the kernel fills in the checksum for raw ICMPv6 sockets.
    if (address.family == AF_INET) {
      const std::uint16_t sum = Checksum(packet.data(), packet.size());
      packet[2] = static_cast<std::uint8_t>(sum >> 8);
      packet[3] = static_cast<std::uint8_t>(sum & 0xFF);
    }

    // The clock starts just before sendto, so the name lookup and opening the socket are not
    // counted in the round trip.
    const Clock::time_point sent_at = Clock::now();
    if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&address.address),
                 address.length) < 0) {
      const int error = errno;
      throw SocketError(SocketError::KindFromErrno(error), "The echo request to " + address.text + " could not be sent.");
    }
    // Each wake reads one packet, and unrelated packets loop back to wait again. All waits share
    // the same deadline, so a stream of foreign packets cannot extend it.
    while (WaitForSocket(fd, POLLIN, deadline, stop)) {
      std::array<std::uint8_t, 2048> buffer{};
      sockaddr_storage from{};
      socklen_t from_length = sizeof from;
      // MSG_DONTWAIT keeps a read from blocking past the deadline when the packet that made the
      // socket readable is already gone.
      const ssize_t received = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr*>(&from), &from_length);
      if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        const int error = errno;
        throw SocketError(SocketError::KindFromErrno(error), "The echo answer from " + address.text + " could not be read.");
      }
      // Raw IPv4 sockets deliver the IP header before the ICMP message, while raw ICMPv6 sockets
      // deliver the ICMPv6 message alone, hence two parsers.
      const std::optional<IcmpEchoStatus> status =
          address.family == AF_INET
              ? MatchIpv4(buffer.data(), static_cast<std::size_t>(received), from, address, sequence)
              : MatchIpv6(buffer.data(), static_cast<std::size_t>(received), from, address, sequence);
      if (!status) continue;
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent_at);
      // Only a success carries a time, cut to whole milliseconds, so an answer in 0.8 ms reports
      // 0.
      return {*status, *status == IcmpEchoStatus::kSuccess ? elapsed.count() : 0};
    }
    return {IcmpEchoStatus::kTimedOut, 0};
  }

 private:
  // Opens the socket for one family on first use and keeps it in v4_ or v6_ for later Sends. The
  // descriptor takes ownership before the filter is set.
  int SocketFor(int family) {
    Descriptor& descriptor = family == AF_INET ? v4_ : v6_;
    if (descriptor.get() >= 0) return descriptor.get();
    const int fd = family == AF_INET ? ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)
                                     : ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    if (fd < 0) {
      throw IoError(std::string("An ICMP socket could not be opened (") + std::strerror(errno) + ").");
    }
    descriptor.reset(fd);
    if (family == AF_INET) {
      // Only echo replies, unreachable and time-exceeded answers reach us.
      IcmpTypeFilter filter{~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_TIME_EXCEEDED))};
      ::setsockopt(fd, SOL_RAW, kIcmpFilterOption, &filter, sizeof filter);
    } else {
      icmp6_filter filter{};
      ICMP6_FILTER_SETBLOCKALL(&filter);
      ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
      ICMP6_FILTER_SETPASS(ICMP6_DST_UNREACH, &filter);
      ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &filter);
      ::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    }
    return fd;
  }

  // Checks a quoted or received echo header: type at byte 0, identifier at bytes 4 and 5, sequence
  // at bytes 6 and 7.
  bool Ours(const std::uint8_t* echo, std::uint8_t request_type, std::uint16_t sequence) const {
    return echo[0] == request_type && ReadU16(echo + 4) == identifier_ && ReadU16(echo + 6) == sequence;
  }

  std::optional<IcmpEchoStatus> MatchIpv4(const std::uint8_t* data, std::size_t length, const sockaddr_storage& from,
                                          const ResolvedAddress& target, std::uint16_t sequence) const {
    // An IPv4 header is at least 20 bytes long.
    if (length < 20) return std::nullopt;
    // The low nibble of the first byte counts 32-bit words, so 0x45 gives a 20-byte header.
    const std::size_t header = static_cast<std::size_t>(data[0] & 0x0F) * 4;
    if (header < 20 || length < header + kHeaderSize) return std::nullopt;
    const std::uint8_t* icmp = data + header;
    const auto& target_address = reinterpret_cast<const sockaddr_in&>(target.address).sin_addr;
    if (icmp[0] == ICMP_ECHOREPLY) {
      const auto& source = reinterpret_cast<const sockaddr_in&>(from).sin_addr;
      // An echo reply must come from the very address the request went to.
      if (source.s_addr != target_address.s_addr) return std::nullopt;
      if (ReadU16(icmp + 4) != identifier_ || ReadU16(icmp + 6) != sequence) return std::nullopt;
      return IcmpEchoStatus::kSuccess;
    }
    if (icmp[0] != ICMP_DEST_UNREACH && icmp[0] != ICMP_TIME_EXCEEDED) return std::nullopt;
    // The answer quotes our request: its IP header, then its first 8 bytes.
    const std::uint8_t* inner = icmp + kHeaderSize;
    // This is the room left after the outer IP header and the ICMP header, and the quoted packet
    // must fit in it.
    const std::size_t inner_room = length - header - kHeaderSize;
    if (inner_room < 20) return std::nullopt;
    const std::size_t inner_header = static_cast<std::size_t>(inner[0] & 0x0F) * 4;
    if (inner_header < 20 || inner_room < inner_header + kHeaderSize) return std::nullopt;
    // Bytes 16 to 19 of the quoted IPv4 header hold its destination, which must be the target.
    if (std::memcmp(inner + 16, &target_address, 4) != 0) return std::nullopt;
    if (!Ours(inner + inner_header, ICMP_ECHO, sequence)) return std::nullopt;
    return icmp[0] == ICMP_DEST_UNREACH ? IcmpEchoStatus::kUnreachable : IcmpEchoStatus::kTtlExpired;
  }

  std::optional<IcmpEchoStatus> MatchIpv6(const std::uint8_t* icmp, std::size_t length, const sockaddr_storage& from,
                                          const ResolvedAddress& target, std::uint16_t sequence) const {
    // The data begins at the ICMPv6 header itself.
    if (length < kHeaderSize) return std::nullopt;
    const auto& target_address = reinterpret_cast<const sockaddr_in6&>(target.address).sin6_addr;
    if (icmp[0] == ICMP6_ECHO_REPLY) {
      const auto& source = reinterpret_cast<const sockaddr_in6&>(from).sin6_addr;
      if (std::memcmp(&source, &target_address, sizeof target_address) != 0) return std::nullopt;
      if (ReadU16(icmp + 4) != identifier_ || ReadU16(icmp + 6) != sequence) return std::nullopt;
      return IcmpEchoStatus::kSuccess;
    }
    if (icmp[0] != ICMP6_DST_UNREACH && icmp[0] != ICMP6_TIME_EXCEEDED) return std::nullopt;
    constexpr std::size_t kIpv6Header = 40;
    // This needs the outer header, a full quoted IPv6 header and the quoted echo header: 8 + 40 +
    // 8 = 56 bytes.
    if (length < kHeaderSize + kIpv6Header + kHeaderSize) return std::nullopt;
    const std::uint8_t* inner = icmp + kHeaderSize;
    // Byte 6 of the quoted IPv6 header is its next header and bytes 24 to 39 its destination. The
    // echo must follow directly after that header, with no extension headers.
    if (inner[6] != IPPROTO_ICMPV6 || std::memcmp(inner + 24, &target_address, 16) != 0) return std::nullopt;
    if (!Ours(inner + kIpv6Header, ICMP6_ECHO_REQUEST, sequence)) return std::nullopt;
    return icmp[0] == ICMP6_DST_UNREACH ? IcmpEchoStatus::kUnreachable : IcmpEchoStatus::kTtlExpired;
  }

  Descriptor v4_;
  Descriptor v6_;
  std::uint16_t identifier_ = 0;
  // Counts the Sends on this sender; the current value is the only sequence accepted.
  std::uint16_t sequence_ = 0;
};

}  // namespace

// Each call gives a new sender with its own identifier and its own sockets.
std::unique_ptr<IIcmpEchoSender> CreateRawIcmpEchoSender() { return std::make_unique<RawIcmpEchoSender>(); }

}  // namespace Varnel::Tovrin::Probe
