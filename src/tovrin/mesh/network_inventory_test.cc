/*
 * Checks each stage of the inventory pass on its own. IPv4 parsing and public classification are
 * checked against a table, and the egress resolver against a scripted HTTP client. The collector
 * is run with a fixed interface list and a recording resolver, the Linux source against /sys, and
 * the route parser against a literal table.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "shared/diagnostics/errors.h"
#include "testing/support/log_capture.h"
#include "tovrin/mesh/ipv4_network_classification.h"
#include "tovrin/mesh/network_interface_source.h"
#include "tovrin/mesh/network_inventory_collector.h"
#include "tovrin/mesh/public_egress_resolver.h"

namespace Varnel::Tovrin::Mesh {
namespace {

TEST(Ipv4NetworkClassificationTest, PublicTable) {
  struct Case {
    const char* text;
    bool parses;
    bool is_public;
  };
  const Case cases[] = {
      {"203.0.113.7", true, true},      {" 203.0.113.7\n", true, true},  {"198.51.100.4", true, true},
      {"10.0.0.5", true, false},        {"172.15.0.1", true, true},      {"172.16.0.1", true, false},
      {"172.31.255.255", true, false},  {"172.32.0.1", true, true},      {"192.168.1.1", true, false},
      {"192.169.0.1", true, true},      {"127.0.0.1", true, false},      {"169.254.1.1", true, false},
      {"100.63.255.255", true, true},   {"100.64.0.1", true, false},     {"100.127.255.254", true, false},
      {"100.128.0.1", true, true},      {"0.1.2.3", true, false},        {"224.0.0.1", true, false},
      {"239.255.255.255", true, false}, {"240.0.0.1", true, false},      {"255.255.255.255", true, false},
      {"223.255.255.255", true, true},  {"1.2.3", false, false},         {"1", false, false},
      {"0x7f.0.0.1", false, false},     {"1.2.3.256", false, false},     {"1.2.3.4.5", false, false},
      {"1..3.4", false, false},         {"1.2.3.0004", false, false},    {"::1", false, false},
      {"", false, false},               {"<html>", false, false},        {"1.2.3.4 5", false, false},
  };
  // Both functions are checked for every case, and the input is streamed into the message so a
  // failure names it.
  for (const Case& c : cases) {
    EXPECT_EQ(Ipv4NetworkClassification::TryParseIpv4(c.text).has_value(), c.parses) << c.text;
    EXPECT_EQ(Ipv4NetworkClassification::IsValidPublicIpv4(c.text), c.is_public) << c.text;
  }
  // Parts with leading zeros, up to three digits, are accepted and the zeros are dropped in
  // canonical form.
  EXPECT_EQ(Ipv4NetworkClassification::CanonicalPublicIpv4("203.000.113.007"), "203.0.113.7");
}

// Counts each Send and hands the request to `answer`, which must be set before use.
class ScriptedEgressClient final : public Shared::Http::IHttpClient {
 public:
  std::function<Shared::Http::HttpResponse(const Shared::Http::HttpRequest&)> answer;
  int calls = 0;
  Shared::Http::HttpResponse Send(const Shared::Http::HttpRequest& request, std::stop_token) override {
    ++calls;
    return answer(request);
  }
};

Shared::Http::HttpResponse Answer(int status, std::string body) {
  Shared::Http::HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// Each case gives the primary, the configured URL, the scripted answer, the expected egress, the
// expected number of HTTP calls, and the one warning expected or none. A missing, blank or public
// primary expects zero calls.
TEST(PublicEgressResolverTest, AnswerTable) {
  struct Case {
    const char* name;
    std::optional<std::string> primary;
    std::string url;
    std::function<Shared::Http::HttpResponse(const Shared::Http::HttpRequest&)> answer;
    std::optional<std::string> egress;
    int calls;
    const char* warning;
  };
  // ok(body) builds an answer that always returns status 200 with that body.
  const auto ok = [](std::string body) { return [body](const auto&) { return Answer(200, body); }; };
  const Case cases[] = {
      {"no primary", std::nullopt, "https://egress.test/", ok("203.0.113.7"), std::nullopt, 0, nullptr},
      {"blank primary", " ", "https://egress.test/", ok("203.0.113.7"), std::nullopt, 0, nullptr},
      {"public primary", " 198.51.100.4 ", "https://egress.test/", ok("203.0.113.7"), "198.51.100.4", 0, nullptr},
      {"private primary asks", "10.0.0.5", "https://egress.test/", ok("203.0.113.7\n"), "203.0.113.7", 1, nullptr},
      {"no url", "10.0.0.5", "  ", ok("203.0.113.7"), std::nullopt, 0,
       "Public egress probe skipped: probe URL is not configured."},
      {"private answer", "10.0.0.5", "https://egress.test/", ok("192.168.1.1"), std::nullopt, 1,
       "Public egress probe failed: response was not a valid public IPv4 address."},
      {"html answer", "10.0.0.5", "https://egress.test/", ok("<html>hi</html>"), std::nullopt, 1,
       "Public egress probe failed: response was not a valid public IPv4 address."},
      {"shorthand answer", "10.0.0.5", "https://egress.test/", ok("3405803783"), std::nullopt, 1,
       "Public egress probe failed: response was not a valid public IPv4 address."},
      {"503", "10.0.0.5", "https://egress.test/", [](const auto&) { return Answer(503, "203.0.113.7"); }, std::nullopt,
       1, "Public egress probe failed: service returned status 503."},
      {"no answer", "10.0.0.5", "https://egress.test/",
       [](const auto&) -> Shared::Http::HttpResponse { throw Shared::Diagnostics::HttpRequestError("down"); },
       std::nullopt, 1, "Public egress probe failed: could not reach the configured probe service."},
  };
  for (const Case& c : cases) {
    auto client = std::make_shared<ScriptedEgressClient>();
    // Also checks that every request is a GET to the trimmed URL; the cases expecting zero calls
    // never get here.
    client->answer = [&](const Shared::Http::HttpRequest& request) {
      EXPECT_EQ(request.method, "GET");
      EXPECT_EQ(request.url, "https://egress.test/");
      return c.answer(request);
    };
    // A fresh capture per case, so the line count covers only that case.
    Varnel::Testing::LogCapture log;
    PublicEgressResolver resolver(client, c.url, log.Logger());
    EXPECT_EQ(resolver.ResolveAsync(c.primary, {}), c.egress) << c.name;
    EXPECT_EQ(client->calls, c.calls) << c.name;
    // A failing case logs exactly one warning; a success logs none.
    EXPECT_EQ(log.Lines().size(), c.warning ? 1u : 0u) << c.name;
    if (c.warning) {
      EXPECT_TRUE(log.Contains(c.warning)) << c.name << ": " << log.Joined();
    }
  }
}

// The client requests the stop itself before throwing, so the catch in ResolveAsync sees the
// request and rethrows instead of logging. The logger is null here, which exercises the
// null-logger fallback.
TEST(PublicEgressResolverTest, StopPassesTheFailureOn) {
  auto client = std::make_shared<ScriptedEgressClient>();
  std::stop_source stop;
  client->answer = [&](const auto&) -> Shared::Http::HttpResponse {
    stop.request_stop();
    throw Shared::Diagnostics::CanceledError("stopped");
  };
  PublicEgressResolver resolver(client, "https://egress.test/", nullptr);
  EXPECT_THROW(resolver.ResolveAsync("10.0.0.5", stop.get_token()), Shared::Diagnostics::CanceledError);
}

// Returns a copy of the same list on every call.
class FixedInterfaces final : public INetworkInterfaceSource {
 public:
  explicit FixedInterfaces(std::vector<NetworkInterfaceInfo> list) : list_(std::move(list)) {}
  std::vector<NetworkInterfaceInfo> ListInterfaces() const override { return list_; }

 private:
  std::vector<NetworkInterfaceInfo> list_;
};

// `asked` is doubly optional, so "never called" (empty outer) is distinct from "called without a
// primary" (outer holding nullopt).
class RecordingEgress final : public IPublicEgressResolver {
 public:
  std::optional<std::optional<std::string>> asked;
  std::optional<std::string> ResolveAsync(const std::optional<std::string>& primary, std::stop_token) override {
    asked = primary;
    return "203.0.113.7";
  }
};

TEST(NetworkInventoryCollectorTest, ListsUpIpv4InterfacesAndPicksPrimaryAndGateway) {
  auto egress = std::make_shared<RecordingEgress>();
  const Contracts::TovrinUtcTime now(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1));
  NetworkInventoryCollector collector(
      egress,
      std::make_shared<FixedInterfaces>(std::vector<NetworkInterfaceInfo>{
          {"lo", true, {"127.0.0.1"}, {}},
          {"down0", false, {"192.0.2.9"}, {"192.0.2.1"}},
          {"v6only", true, {}, {"192.0.2.77"}},
          {"eth0", true, {"127.0.1.1", "10.0.0.5", "10.0.0.6"}, {"10.0.0.1", "10.0.0.2"}},
          {"eth1", true, {"10.1.0.5"}, {"10.1.0.1"}},
      }),
      [now] { return now; });
  const Contracts::TovrinNetworkInventoryRequest inventory = collector.CollectAsync({});
  // The resolver receives exactly the chosen primary.
  EXPECT_EQ(egress->asked, std::optional<std::string>("10.0.0.5"));
  EXPECT_EQ(inventory.collected_at_utc, now);
  EXPECT_EQ(inventory.primary_interface_ipv4, "10.0.0.5");
  EXPECT_EQ(inventory.public_egress_ipv4, "203.0.113.7");
  EXPECT_EQ(inventory.primary_public_ipv4, "203.0.113.7");
  EXPECT_EQ(inventory.gateway_ipv4, "10.0.0.1");
  EXPECT_EQ(inventory.dns_resolvers, std::nullopt);
  EXPECT_EQ(inventory.route_prefixes, std::vector<std::string>{});
  EXPECT_EQ(inventory.interfaces, (std::vector<Contracts::TovrinInterfaceSnapshot>{
                                      {"lo", {"127.0.0.1"}},
                                      {"eth0", {"127.0.1.1", "10.0.0.5", "10.0.0.6"}},
                                      {"eth1", {"10.1.0.5"}}}));
}

// Runs against the real host: links without a readable operstate file are skipped, but at least
// one link must be compared.
TEST(NetworkInterfaceSourceTest, UpIsTheKernelsOperationalState) {
  // Each link of this namespace against its state in /sys: "up" only, not
  // the "unknown" of loopback.
  std::size_t compared = 0;
  for (const NetworkInterfaceInfo& info : CreateSystemNetworkInterfaceSource()->ListInterfaces()) {
    std::ifstream file("/sys/class/net/" + info.name + "/operstate");
    std::string state;
    if (!(file >> state)) continue;
    EXPECT_EQ(info.up, state == "up") << info.name << " is " << state;
    ++compared;
  }
  EXPECT_GT(compared, 0u);
}

// Five lines beyond the header. eth0's default route (flags 3) is kept. eth0's local route has a
// zero gateway and is skipped. eth1's route via 01FEA8C0 gives 192.168.254.1. eth2's flags 1 lack
// RTF_GATEWAY, so it is skipped. The last line has too few fields.
TEST(NetworkInventoryCollectorTest, ParsesGatewaysFromTheRouteTable) {
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "eth0\t0000000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth1\t0000A8C0\t01FEA8C0\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth2\t00000000\t0100000A\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
      "broken line\n";
  EXPECT_EQ(ParseProcNetRouteGateways(table),
            (std::vector<std::pair<std::string, std::string>>{{"eth0", "10.0.0.1"}, {"eth1", "192.168.254.1"}}));
}

}  // namespace
}  // namespace Varnel::Tovrin::Mesh
