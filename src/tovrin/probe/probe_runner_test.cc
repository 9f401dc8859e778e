/*
 * Exercises ProbeRunner with every dependency injected: a scripted HTTP client that records the
 * URLs it is asked for, an ICMP measurer whose sender factory counts bursts and throws, a fixed
 * clock and trace id, a captured logger, and a shell script in a temp dir that records its
 * arguments and prints canned traceroute output. Each test builds a runner through the fixture's
 * Runner() and feeds it one plan entry made by Entry(). It then checks the result fields, the
 * logged reasons, and the counters that show which dependencies were or were not touched. The
 * helper tests call the static URL, path-key, path-hash and target-normalisation functions
 * directly.
 */
#include "tovrin/probe/probe_runner.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shared/diagnostics/errors.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Tovrin::Probe {
namespace {

using Contracts::TovrinMeasurementPlanEntry;
using Contracts::TovrinPathDirectionKind;
using Contracts::TovrinProbeResultItem;
using Contracts::TovrinProbeStatusKind;
using Contracts::TovrinProtocolKind;
using Contracts::TovrinTracerouteHopItem;
using Shared::Diagnostics::CanceledError;
using Shared::Http::HttpRequest;
using Shared::Http::HttpResponse;

// Thirty-two hex digits used as the peer part of a "path:" test key; ParsePathTestKey is expected
// to turn them into kPeerGuid, the same digits split 8-4-4-4-12 with dashes.
constexpr std::string_view kPeerDigits = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kPeerGuid = "01234567-89ab-cdef-0123-456789abcdef";
// Copied into entry.path_round_id and expected back unchanged in the result.
constexpr std::string_view kRound = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// An HTTP client that answers from a function and records the URLs asked for.
struct HttpScript {
  // Called on each Send with the request and the probe's stop token; tests make it return a
  // response, sleep, throw, or request a stop.
  std::function<HttpResponse(const HttpRequest&, std::stop_token)> answer;
  // Every request URL in send order across all clients, since each client the factory makes refers
  // to this same script.
  std::vector<std::string> urls;
  // Incremented by the fixture's factory, so tests can tell how many probes reached the HTTP path.
  int clients_made = 0;
};

class ScriptedHttpClient final : public Shared::Http::IHttpClient {
 public:
  // Holds a reference, so the script must outlive the client; the fixture member http_ does.
  explicit ScriptedHttpClient(HttpScript& script) : script_(script) {}
  // The URL is recorded before answering, so a throwing answer still leaves its URL in the list.
  HttpResponse Send(const HttpRequest& request, std::stop_token stop) override {
    script_.urls.push_back(request.url);
    return script_.answer(request, stop);
  }

 private:
  HttpScript& script_;
};

// The test key "key-1" is what the refusal tests look for in the log; the port stays empty unless
// given.
TovrinMeasurementPlanEntry Entry(TovrinProtocolKind kind, std::string host, std::optional<int> port = std::nullopt) {
  TovrinMeasurementPlanEntry entry;
  entry.test_key = "key-1";
  entry.protocol_kind = kind;
  entry.target_host = std::move(host);
  entry.target_port = port;
  return entry;
}

class ProbeRunnerTest : public ::testing::Test {
 protected:
  // The default program path does not exist, so a traceroute probe on a runner built without
  // FakeTraceroute cannot start.
  ProbeRunner Runner(TracerouteExecutor traceroute = TracerouteExecutor("/nonexistent/traceroute")) {
    ProbeRunnerOptions options;
    // Called once per probe, as the clients_made count in the first test shows.
    options.http_client_factory = [this] {
      ++http_.clients_made;
      return std::make_unique<ScriptedHttpClient>(http_);
    };
    // The factory counts a burst and then throws IoError, so no ICMP burst can send anything;
    // entries that measure loss are expected to report 100 percent.
    options.icmp = IcmpRttMeasurer([this]() -> std::unique_ptr<IIcmpEchoSender> {
      ++icmp_bursts_;
      throw Shared::Diagnostics::IoError("no ICMP in this test");
    });
    options.traceroute = std::move(traceroute);
    // A fixed clock and trace id let the tests compare timestamp_utc and trace_id exactly.
    options.clock = [] { return Contracts::TovrinUtcTime(Contracts::TovrinTicks(42)); };
    options.new_trace_id = [] { return std::string("11111111-2222-3333-4444-555555555555"); };
    options.logger = log_.Logger();
    return ProbeRunner(std::move(options));
  }

  // A stand-in traceroute that records its arguments and prints `output`.
  TracerouteExecutor FakeTraceroute(std::string_view output) {
    Varnel::Testing::WriteFile(dir_ / "output.txt", output);
    // The script writes each argument on its own line to args.txt and then prints output.txt.
    // args.txt therefore exists only if the program actually ran, which the refusal test relies
    // on.
    const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_ / "args.txt").string() + "'\ncat '" +
                               (dir_ / "output.txt").string() + "'\n";
    Varnel::Testing::WriteFile(dir_ / "traceroute", script);
    ::chmod((dir_ / "traceroute").c_str(), 0755);
    // Without the executable bit set above, the run would fail like a missing program.
    return TracerouteExecutor((dir_ / "traceroute").string());
  }

  // Per-test directory holding the fake traceroute, its output and its recorded arguments.
  Varnel::Testing::TempDir dir_;
  Varnel::Testing::LogCapture log_;
  HttpScript http_;
  // Counts calls to the ICMP sender factory, that is, bursts attempted.
  int icmp_bursts_ = 0;
};

// A 404 ends as Error, but rtt_ms is kept because an answer arrived; the 30 ms sleep in the answer
// makes rtt_ms at least 30.
TEST_F(ProbeRunnerTest, HttpStatusDecidesAndTheTimeIsKeptForAnyAnswer) {
  http_.answer = [](const HttpRequest&, std::stop_token) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return HttpResponse{404, "Not Found", {}, "missing"};
  };
  // The explicit port 8080 appears in the URL; the Https entry below has no port, so its URL has
  // none.
  TovrinProbeResultItem result = Runner().RunAsync(Entry(TovrinProtocolKind::Http, "192.0.2.10", 8080), {});
  EXPECT_EQ(result.status_kind, TovrinProbeStatusKind::Error);
  ASSERT_TRUE(result.rtt_ms.has_value());
  EXPECT_GE(*result.rtt_ms, 30);
  EXPECT_FALSE(result.loss_percent.has_value());
  EXPECT_EQ(result.timestamp_utc, Contracts::TovrinUtcTime(Contracts::TovrinTicks(42)));
  EXPECT_EQ(result.test_key, "key-1");
  EXPECT_EQ(result.target_host, "192.0.2.10");

  http_.answer = [](const HttpRequest&, std::stop_token) { return HttpResponse{204, "No Content", {}, ""}; };
  EXPECT_EQ(Runner().RunAsync(Entry(TovrinProtocolKind::Https, "example.test"), {}).status_kind,
            TovrinProbeStatusKind::Success);
  // One URL per probe in order: http with the port for the Http entry, and https without one for
  // the Https entry.
  EXPECT_EQ(http_.urls, (std::vector<std::string>{"http://192.0.2.10:8080/", "https://example.test/"}));
  EXPECT_EQ(http_.clients_made, 2);  // a fresh client per probe
}

TEST_F(ProbeRunnerTest, ProbeUrls) {
  // In these cases IPv6 literals are bracketed while IPv4 literals and names are not, a missing
  // port leaves no ":", and the path is "/".
  EXPECT_EQ(ProbeRunner::BuildProbeUrl(true, "host.test", 8443), "https://host.test:8443/");
  EXPECT_EQ(ProbeRunner::BuildProbeUrl(true, "host.test", std::nullopt), "https://host.test/");
  EXPECT_EQ(ProbeRunner::BuildProbeUrl(false, "2001:db8::5", 80), "http://[2001:db8::5]:80/");
  EXPECT_EQ(ProbeRunner::BuildProbeUrl(false, "::1", std::nullopt), "http://[::1]/");
  EXPECT_EQ(ProbeRunner::BuildProbeUrl(false, "10.1.2.3", std::nullopt), "http://10.1.2.3/");
}

// A thrown HttpRequestError means no answer came, so unlike the 404 case rtt_ms stays empty.
TEST_F(ProbeRunnerTest, HttpFailureHasNoTime) {
  http_.answer = [](const HttpRequest&, std::stop_token) -> HttpResponse {
    throw Shared::Diagnostics::HttpRequestError("refused");
  };
  TovrinProbeResultItem result = Runner().RunAsync(Entry(TovrinProtocolKind::Https, "192.0.2.10"), {});
  EXPECT_EQ(result.status_kind, TovrinProbeStatusKind::Error);
  EXPECT_FALSE(result.rtt_ms.has_value());
}

// Tls probes end as Error with no time, trace id or hops, before any HTTP client or ICMP burst is
// created.
TEST_F(ProbeRunnerTest, TlsAndUnknownKindsFailAtOnce) {
  TovrinProbeResultItem tls = Runner().RunAsync(Entry(TovrinProtocolKind::Tls, "192.0.2.10", 443), {});
  EXPECT_EQ(tls.status_kind, TovrinProbeStatusKind::Error);
  EXPECT_FALSE(tls.rtt_ms.has_value());
  EXPECT_FALSE(tls.trace_id.has_value());
  EXPECT_FALSE(tls.hops.has_value());
  // A kind made by casting a plain integer also ends as Error.
  EXPECT_EQ(Runner().RunAsync(Entry(static_cast<TovrinProtocolKind>(42), "192.0.2.10"), {}).status_kind,
            TovrinProbeStatusKind::Error);
  EXPECT_EQ(http_.clients_made, 0);
  EXPECT_EQ(icmp_bursts_, 0);
}

// Server-supplied targets that a program could take for an option, or that
// are not host names or addresses, never reach a program, socket or URL.
TEST_F(ProbeRunnerTest, UnsafeTargetsAndPortsAreRefusedPerEntry) {
  // 300 characters, above the 253-character host limit.
  const std::string long_name(300, 'a');
  const struct {
    TovrinProtocolKind kind;
    std::string host;
    std::optional<int> port;
    TovrinProbeStatusKind status;
    std::string reason;
  } cases[] = {
      {TovrinProtocolKind::Traceroute, "-F/etc/shadow", std::nullopt, TovrinProbeStatusKind::Error, "begins with \"-\""},
      {TovrinProtocolKind::Traceroute, "--help", std::nullopt, TovrinProbeStatusKind::Error, "begins with \"-\""},
      {TovrinProtocolKind::Icmp, "-c1", std::nullopt, TovrinProbeStatusKind::Unreachable, "begins with \"-\""},
      {TovrinProtocolKind::Http, "a.test/evil?x=", std::nullopt, TovrinProbeStatusKind::Error, "not a host name"},
      {TovrinProtocolKind::Https, "user@a.test", 443, TovrinProbeStatusKind::Error, "not a host name"},
      {TovrinProtocolKind::Http, "[::1]", std::nullopt, TovrinProbeStatusKind::Error, "not a host name"},
      {TovrinProtocolKind::Dns, "a.test; reboot", std::nullopt, TovrinProbeStatusKind::DnsFailure, "not a host name"},
      {TovrinProtocolKind::Tcp, "a.test\nb", 22, TovrinProbeStatusKind::Unreachable, "not a host name"},
      {TovrinProtocolKind::Udp, long_name, 53, TovrinProbeStatusKind::Error, "longer than 253"},
      {TovrinProtocolKind::Tcp, "", 22, TovrinProbeStatusKind::Unreachable, "target host is missing"},
      {TovrinProtocolKind::Tcp, "192.0.2.1", 0, TovrinProbeStatusKind::Unreachable, "port 0 is outside"},
      {TovrinProtocolKind::Udp, "192.0.2.1", 70000, TovrinProbeStatusKind::Error, "port 70000 is outside"},
      {TovrinProtocolKind::Https, "192.0.2.1", -443, TovrinProbeStatusKind::Error, "port -443 is outside"},
  };
  // One runner with a working fake traceroute serves all cases, so a missing args.txt afterwards
  // shows that each refusal happened before any program ran.
  ProbeRunner runner = Runner(FakeTraceroute(" 1  10.0.0.1  1 ms  1 ms  1 ms\n"));
  for (const auto& c : cases) {
    // Cleared for each case so the reason check sees only this entry's log.
    log_.Clear();
    TovrinProbeResultItem result = runner.RunAsync(Entry(c.kind, c.host, c.port), {});
    // The refusal status depends on the kind: Icmp and Tcp give Unreachable, Dns gives DnsFailure,
    // and Traceroute, Http, Https and Udp give Error. The bracketed "[::1]" is refused because
    // brackets are not host characters.
    EXPECT_EQ(result.status_kind, c.status) << c.host;
    EXPECT_FALSE(result.rtt_ms.has_value()) << c.host;
    EXPECT_TRUE(log_.Contains("Reachability probe refused: key-1")) << c.host;
    EXPECT_TRUE(log_.Contains(c.reason)) << c.host << ": " << log_.Joined();
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "args.txt"));
  EXPECT_EQ(http_.clients_made, 0);
  EXPECT_EQ(icmp_bursts_, 0);
  // A refused ICMP entry reports the loss of a burst that sent nothing.
  EXPECT_EQ(runner.RunAsync(Entry(TovrinProtocolKind::Icmp, "-x"), {}).loss_percent, 100.0);
}

// A stop request ends a probe with a cancellation, never with a result that
// would be uploaded as measured.
TEST_F(ProbeRunnerTest, StopEndsTheProbeWithACancellation) {
  // The answer itself requests the stop and then throws CanceledError; RunAsync must let that
  // through rather than return an Error result.
  std::stop_source stop;
  http_.answer = [&stop](const HttpRequest&, std::stop_token) -> HttpResponse {
    stop.request_stop();
    throw CanceledError("The request was cancelled.");
  };
  EXPECT_THROW(Runner().RunAsync(Entry(TovrinProtocolKind::Http, "192.0.2.10"), stop.get_token()), CanceledError);

  // With the stop already requested before the call, each listed kind must throw CanceledError
  // rather than return a result. This includes Icmp, whose sender factory would otherwise throw
  // IoError.
  std::stop_source stopped;
  stopped.request_stop();
  for (TovrinProtocolKind kind : {TovrinProtocolKind::Icmp, TovrinProtocolKind::Tcp, TovrinProtocolKind::Dns,
                                  TovrinProtocolKind::Udp, TovrinProtocolKind::Traceroute}) {
    EXPECT_THROW(Runner().RunAsync(Entry(kind, "192.0.2.10", 9), stopped.get_token()), CanceledError)
        << Contracts::TovrinProtocolKindJsonConverter::Write(kind);
  }
}

TEST_F(ProbeRunnerTest, TracerouteResultFromTheProgramsOutput) {
  TovrinMeasurementPlanEntry entry = Entry(TovrinProtocolKind::Traceroute, "198.19.0.2");
  entry.path_round_id = std::string(kRound);
  // The output lines end in CRLF, which the parser must accept.
  TovrinProbeResultItem result =
      Runner(FakeTraceroute("traceroute to 198.19.0.2 (198.19.0.2), 30 hops max, 60 byte packets\r\n"
                            " 1  198.18.0.1  0.082 ms  0.006 ms  0.010 ms\r\n"
                            " 2  198.19.0.2  0.015 ms  0.019 ms  0.006 ms\r\n"))
          .RunAsync(entry, {});
  // The program receives -I -n -q 3 -w 2 -m 30 and then the target, so a plan entry without a hop
  // count traces up to 30 hops.
  EXPECT_EQ(Varnel::Testing::ReadFile(dir_ / "args.txt"), "-I\n-n\n-q\n3\n-w\n2\n-m\n30\n198.19.0.2\n");
  EXPECT_EQ(result.status_kind, TovrinProbeStatusKind::Success);
  // rtt_ms is the first of the reaching hop's three times (0.015, 0.019, 0.006), not their minimum
  // or mean.
  EXPECT_EQ(result.rtt_ms, 0.015);
  ASSERT_TRUE(result.hops.has_value());
  EXPECT_EQ(result.hops->size(), 2u);
  // The hash is computed from exactly the parsed hops.
  EXPECT_EQ(result.path_hash, ProbeRunner::ComputePathHash(*result.hops));
  EXPECT_EQ(result.trace_id, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(result.path_round_id, kRound);
  EXPECT_FALSE(result.loss_percent.has_value());  // not a path entry
  // No agent id, because "key-1" is not a "path:" key.
  EXPECT_FALSE(result.target_agent_id.has_value());
}

TEST_F(ProbeRunnerTest, TracerouteThatDoesNotReachOrDoesNotRun) {
  TovrinProbeResultItem unreached =
      Runner(FakeTraceroute(" 1  198.18.0.1  0.1 ms  0.1 ms  0.1 ms\n 2  * * *\n"))
          .RunAsync(Entry(TovrinProtocolKind::Traceroute, "198.19.0.99"), {});
  // The last hop "* * *" is not the target, so the probe is Unreachable with no time, though both
  // hops are kept.
  EXPECT_EQ(unreached.status_kind, TovrinProbeStatusKind::Unreachable);
  EXPECT_FALSE(unreached.rtt_ms.has_value());
  EXPECT_EQ(unreached.hops->size(), 2u);

  // A missing program and output with no hop lines both give Error with an empty hop list rather
  // than an absent one, no path hash, and still a trace id.
  for (TracerouteExecutor executor : {TracerouteExecutor("/nonexistent/traceroute"), FakeTraceroute(" \n\n")}) {
    TovrinProbeResultItem failed = Runner(executor).RunAsync(Entry(TovrinProtocolKind::Traceroute, "198.19.0.2"), {});
    EXPECT_EQ(failed.status_kind, TovrinProbeStatusKind::Error);
    EXPECT_EQ(failed.hops, std::vector<TovrinTracerouteHopItem>{});
    EXPECT_FALSE(failed.path_hash.has_value());
    EXPECT_FALSE(failed.loss_percent.has_value());
    EXPECT_TRUE(failed.trace_id.has_value());
  }
  // A hop number beyond 32 bits fails the parse and with it the probe.
  EXPECT_EQ(Runner(FakeTraceroute(" 99999999999  10.0.0.1  1 ms\n"))
                .RunAsync(Entry(TovrinProtocolKind::Traceroute, "10.0.0.1"), {})
                .status_kind,
            TovrinProbeStatusKind::Error);
}

TEST_F(ProbeRunnerTest, PathTracerouteCarriesPeerDirectionAndBurstLoss) {
  TovrinMeasurementPlanEntry entry = Entry(TovrinProtocolKind::Traceroute, "198.19.0.2");
  // A "path:" key with the 32 digits and direction RETURN makes this a path entry.
  entry.test_key = "path:" + std::string(kPeerDigits) + ":RETURN";
  TovrinProbeResultItem result = Runner(FakeTraceroute(" 1  198.19.0.2  1 ms  1 ms  1 ms\n")).RunAsync(entry, {});
  EXPECT_EQ(result.target_agent_id, kPeerGuid);
  EXPECT_EQ(result.path_direction_kind, TovrinPathDirectionKind::Return);
  // A path traceroute also runs one ICMP burst for loss; the fixture's sender always throws, so
  // one burst is counted and loss is 100.
  EXPECT_EQ(result.loss_percent, 100.0);  // the echo burst could not send in this test
  EXPECT_EQ(icmp_bursts_, 1);
}

TEST(ProbeRunnerHelpersTest, ParsePathTestKey) {
  const std::string peer(kPeerDigits);
  const struct {
    std::string key;
    PathTestKey parsed;
  } cases[] = {
      {"path:" + peer, {std::string(kPeerGuid), std::nullopt}},
      {"path:" + peer + ":return", {std::string(kPeerGuid), TovrinPathDirectionKind::Return}},
      {"path:" + peer + ":ReTuRn:x", {std::string(kPeerGuid), TovrinPathDirectionKind::Return}},
      {"path:" + peer + ":inbound", {std::string(kPeerGuid), TovrinPathDirectionKind::Outbound}},
      {"path:" + peer + ":", {std::string(kPeerGuid), TovrinPathDirectionKind::Outbound}},
      {"path:" + std::string(kPeerGuid), {std::nullopt, std::nullopt}},
      {"path:{" + peer + "}:return", {std::nullopt, TovrinPathDirectionKind::Return}},
      {"path:", {std::nullopt, std::nullopt}},
      {"path", {}},
      {"PATH:" + peer, {}},
  };
  // The peer part must be exactly the 32 undashed digits, or no agent id results. The direction is
  // Return when the third part equals "return" in any letter case, with later parts ignored.
  // Otherwise it is Outbound whenever a third part exists, even an empty one, and absent with no
  // third part. Without the lower-case "path:" prefix the result is default-constructed.
  for (const auto& c : cases) EXPECT_EQ(ProbeRunner::ParsePathTestKey(c.key), c.parsed) << c.key;
}

TEST(ProbeRunnerHelpersTest, PathHash) {
  // The "*" hop takes part in the hash like any address.
  const std::vector<TovrinTracerouteHopItem> hops = {{1, "192.168.1.1", 1.0, 0, std::nullopt, std::nullopt},
                                                     {2, "*", std::nullopt, 100, std::nullopt, std::nullopt},
                                                     {3, "8.8.8.8", 9.0, 0, std::nullopt, std::nullopt}};
  // SHA-256 of "192.168.1.1>*>8.8.8.8", upper-case, first 16 digits.
  EXPECT_EQ(ProbeRunner::ComputePathHash(hops), "B095DFA088D32B11");
  // No hops give no hash at all.
  EXPECT_EQ(ProbeRunner::ComputePathHash({}), std::nullopt);
}

TEST(ProbeRunnerHelpersTest, NormalizeTracerouteTarget) {
  // IP literals pass through unchanged, while the name "localhost" is resolved to its IPv4
  // address.
  EXPECT_EQ(ProbeRunner::NormalizeTracerouteTargetHostAsync("", {}), "");
  EXPECT_EQ(ProbeRunner::NormalizeTracerouteTargetHostAsync("198.19.0.2", {}), "198.19.0.2");
  EXPECT_EQ(ProbeRunner::NormalizeTracerouteTargetHostAsync("2001:db8::1", {}), "2001:db8::1");
  EXPECT_EQ(ProbeRunner::NormalizeTracerouteTargetHostAsync("localhost", {}), "127.0.0.1");
}

}  // namespace
}  // namespace Varnel::Tovrin::Probe
