// Sending one ICMP echo request at a time and waiting for its answer.
//
// IIcmpEchoSender is the seam the burst measurement uses; the production
// sender speaks raw ICMP (IPv4) and ICMPv6 sockets, which needs root or
// CAP_NET_RAW. One sender serves one burst on one thread; it picks a random
// echo identifier, numbers its requests and takes only answers that carry
// both back from the address it asked.
#ifndef VARNEL_TOVRIN_PROBE_ICMP_ECHO_SENDER_H_
#define VARNEL_TOVRIN_PROBE_ICMP_ECHO_SENDER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

namespace Varnel::Tovrin::Probe {

enum class IcmpEchoStatus {
  kSuccess,      // an echo reply came back
  kTimedOut,     // nothing came within the time-out
  kUnreachable,  // a destination-unreachable answer
  kTtlExpired,   // a time-exceeded answer
};

struct IcmpEchoReply {
  IcmpEchoStatus status = IcmpEchoStatus::kTimedOut;
  // The round trip in whole milliseconds (cut), 0 for a faster answer.
  std::int64_t round_trip_ms = 0;
};

class IIcmpEchoSender {
 public:
  virtual ~IIcmpEchoSender() = default;

  // Resolves `target` (when it is a name) and sends one echo request with
  // the default payload, waiting at most `timeout` in all. Throws on a
  // failure of this request (a name that does not resolve, a socket error)
  // and CanceledError when `stop` fires.
  virtual IcmpEchoReply Send(std::string_view target, std::chrono::milliseconds timeout, std::stop_token stop) = 0;
};

// Makes one sender per burst. Throws when no sender can be opened.
using IcmpEchoSenderFactory = std::function<std::unique_ptr<IIcmpEchoSender>()>;

// The raw-socket sender (Linux).
std::unique_ptr<IIcmpEchoSender> CreateRawIcmpEchoSender();

}  // namespace Varnel::Tovrin::Probe

#endif  // VARNEL_TOVRIN_PROBE_ICMP_ECHO_SENDER_H_
