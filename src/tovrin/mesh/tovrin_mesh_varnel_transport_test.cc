/*
 * Tests the transport against QueuedClient, a fake HTTP client that answers each request from a
 * queue of canned responses and records every request. The cases cover the conditional plan fetch
 * and its one-plan cache, and the refusal of plan hashes that cannot be quoted. They also check
 * the method, route, body and content type of the uploads, the wording of failure messages, and a
 * plan body that is not JSON.
 */
#include "tovrin/mesh/tovrin_mesh_varnel_transport.h"

#include <deque>

#include <gtest/gtest.h>

#include "shared/diagnostics/errors.h"
#include "tovrin/contracts/tovrin_mesh_json_context.h"

namespace Varnel::Tovrin::Mesh {
namespace {

using Shared::Diagnostics::HttpRequestError;
using Shared::Diagnostics::JsonError;
using Shared::Http::HttpRequest;
using Shared::Http::HttpResponse;

class QueuedClient final : public Shared::Http::IHttpClient {
 public:
  std::deque<HttpResponse> answers;
  std::vector<HttpRequest> requests;
  HttpResponse Send(const HttpRequest& request, std::stop_token) override {
    requests.push_back(request);
    // Each Send takes one queued answer. Calling front on an empty deque is undefined, so every
    // test queues exactly as many answers as it makes calls.
    HttpResponse answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void Queue(int status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    answers.push_back(std::move(response));
  }
  // Returns the first If-None-Match value of the index-th request; at() throws if fewer requests
  // were made.
  std::optional<std::string> IfNoneMatch(std::size_t index) const {
    for (const auto& header : requests.at(index).headers) {
      if (header.name == "If-None-Match") return header.value;
    }
    return std::nullopt;
  }
};

// A one-entry plan with hash "abc", used as the first plan to cache.
constexpr std::string_view kPlan =
    R"({"plan_hash":"abc","entries":[{"test_key":"icmp:1","protocol_kind":"icmp","ip_version_kind":"ipv4",)"
    R"("target_host":"192.0.2.1","interval_seconds":60}]})";

TEST(TovrinMeshVarnelTransportTest, ConditionalPlanFetchWithOnePlanCache) {
  auto client = std::make_shared<QueuedClient>();
  TovrinMeshVarnelTransport transport(client, "https://varnel.test//");
  // The four answers drive four fetches: a fresh plan, a 304 that must give that plan back, a plan
  // with a blank hash and null entries, and a literal null body.
  client->Queue(200, std::string(kPlan));
  client->Queue(304, "");
  client->Queue(200, R"({"plan_hash":"  ","entries":null})");
  client->Queue(200, "null");
  const auto first = transport.FetchMeasurementPlanAsync({});
  EXPECT_EQ(client->requests[0].url, "https://varnel.test/v1/api/clients/me/tovrin/measurement-plan");
  EXPECT_EQ(client->requests[0].method, "GET");
  EXPECT_EQ(client->IfNoneMatch(0), std::nullopt);
  ASSERT_EQ(first->entries->size(), 1u);
  // shared_ptr equality compares pointers, so this passes only when the very same cached object
  // comes back.
  EXPECT_EQ(transport.FetchMeasurementPlanAsync({}), first);  // the cached plan itself, not a copy
  EXPECT_EQ(client->IfNoneMatch(1), "\"abc\"");
  const auto blank = transport.FetchMeasurementPlanAsync({});
  // The blank hash becomes "empty" and the null entries become an empty list. The request for this
  // fetch still carried "abc", because the cache held that plan when the request was sent.
  EXPECT_EQ(blank->plan_hash, "empty");
  EXPECT_EQ(blank->entries, std::vector<Contracts::TovrinMeasurementPlanEntry>{});
  EXPECT_EQ(client->IfNoneMatch(2), "\"abc\"");
  EXPECT_EQ(transport.FetchMeasurementPlanAsync({})->plan_hash, "empty");
  // The normalized blank plan was cached, so the null-body fetch sent "empty" as its tag.
  EXPECT_EQ(client->IfNoneMatch(3), "\"empty\"");
}

TEST(TovrinMeshVarnelTransportTest, A304WithoutCachedPlanFails) {
  auto client = std::make_shared<QueuedClient>();
  TovrinMeshVarnelTransport transport(client, "https://varnel.test");
  // With nothing cached, the 304 goes to EnsureSuccessOrThrow and comes out as a failure carrying
  // status 304.
  client->Queue(304, "");
  try {
    transport.FetchMeasurementPlanAsync({});
    FAIL();
  } catch (const HttpRequestError& error) {
    EXPECT_EQ(error.Status(), 304);
    EXPECT_EQ(error.Message(), "Tovrin measurement plan request failed with HTTP 304 (NotModified).");
  }
}

TEST(TovrinMeshVarnelTransportTest, PlanHashThatCannotBeQuotedIsRefusedAndNeverCached) {
  // These are JSON escapes inside the body, so the parsed hashes hold a quote, a backslash, a CR
  // LF followed by a header line, a space, a non-ASCII "é" and a NUL byte.
  for (const char* hash : {R"(a\"b)", R"(a\\b)", R"(a\r\nX-Injected: 1)", R"(a b)", "caf\u00e9", R"(a\u0000)"}) {
    auto client = std::make_shared<QueuedClient>();
    TovrinMeshVarnelTransport transport(client, "https://varnel.test");
    client->Queue(200, std::string(R"({"plan_hash":")") + hash + R"(","entries":[]})");
    client->Queue(200, std::string(kPlan));
    EXPECT_THROW(transport.FetchMeasurementPlanAsync({}), JsonError) << hash;
    transport.FetchMeasurementPlanAsync({});
    // The second fetch carries no If-None-Match, which shows that the refused hash never entered
    // the cache.
    EXPECT_EQ(client->IfNoneMatch(1), std::nullopt) << hash;
  }
}

TEST(TovrinMeshVarnelTransportTest, UploadsUseTheirMethodsRoutesAndJsonBodies) {
  auto client = std::make_shared<QueuedClient>();
  TovrinMeshVarnelTransport transport(client, "https://varnel.test/");
  // 200 and 204 both count as success, so neither upload throws.
  client->Queue(200, "");
  client->Queue(204, "");
  Contracts::TovrinNetworkInventoryRequest inventory;
  inventory.gateway_ipv4 = "10.0.0.1";
  transport.PublishNetworkInventoryAsync(inventory, {});
  Contracts::TovrinProbeResultBatchRequest batch;
  batch.results.emplace_back().test_key = "k";
  transport.PublishProbeResultsAsync(batch, {});
  EXPECT_EQ(client->requests[0].method, "PUT");
  EXPECT_EQ(client->requests[0].url, "https://varnel.test/v1/api/clients/me/tovrin/network-inventory");
  EXPECT_EQ(client->requests[0].body, Contracts::TovrinMeshJsonContext::Serialize(inventory));
  EXPECT_EQ(client->requests[0].content_type, "application/json; charset=utf-8");
  EXPECT_EQ(client->requests[1].method, "POST");
  EXPECT_EQ(client->requests[1].url, "https://varnel.test/v1/api/clients/me/tovrin/probe-results");
  EXPECT_EQ(client->requests[1].body, Contracts::TovrinMeshJsonContext::Serialize(batch));
}

TEST(TovrinMeshVarnelTransportTest, FailureMessages) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // A trimmed "error" string wins. HTML, empty, array, numeric-error and blank-error bodies fall
  // back to the status and its name, and 599 has no name, so its number is repeated.
  const Case cases[] = {
      {403, R"({"error":"  agent disabled  "})", "Tovrin probe results request failed: agent disabled"},
      {500, "<html>boom</html>", "Tovrin probe results request failed with HTTP 500 (InternalServerError)."},
      {500, "", "Tovrin probe results request failed with HTTP 500 (InternalServerError)."},
      {500, "[1,2]", "Tovrin probe results request failed with HTTP 500 (InternalServerError)."},
      {500, R"({"error":7})", "Tovrin probe results request failed with HTTP 500 (InternalServerError)."},
      {503, R"({"error":"   "})", "Tovrin probe results request failed with HTTP 503 (ServiceUnavailable)."},
      {418, "", "Tovrin probe results request failed with HTTP 418 (ImATeapot)."},
      {599, "", "Tovrin probe results request failed with HTTP 599 (599)."},
  };
  for (const Case& c : cases) {
    auto client = std::make_shared<QueuedClient>();
    TovrinMeshVarnelTransport transport(client, "https://varnel.test");
    client->Queue(c.status, c.body);
    try {
      transport.PublishProbeResultsAsync({}, {});
      // ADD_FAILURE does not end the test, so the loop goes on to the remaining cases.
      ADD_FAILURE() << c.status;
    } catch (const HttpRequestError& error) {
      EXPECT_EQ(error.Status(), c.status);
      EXPECT_EQ(error.Message(), c.message);
    }
  }
}

TEST(TovrinMeshVarnelTransportTest, MalformedPlanIsAJsonError) {
  auto client = std::make_shared<QueuedClient>();
  TovrinMeshVarnelTransport transport(client, "https://varnel.test");
  client->Queue(200, "{not json");
  // A body that cannot be parsed comes out of the fetch as JsonError, not as an HTTP error.
  EXPECT_THROW(transport.FetchMeasurementPlanAsync({}), JsonError);
}

}  // namespace
}  // namespace Varnel::Tovrin::Mesh
