// Network namespaces for the probe tests, created and removed by the test.
//
// The chain rig builds three namespaces A - R - B joined by veth pairs with
// addresses from 198.18.0.0/15: A (198.18.0.2) and B (198.19.0.2) route
// through R (198.18.0.1 / 198.19.0.1), which forwards and answers ICMP
// without rate limit, so a trace from A to B has two hops. R also drops
// everything for 198.20.0.0/24 (routed there from A) without an answer.
// Names are the prefix ("mesh" unless given) + the pid + a counter + a letter, so parallel tests do
// not collide; the destructor deletes the namespaces (and with them their
// links). Needs root; SkipReason() says why a test cannot run.
//
// RunIn() runs a function on a new thread that has entered a namespace;
// sockets, name lookups and child processes made there stay in it. Used from
// the test's thread; not for production.
#ifndef VARNEL_TOVRIN_PROBE_TESTING_NETWORK_NAMESPACE_RIG_H_
#define VARNEL_TOVRIN_PROBE_TESTING_NETWORK_NAMESPACE_RIG_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Tovrin::Probe::Testing {

class NetworkNamespaceRig {
 public:
  static constexpr std::string_view kAddressA = "198.18.0.2";
  static constexpr std::string_view kRouterNearA = "198.18.0.1";
  static constexpr std::string_view kRouterNearB = "198.19.0.1";
  static constexpr std::string_view kAddressB = "198.19.0.2";
  // Routed from A through R, which drops it silently.
  static constexpr std::string_view kBlackholed = "198.20.0.7";
  // On B's network, where nobody answers: R reports the host unreachable.
  static constexpr std::string_view kNobodyOnB = "198.19.0.99";

  // Why namespaces cannot be made here, or nothing.
  static std::optional<std::string> SkipReason();

  // Builds the A - R - B chain; namespace names start with `prefix`. Throws std::runtime_error with the failing
  // command's output when a step fails (what was built is removed).
  static NetworkNamespaceRig CreateChain(std::string_view prefix = "mesh");

  NetworkNamespaceRig(NetworkNamespaceRig&& other) noexcept;
  NetworkNamespaceRig& operator=(NetworkNamespaceRig&&) = delete;
  NetworkNamespaceRig(const NetworkNamespaceRig&) = delete;
  NetworkNamespaceRig& operator=(const NetworkNamespaceRig&) = delete;
  ~NetworkNamespaceRig();

  // The namespace name of 'a', 'r' or 'b'.
  std::string Name(char which) const;

  // Runs `body` in namespace `which` on a thread of its own and waits for it;
  // an exception of `body` is rethrown here.
  void RunIn(char which, const std::function<void()>& body) const;

  // Runs `ip` with `arguments` (throws std::runtime_error on failure).
  static void Ip(const std::vector<std::string>& arguments);

 private:
  NetworkNamespaceRig() = default;

  std::string prefix_;
  std::vector<std::string> created_;
};

}  // namespace Varnel::Tovrin::Probe::Testing

#endif  // VARNEL_TOVRIN_PROBE_TESTING_NETWORK_NAMESPACE_RIG_H_
