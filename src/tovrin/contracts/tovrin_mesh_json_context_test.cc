/*
 * Tests TovrinMeshJsonContext on text. Golden strings fix the exact output of each Serialize
 * overload, including field order, nulls, escaping and number form, and round trips check that
 * reading gives back equal records. The plan tests drive DeserializeMeasurementPlan through
 * defaults, unknown members, per-entry rejections with their indices, document-level refusals,
 * repeated members and the entry limit, catching errors through PlanError.
 */
#include "tovrin/contracts/tovrin_mesh_json_context.h"

#include <gtest/gtest.h>

#include "shared/diagnostics/errors.h"

namespace Varnel::Tovrin::Contracts {
namespace {

using namespace std::chrono;
using Shared::Diagnostics::JsonError;

// Builds a time on one fixed day from hours, minutes, seconds and TovrinTicks. The goldens imply
// 100 ns ticks: 1,230,000 ticks write as ".123" and 9,999,999 as ".999", cut rather than rounded.
TovrinUtcTime At(int h, int mi, int s, std::int64_t ticks = 0) {
  return time_point_cast<TovrinTicks>(sys_days(year(2025) / 1 / 2)) + hours(h) + minutes(mi) + seconds(s) +
         TovrinTicks(ticks);
}

// Returns the JsonError message, or "(no error)", so each case compares text; the plan itself is
// discarded.
std::string PlanError(std::string_view json) {
  try {
    TovrinMeshJsonContext::DeserializeMeasurementPlan(json);
  } catch (const JsonError& error) {
    return error.Message();
  }
  return "(no error)";
}

TEST(TovrinMeshJsonContextTest, ResultWithoutMeasurementsWritesAllPropertiesInOrder) {
  // Only a few fields are set: the default kinds write as "icmp" and "ipv4", each unset optional
  // as null, and a loss of 100 in integer form.
  TovrinProbeResultItem result;
  result.timestamp_utc = At(12, 0, 0, 9'999'999);
  result.test_key = "icmp:a";
  result.status_kind = TovrinProbeStatusKind::Unreachable;
  result.target_host = "192.0.2.1";
  result.loss_percent = 100;
  EXPECT_EQ(TovrinMeshJsonContext::Serialize(result),
            R"({"timestamp_utc":"2025-01-02T12:00:00.999Z","test_key":"icmp:a","protocol_kind":"icmp",)"
            R"("ip_version_kind":"ipv4","status_kind":"unreachable","target_host":"192.0.2.1","target_agent_id":null,)"
            R"("rtt_ms":null,"loss_percent":100,"error_phase_kind":null,"path_hash":null,"asn_path":null,)"
            R"("trace_id":null,"source_agent_id":null,"path_direction_kind":null,"path_round_id":null,"hops":null})");
}

TEST(TovrinMeshJsonContextTest, TracerouteBatchGolden) {
  TovrinProbeResultItem result;
  result.timestamp_utc = At(8, 9, 10, 1'230'000);
  result.test_key = "path:0123456789abcdef0123456789abcdef:return";
  result.protocol_kind = TovrinProtocolKind::Traceroute;
  result.ip_version_kind = TovrinIpVersionKind::Ipv6;
  result.target_host = "198.18.1.2";
  result.target_agent_id = "01234567-89ab-cdef-0123-456789abcdef";
  result.rtt_ms = 5.062;
  result.loss_percent = 33.3;
  result.path_hash = "ABCDEF0123456789";
  result.trace_id = "11111111-2222-3333-4444-555555555555";
  result.path_direction_kind = TovrinPathDirectionKind::Return;
  result.path_round_id = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  // Hops are built positionally in field order: index, ip, rtt, loss, hostname, asn; a loss of 0
  // writes 0, not null.
  result.hops = std::vector<TovrinTracerouteHopItem>{{1, "198.18.0.1", 0.25, 0, std::nullopt, std::nullopt},
                                                     {2, "*", std::nullopt, 100, std::nullopt, std::nullopt}};
  TovrinProbeResultBatchRequest batch{{result}};
  const std::string json = TovrinMeshJsonContext::Serialize(batch);
  EXPECT_EQ(json,
            R"({"results":[{"timestamp_utc":"2025-01-02T08:09:10.123Z",)"
            R"("test_key":"path:0123456789abcdef0123456789abcdef:return","protocol_kind":"traceroute",)"
            R"("ip_version_kind":"ipv6","status_kind":"success","target_host":"198.18.1.2",)"
            R"("target_agent_id":"01234567-89ab-cdef-0123-456789abcdef","rtt_ms":5.062,"loss_percent":33.3,)"
            R"("error_phase_kind":null,"path_hash":"ABCDEF0123456789","asn_path":null,)"
            R"("trace_id":"11111111-2222-3333-4444-555555555555","source_agent_id":null,)"
            R"("path_direction_kind":"return","path_round_id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",)"
            R"("hops":[{"hop_index":1,"hop_ip":"198.18.0.1","rtt_ms":0.25,"loss_percent":0,)"
            R"("reverse_hostname":null,"asn":null},{"hop_index":2,"hop_ip":"*","rtt_ms":null,"loss_percent":100,)"
            R"("reverse_hostname":null,"asn":null}]}]})");
  // The batch reads back to the same values, with the time cut to milliseconds.
  std::optional<TovrinProbeResultBatchRequest> back = TovrinMeshJsonContext::DeserializeProbeResultBatch(json);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->results.size(), 1u);
  TovrinProbeResultItem expected = result;
  expected.timestamp_utc = At(8, 9, 10, 1'230'000);
  // Equality covers every field, hops included, so any member the reader skips or misreads fails
  // here.
  EXPECT_EQ(back->results[0], expected);
}

TEST(TovrinMeshJsonContextTest, StringsUseConservativeEscaping) {
  TovrinProbeResultItem result;
  result.test_key = "a\"b\\c<d>&'+`\n\x01\x7f\xC3\xA9\xF0\x9F\x98\x80\xFF";
  const std::string json = TovrinMeshJsonContext::Serialize(result);
  EXPECT_NE(json.find(R"("test_key":"a\u0022b\\c\u003Cd\u003E\u0026\u0027\u002B\u0060\n\u0001\u007F\u00E9\uD83D\uDE00\uFFFD")"),
            std::string::npos)
      << json;
}

TEST(TovrinMeshJsonContextTest, InventoryGolden) {
  TovrinNetworkInventoryRequest inventory;
  inventory.collected_at_utc = At(12, 0, 0);
  inventory.primary_interface_ipv4 = "10.0.0.5";
  inventory.public_egress_ipv4 = "203.0.113.7";
  inventory.primary_public_ipv4 = "203.0.113.7";
  // An empty route_prefixes writes [] while the unset dns_resolvers writes null, and the read-back
  // keeps that difference.
  inventory.route_prefixes = std::vector<std::string>{};
  inventory.interfaces = std::vector<TovrinInterfaceSnapshot>{{"eth0", {"10.0.0.5", "10.0.0.6"}}};
  const std::string json = TovrinMeshJsonContext::Serialize(inventory);
  EXPECT_EQ(json,
            R"({"collected_at_utc":"2025-01-02T12:00:00Z","primary_interface_ipv4":"10.0.0.5",)"
            R"("public_egress_ipv4":"203.0.113.7","primary_public_ipv4":"203.0.113.7","gateway_ipv4":null,)"
            R"("dns_resolvers":null,"route_prefixes":[],)"
            R"("interfaces":[{"name":"eth0","addresses":["10.0.0.5","10.0.0.6"]}]})");
  EXPECT_EQ(TovrinMeshJsonContext::DeserializeNetworkInventory(json), inventory);
}

TEST(TovrinMeshJsonContextTest, PlanEntryDefaultsAndUnknownProperties) {
  // Unknown members at the root and inside the entry are passed over. The missing kinds, interval
  // and port keep their defaults, and the upper-case GUID comes back lower-cased.
  std::optional<TovrinMeasurementPlanResponse> plan = TovrinMeshJsonContext::DeserializeMeasurementPlan(
      R"({"plan_hash":"abc","newer_field":{"x":[1,2]},"entries":[{"test_key":"k","target_host":"h",)"
      R"("path_round_id":"AAAAAAAA-bbbb-cccc-dddd-eeeeeeeeeeee","future":true}]})");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->plan_hash, "abc");
  ASSERT_TRUE(plan->entries.has_value());
  ASSERT_EQ(plan->entries->size(), 1u);
  const TovrinMeasurementPlanEntry& entry = plan->entries->front();
  EXPECT_EQ(entry.protocol_kind, TovrinProtocolKind::Icmp);
  EXPECT_EQ(entry.ip_version_kind, TovrinIpVersionKind::Ipv4);
  EXPECT_EQ(entry.interval_seconds, 60);
  EXPECT_FALSE(entry.target_port.has_value());
  EXPECT_EQ(entry.path_round_id, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  EXPECT_TRUE(plan->rejected_entries.empty());

  // A null body gives no plan, while "{}" gives a plan with neither hash nor entries.
  EXPECT_FALSE(TovrinMeshJsonContext::DeserializeMeasurementPlan("null").has_value());
  std::optional<TovrinMeasurementPlanResponse> bare = TovrinMeshJsonContext::DeserializeMeasurementPlan("{}");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->plan_hash.has_value());
  EXPECT_FALSE(bare->entries.has_value());
}

// Each bad entry is set aside with its reason; the good ones still run.
TEST(TovrinMeshJsonContextTest, BadEntriesAreRefusedOneByOne) {
  const struct {
    std::string entry;
    std::string reason;
  } cases[] = {
      {R"({"protocol_kind":null})", "protocol kind is required."},
      {R"({"protocol_kind":3})", "The JSON value of 'protocol_kind' must be a string."},
      {R"({"protocol_kind":"quic"})",
       "protocol kind must be one of: icmp, tcp, dns, http, https, tls, udp, traceroute."},
      {R"({"ip_version_kind":"v5"})", "ip version must be one of: ipv4, ipv6."},
      {R"({"path_round_id":"aaaaaaaabbbbccccddddeeeeeeeeeeee"})",
       "The JSON value of 'path_round_id' must be a GUID in the form 00000000-0000-0000-0000-000000000000."},
      {R"({"path_round_id":"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}"})",
       "The JSON value of 'path_round_id' must be a GUID in the form 00000000-0000-0000-0000-000000000000."},
      {R"({"target_port":"443"})", "The JSON value of 'target_port' must be a whole number within the 32-bit range."},
      {R"({"target_port":4294967296})",
       "The JSON value of 'target_port' must be a whole number within the 32-bit range."},
      {R"({"interval_seconds":60.5})",
       "The JSON value of 'interval_seconds' must be a whole number within the 32-bit range."},
      {R"({"interval_seconds":null})",
       "The JSON value of 'interval_seconds' must be a whole number within the 32-bit range."},
      {R"({"target_host":7})", "The JSON value of 'target_host' must be a string."},
      {R"(null)", "The JSON value of 'entries' must be an object."},
      {R"([])", "The JSON value of 'entries' must be an object."},
  };
  // Each bad entry follows a good one, so the good one is kept and the rejection carries index 1.
  // Null is refused for interval_seconds even though leaving it out would keep 60.
  for (const auto& c : cases) {
    std::optional<TovrinMeasurementPlanResponse> plan = TovrinMeshJsonContext::DeserializeMeasurementPlan(
        R"({"plan_hash":"p","entries":[{"test_key":"good"},)" + c.entry + "]}");
    ASSERT_TRUE(plan.has_value()) << c.entry;
    ASSERT_EQ(plan->entries->size(), 1u) << c.entry;
    EXPECT_EQ(plan->entries->front().test_key, "good");
    ASSERT_EQ(plan->rejected_entries.size(), 1u) << c.entry;
    EXPECT_EQ(plan->rejected_entries[0], (TovrinRejectedPlanEntry{1, c.reason})) << c.entry;
  }
}

TEST(TovrinMeshJsonContextTest, DocumentLevelRefusals) {
  // deep is 65 nested arrays, one past kMaxDepth; deep_ok is an object holding 63 nested arrays,
  // 64 levels in all, and passes.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  const std::string deep_ok = R"({"x":)" + std::string(63, '[') + std::string(63, ']') + "}";
  const struct {
    std::string json;
    std::string message_start;
  } cases[] = {
      {R"({"plan_hash":"a",})", "The JSON value could not be read"},
      {R"({"plan_hash":"a" /* c */})", "The JSON value could not be read"},
      {R"({"entries":[{"test_key":"a"},]})", "The JSON value could not be read"},
      {"", "The JSON value could not be read"},
      {deep, "The JSON value is nested deeper than 64 levels."},
      {R"({"plan_hash":5})", "The JSON value of 'plan_hash' must be a string."},
      {R"({"entries":{}})", "The JSON value of 'entries' must be an array."},
      {R"([1])", "The JSON value of 'measurement plan' must be an object."},
  };
  // rfind at position 0 tests only for a prefix, since parser messages append the library's own
  // detail after the fixed text.
  for (const auto& c : cases) EXPECT_EQ(PlanError(c.json).rfind(c.message_start, 0), 0u) << c.json << " -> " << PlanError(c.json);
  EXPECT_EQ(PlanError(deep_ok), "(no error)");
  // Brackets inside strings do not count toward the depth.
  EXPECT_EQ(PlanError(R"({"plan_hash":")" + std::string(100, '[') + R"("})"), "(no error)");
}

// Members are read as the parser meets them, but a repeated name still
// counts by its last value and every other member, however large, is passed
// over, as when the whole document was read first.
TEST(TovrinMeshJsonContextTest, StreamedPlanReadsLikeTheWholeDocument) {
  // In the third case a plan_hash array is overridden by the later string. In the last, "entries"
  // nested inside "other" is ignored, and the real list's first element is an array, so it is
  // rejected at index 0 while b is kept.
  const struct {
    std::string json;
    std::optional<std::string> plan_hash;
    std::optional<std::vector<std::string>> test_keys;
    std::vector<std::size_t> rejected;
  } cases[] = {
      {R"({"entries":[{"test_key":"a"}],"plan_hash":"p","entries":[{"test_key":"b"},1]})", "p",
       std::vector<std::string>{"b"}, {1}},
      {R"({"entries":[{"test_key":"a"}],"entries":null,"plan_hash":"p"})", "p", std::nullopt, {}},
      {R"({"plan_hash":[1,{"x":2}],"plan_hash":"q","entries":[]})", "q", std::vector<std::string>{}, {}},
      {R"({"other":[[{"entries":[{"test_key":"x"}]}]],"entries":[[{"test_key":"a"}],{"test_key":"b"}]})",
       std::nullopt, std::vector<std::string>{"b"}, {0}},
  };
  for (const auto& c : cases) {
    std::optional<TovrinMeasurementPlanResponse> plan = TovrinMeshJsonContext::DeserializeMeasurementPlan(c.json);
    ASSERT_TRUE(plan.has_value()) << c.json;
    EXPECT_EQ(plan->plan_hash, c.plan_hash) << c.json;
    ASSERT_EQ(plan->entries.has_value(), c.test_keys.has_value()) << c.json;
    if (c.test_keys) {
      std::vector<std::string> keys;
      // An entry without a test key is recorded as the empty string so the key lists can be
      // compared.
      for (const auto& entry : *plan->entries) keys.push_back(entry.test_key.value_or(""));
      EXPECT_EQ(keys, *c.test_keys) << c.json;
    }
    std::vector<std::size_t> rejected;
    for (const auto& entry : plan->rejected_entries) rejected.push_back(entry.index);
    EXPECT_EQ(rejected, c.rejected) << c.json;
  }
  // A refusal of the plan's shape, or malformed JSON, wins over its entries.
  EXPECT_EQ(PlanError(R"({"entries":[1,2],"plan_hash":{"a":[1]}})"),
            "The JSON value of 'plan_hash' must be a string.");
  EXPECT_EQ(PlanError(R"({"entries":{"a":[{"test_key":"k"}]}})"), "The JSON value of 'entries' must be an array.");
  EXPECT_EQ(PlanError(R"([{"plan_hash":"p"},{"entries":[]}])"),
            "The JSON value of 'measurement plan' must be an object.");
  EXPECT_EQ(PlanError(R"({"entries":[1,{"test_key":"k"}],)").rfind("The JSON value could not be read", 0), 0u);
}

// Entries past the limit are counted, not read, whatever they hold.
TEST(TovrinMeshJsonContextTest, PlanEntriesPastTheLimitAreDropped) {
  // The first entry is udp, so finding it at the front shows reading starts at index 0. The four
  // extra entries include an invalid protocol, yet none is rejected because none is read: three
  // are dropped at their start and the 7 at its value.
  const std::size_t limit = TovrinMeshJsonContext::kMaxPlanEntries;
  std::string json = R"({"plan_hash":"big","entries":[)";
  for (std::size_t i = 0; i < limit; ++i) json += i == 0 ? R"({"protocol_kind":"udp"},)" : R"({"test_key":"k"},)";
  json += R"({"test_key":"past"},[1],7,{"protocol_kind":"quic"}]})";
  std::optional<TovrinMeasurementPlanResponse> plan = TovrinMeshJsonContext::DeserializeMeasurementPlan(json);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->entries->size(), limit);
  EXPECT_EQ(plan->entries->front().protocol_kind, TovrinProtocolKind::Udp);
  EXPECT_EQ(plan->entries->back().test_key, "k");
  EXPECT_TRUE(plan->rejected_entries.empty());
  EXPECT_EQ(plan->dropped_entries, 4u);
}

// 1.0 writes as "1" and 0.1 + 0.2 as 0.30000000000000004, the fewest digits that read back to the
// same double.
TEST(TovrinMeshJsonContextTest, NumbersUseTheShortestRoundTripForm) {
  TovrinProbeResultItem result;
  result.rtt_ms = 1.0;
  result.loss_percent = 0.1 + 0.2;
  const std::string json = TovrinMeshJsonContext::Serialize(result);
  EXPECT_NE(json.find(R"("rtt_ms":1,"loss_percent":0.30000000000000004)"), std::string::npos) << json;
  // A result made for an entry without test key says so with null.
  EXPECT_NE(json.find(R"("test_key":null,)"), std::string::npos) << json;
}

}  // namespace
}  // namespace Varnel::Tovrin::Contracts
