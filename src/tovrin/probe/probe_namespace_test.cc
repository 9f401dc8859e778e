// Probes against real peers in network namespaces this test creates: a
// router namespace between two hosts (198.18.0.0/15 test addresses).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "shared/diagnostics/errors.h"
#include "tovrin/probe/gateway_rtt_measurer.h"
#include "tovrin/probe/probe_runner.h"
#include "tovrin/probe/socket_probes.h"
#include "tovrin/probe/testing/network_namespace_rig.h"
#include "tovrin/probe/traceroute_output_parser.h"
#include "tovrin/probe/traceroute_reachability_evaluator.h"

namespace Varnel::Tovrin::Probe {
namespace {

using namespace std::chrono_literals;
using Contracts::TovrinMeasurementPlanEntry;
using Contracts::TovrinProbeResultItem;
using Contracts::TovrinProbeStatusKind;
using Contracts::TovrinProtocolKind;
using Rig = Testing::NetworkNamespaceRig;
using Shared::Diagnostics::CanceledError;

// The fixed key "ns-probe" does not begin with "path:", so traceroute results from these entries
// carry no loss figure and no path fields. With no port, TCP uses 443 and UDP uses 53.
TovrinMeasurementPlanEntry PlanEntry(TovrinProtocolKind kind, std::string_view host, std::optional<int> port = {}) {
  TovrinMeasurementPlanEntry entry;
  entry.test_key = "ns-probe";
  entry.protocol_kind = kind;
  entry.target_host = std::string(host);
  entry.target_port = port;
  return entry;
}

// A listening TCP socket on the loopback of the calling thread's namespace.
class Listener {
 public:
  // The address is value-initialized, so sin_port is 0 and the kernel picks a free port.
  // getsockname then reads the chosen port back into `address`. A failed socket() shows up as a
  // failed bind, so a single check covers socket, bind, listen and getsockname.
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("listener");
    }
    // Converted from network byte order so Port() can go straight into a plan entry.
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t Port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Requests a stop after `delay`.
class StopLater {
 public:
  // The predicate never returns true, so the wait ends either when `delay` passes or when the
  // jthread's own token fires as StopLater is destroyed. Either way source_ is then stopped.
  // source_ is declared before thread_, so it exists before the thread starts and outlives the
  // join.
  explicit StopLater(std::chrono::milliseconds delay)
      : thread_([this, delay](std::stop_token own) {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          wake.wait_for(lock, own, delay, [] { return false; });
          source_.request_stop();
        }) {}
  // Fires once `delay` has passed; earlier if the StopLater is destroyed first.
  std::stop_token Token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::jthread thread_;
};

// One rig serves every test in the suite. When SkipReason gives a reason, no rig is made and SetUp
// skips each test, so the null rig_ is never used.
class ProbeNamespaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Rig::SkipReason()) return;
    // Heap-allocated so the chain persists across tests; TearDownTestSuite deletes it.
    rig_ = new Rig(Rig::CreateChain());
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  void SetUp() override {
    if (std::optional<std::string> reason = Rig::SkipReason()) GTEST_SKIP() << *reason;
  }

  static Rig* rig_;
};

Rig* ProbeNamespaceTest::rig_ = nullptr;

// Both the bare parser and the full runner run through rig_->RunIn with 'a'. B lies two hops away,
// with the router's near address first.
TEST_F(ProbeNamespaceTest, TwoHopTracerouteReachesTheFarHost) {
  rig_->RunIn('a', [] {
    const std::optional<std::string> output = TracerouteExecutor().RunAsync(Rig::kAddressB, 30, {});
    ASSERT_TRUE(output.has_value());
    // Three probes per hop, as ProbeRunner::kTracerouteProbesPerHop uses, so this parse matches
    // the runner's.
    const auto hops = TracerouteOutputParser::Parse(*output, 3);
    ASSERT_EQ(hops.size(), 2u) << *output;
    EXPECT_EQ(hops[0].hop_ip, Rig::kRouterNearA);
    EXPECT_EQ(hops[1].hop_ip, Rig::kAddressB);
    EXPECT_TRUE(TracerouteReachabilityEvaluator::ReachedDestination(hops, Rig::kAddressB, 30));

    // The runner runs its own traceroute, so path_hash equals ComputePathHash(hops) only if both
    // runs see the same two hops. rtt_ms is present because the status is Success.
    const TovrinProbeResultItem result =
        ProbeRunner().RunAsync(PlanEntry(TovrinProtocolKind::Traceroute, Rig::kAddressB), {});
    EXPECT_EQ(result.status_kind, TovrinProbeStatusKind::Success);
    ASSERT_TRUE(result.rtt_ms.has_value());
    EXPECT_GT(*result.rtt_ms, 0);
    EXPECT_TRUE(result.path_hash.has_value());
    EXPECT_EQ(result.path_hash, ProbeRunner::ComputePathHash(hops));
  });
}

TEST_F(ProbeNamespaceTest, TracerouteIntoSilenceIsNotReached) {
  rig_->RunIn('a', [] {
    // Limited to 3 hops: the router's host-unreachable answer comes late.
    const std::optional<std::string> output = TracerouteExecutor().RunAsync(Rig::kBlackholed, 3, {});
    ASSERT_TRUE(output.has_value());
    const auto hops = TracerouteOutputParser::Parse(*output, 3);
    ASSERT_EQ(hops.size(), 3u) << *output;
    // Every probe of every hop went unanswered, so each hop address is the "*" placeholder.
    for (const auto& hop : hops) EXPECT_EQ(hop.hop_ip, "*");
    EXPECT_FALSE(TracerouteReachabilityEvaluator::ReachedDestination(hops, Rig::kBlackholed, 3));
  });
}

TEST_F(ProbeNamespaceTest, GatewayRoundTripFromTracerouteAndFromEcho) {
  rig_->RunIn('a', [] {
    const std::optional<double> median = GatewayRttMeasurer().MeasureMedianRttMsAsync(Rig::kRouterNearA, 3, {});
    ASSERT_TRUE(median.has_value());
    EXPECT_GT(*median, 0);
    // The echo fallback alone.
    const std::optional<double> ping = GatewayRttMeasurer().MeasureViaPingAsync(Rig::kRouterNearA, {});
    ASSERT_TRUE(ping.has_value());
    EXPECT_GT(*ping, 0);
    // A gateway that answers nothing gives no value.
    GatewayRttMeasurer silent(TracerouteExecutor("traceroute", 3s));
    EXPECT_EQ(silent.MeasureMedianRttMsAsync(Rig::kBlackholed, 1, {}), std::nullopt);
  });
}

// Bursts of 3 requests with a 3000 ms time-out each; every target must answer all three with a
// positive RTT.
TEST_F(ProbeNamespaceTest, IcmpToANamespacePeerAndToLoopback) {
  rig_->RunIn('a', [] {
    const IcmpRttMeasurer icmp;
    for (std::string_view target : {Rig::kAddressB, Rig::kRouterNearA, std::string_view("127.0.0.1")}) {
      const IcmpBurstResult burst = icmp.MeasureBurstAsync(target, 3, 3000, {});
      EXPECT_EQ(burst.Received, 3) << target;
      EXPECT_EQ(burst.LossPercent, 0) << target;
      ASSERT_TRUE(burst.RttMs.has_value()) << target;
      EXPECT_GT(*burst.RttMs, 0) << target;
    }
    const TovrinProbeResultItem result =
        ProbeRunner().RunAsync(PlanEntry(TovrinProtocolKind::Icmp, Rig::kAddressB), {});
    EXPECT_EQ(result.status_kind, TovrinProbeStatusKind::Success);
    EXPECT_EQ(result.loss_percent, 0);

    // Silence, a name that does not resolve: every request is lost.
    EXPECT_EQ(icmp.MeasureBurstAsync(Rig::kBlackholed, 2, 200, {}), (IcmpBurstResult{std::nullopt, 100, 2, 0}));
    EXPECT_EQ(icmp.MeasureBurstAsync("no-such-host.invalid", 2, 500, {}), (IcmpBurstResult{std::nullopt, 100, 2, 0}));
  });
  // The loopback of the agent's own namespace answers too, over ICMPv6 as well.
  for (std::string_view target : {"127.0.0.1", "::1"}) {
    const IcmpBurstResult local = IcmpRttMeasurer().MeasureBurstAsync(target, 2, 3000, {});
    EXPECT_EQ(local.Received, 2) << target;
  }
}

// Without the stop the burst would wait out its time-outs on the blackholed address. The stop
// fires after 200 ms; Guarded rethrows it as CanceledError, and the 2 s bound shows the wait
// watches the token.
TEST_F(ProbeNamespaceTest, IcmpBurstIsCancelledWhileWaiting) {
  rig_->RunIn('a', [] {
    StopLater stop(200ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(ProbeRunner().RunAsync(PlanEntry(TovrinProtocolKind::Icmp, Rig::kBlackholed), stop.Token()),
                 CanceledError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  });
}

// All three outcomes come from one runner, which holds no per-probe state.
TEST_F(ProbeNamespaceTest, TcpToAListenerAClosedPortAndASilentHost) {
  rig_->RunIn('a', [] {
    const Listener listener;
    ProbeRunner runner;
    const TovrinProbeResultItem open =
        runner.RunAsync(PlanEntry(TovrinProtocolKind::Tcp, "127.0.0.1", listener.Port()), {});
    EXPECT_EQ(open.status_kind, TovrinProbeStatusKind::Success);
    ASSERT_TRUE(open.rtt_ms.has_value());
    EXPECT_GT(*open.rtt_ms, 0);

    // Nothing listens on port 9 of the far host: refused at once.
    const TovrinProbeResultItem closed = runner.RunAsync(PlanEntry(TovrinProtocolKind::Tcp, Rig::kAddressB, 9), {});
    // The refusal throws inside ConnectTcp and Guarded maps it to TCP's failure status,
    // Unreachable, with no RTT.
    EXPECT_EQ(closed.status_kind, TovrinProbeStatusKind::Unreachable);
    EXPECT_FALSE(closed.rtt_ms.has_value());

    // A host that never answers: the probe gives up after its own time-out,
    // not the system's two minutes.
    const auto start = std::chrono::steady_clock::now();
    // With no port given, the runner connects to 443. The 100 ms margin allows for timer
    // granularity below kTcpConnectTimeout.
    const TovrinProbeResultItem silent = runner.RunAsync(PlanEntry(TovrinProtocolKind::Tcp, Rig::kBlackholed), {});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(silent.status_kind, TovrinProbeStatusKind::Unreachable);
    EXPECT_GE(took, kTcpConnectTimeout - 100ms);
    EXPECT_LT(took, 10s);

    // The same silent target, stopped after 200 ms, must throw CanceledError rather than report
    // Unreachable, because Guarded checks the token before using the failure result.
    StopLater stop(200ms);
    EXPECT_THROW(runner.RunAsync(PlanEntry(TovrinProtocolKind::Tcp, Rig::kBlackholed, 443), stop.Token()),
                 CanceledError);
  });
}

// Port 9 and no port (which becomes 53) both succeed with the runner's fixed 1.0 RTT, since no
// answer is awaited.
TEST_F(ProbeNamespaceTest, UdpSendsOneDatagramWithoutAnswer) {
  rig_->RunIn('a', [] {
    ProbeRunner runner;
    for (std::optional<int> port : {std::optional<int>(9), std::optional<int>()}) {
      const TovrinProbeResultItem sent = runner.RunAsync(PlanEntry(TovrinProtocolKind::Udp, Rig::kAddressB, port), {});
      EXPECT_EQ(sent.status_kind, TovrinProbeStatusKind::Success);
      EXPECT_EQ(sent.rtt_ms, 1.0);
    }
    // Only IPv4 is sent to.
    EXPECT_EQ(runner.RunAsync(PlanEntry(TovrinProtocolKind::Udp, "::1", 53), {}).status_kind,
              TovrinProbeStatusKind::Error);
  });
}

// An IPv4 literal, an IPv6 literal and "localhost" all succeed, each well under a second.
TEST_F(ProbeNamespaceTest, DnsOfALiteralANameAndAnUnknownName) {
  rig_->RunIn('a', [] {
    ProbeRunner runner;
    for (std::string_view host : {Rig::kAddressB, std::string_view("2001:db8::1"), std::string_view("localhost")}) {
      const TovrinProbeResultItem result = runner.RunAsync(PlanEntry(TovrinProtocolKind::Dns, host), {});
      EXPECT_EQ(result.status_kind, TovrinProbeStatusKind::Success) << host;
      ASSERT_TRUE(result.rtt_ms.has_value());
      EXPECT_LT(*result.rtt_ms, 1000) << host;
    }
    const TovrinProbeResultItem unknown =
        runner.RunAsync(PlanEntry(TovrinProtocolKind::Dns, "no-such-host.invalid"), {});
    // The lookup throws and Guarded maps it to DNS's failure status, DnsFailure, with no RTT.
    EXPECT_EQ(unknown.status_kind, TovrinProbeStatusKind::DnsFailure);
    EXPECT_FALSE(unknown.rtt_ms.has_value());
  });
}

}  // namespace
}  // namespace Varnel::Tovrin::Probe
