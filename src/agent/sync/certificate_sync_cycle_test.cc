// The sync cycle end to end against the loopback test server: manifest with
// entity tags, conditional downloads, atomic deployment, hooks, and the ways
// a cycle ends.
#include "agent/sync/certificate_sync_cycle.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/sync/deploy_file_system.h"
#include "agent/sync/http_date.h"
#include "agent/sync/sync_test_environment.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "shared/diagnostics/errors.h"
#include "testing/support/log_capture.h"

namespace Varnel::Agent::Sync {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Testing::ReadFile;
using Testing::TestGrantedCertificate;
using Testing::TestResponse;

TestGrantedCertificate Row(std::string name) {
  TestGrantedCertificate row;
  row.primary_dns_name = std::move(name);
  return row;
}

std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Wraps the cycle's real client: after `fail_after` requests every request
// to a download URL containing `fail_on` fails as an unreachable server does.
class FlakyClient final : public Shared::Http::IHttpClient {
 public:
  FlakyClient(std::unique_ptr<Shared::Http::IHttpClient> inner, std::string fail_on)
      : inner_(std::move(inner)), fail_on_(std::move(fail_on)) {}
  Shared::Http::HttpResponse Send(const Shared::Http::HttpRequest& request, std::stop_token stop) override {
    if (!fail_on_.empty() && request.url.find(fail_on_) != std::string::npos) {
      throw Shared::Diagnostics::HttpRequestError(
          "Connection refused", std::nullopt,
          std::make_shared<Shared::Diagnostics::SocketError>(Shared::Diagnostics::SocketErrorKind::kConnectionRefused,
                                                             "Connection refused"));
    }
    return inner_->Send(request, stop);
  }

 private:
  std::unique_ptr<Shared::Http::IHttpClient> inner_;
  std::string fail_on_;
};

class CertificateSyncCycleTest : public ::testing::Test {
 protected:
  CertificateSyncCycleTest() { Make(); }

  void Make() { cycle_ = std::make_unique<CertificateSyncCycle>(env_.ConfPath().string(), log_.Logger(), host_ = env_.MakeHost()); }

  SyncResult Run() { return cycle_->SyncAllCertificatesAsync({}); }

  std::string Manifest() { return env_.Server().ApiUrl("/clients/me/certificates"); }

  SyncTestEnvironment env_;
  Testing::LogCapture log_;
  CertificateSyncHost host_;
  std::unique_ptr<CertificateSyncCycle> cycle_;
};

TEST_F(CertificateSyncCycleTest, FirstCycleDeploysEverythingAndSecondWritesNothing) {
  env_.Routes().Grant(Row("www.example.test"));
  env_.Routes().Grant(Row("api.example.test"));
  env_.WriteConf("PostHookScript \"echo global-hook\"\n<Certificate \"www.example.test\">\nPostHookScript \"echo www-hook\"\n</Certificate>\n"
                 "<Certificate \"api.example.test\">\nPostHookScript \"echo www-hook\"\n</Certificate>\n");
  Make();

  SyncResult first = Run();
  EXPECT_TRUE(first.Success) << log_.Joined();
  for (const char* name : {"www.example.test", "api.example.test"}) {
    auto material = env_.Routes().Material(name);
    fs::path dir = env_.DeployDir(name);
    EXPECT_THAT(FilesIn(dir), ::testing::ElementsAre("cert.pem", "fullchain.pem", "privkey.pem"));
    EXPECT_EQ(ReadFile(dir / "fullchain.pem"), material.fullchain);
    EXPECT_EQ(ReadFile(dir / "cert.pem"), material.cert);
    EXPECT_EQ(ReadFile(dir / "privkey.pem"), material.privkey);
    for (const char* file : {"cert.pem", "fullchain.pem", "privkey.pem"}) {
      EXPECT_EQ(DeployFileSystem::TryModificationTime(dir / file), material.last_modified) << file;
    }
    struct stat info {};
    ASSERT_EQ(::stat((dir / "privkey.pem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(log_.Count("sync: www.example.test updated on server, downloading PEM files"), 1u);
  EXPECT_TRUE(log_.Contains("sync: www.example.test wrote privkey ("));
  EXPECT_TRUE(log_.Contains("sync: manifest loaded 2 entries (2 download, 2 issue, 0 expiring soon)"));
  EXPECT_TRUE(log_.Contains("sync: fetching certificate manifest from " + env_.Server().BaseUrl() +
                            " (HTTPS with mutual TLS (client certificate on the TLS handshake))"));
  // The shared hook runs once, then the global hook once.
  EXPECT_EQ(log_.Count("post-hook: completed (www-hook)"), 1u);
  EXPECT_EQ(log_.Count("post-hook: completed (global-hook)"), 1u);
  EXPECT_LT(log_.Joined().find("(www-hook)"), log_.Joined().find("(global-hook)"));

  // Second cycle: the manifest is answered 304 from the cache, every
  // artifact 304, nothing written, no hook.
  log_.Clear();
  env_.Server().ClearRequests();
  int not_modified = env_.Routes().NotModifiedCount();
  SyncResult second = Run();
  EXPECT_TRUE(second.Success) << log_.Joined();
  auto manifest_requests = env_.Server().RequestsTo("GET", "/v1/api/clients/me/certificates");
  ASSERT_EQ(manifest_requests.size(), 1u);
  EXPECT_EQ(manifest_requests[0].Header("If-None-Match"), "\"" + env_.Routes().ManifestEtag() + "\"");
  EXPECT_EQ(env_.Routes().NotModifiedCount() - not_modified, 6);
  EXPECT_EQ(log_.Count("unchanged"), 2u);
  EXPECT_FALSE(log_.Contains("wrote"));
  EXPECT_FALSE(log_.Contains("post-hook"));
  EXPECT_TRUE(log_.Contains("sync: manifest loaded 2 entries"));
  // One TLS handshake for the whole cycle.
  std::set<int> connections;
  for (const auto& request : env_.Server().Requests()) connections.insert(request.connection_id);
  EXPECT_EQ(connections.size(), 1u);
}

TEST_F(CertificateSyncCycleTest, RewrappedChainIsNotRewrittenButReissueIs) {
  env_.Routes().Grant(Row("www.example.test"));
  ASSERT_TRUE(Run().Success);
  fs::path dir = env_.DeployDir("www.example.test");
  std::string old_fullchain = ReadFile(dir / "fullchain.pem");

  env_.Routes().RewrapChain("www.example.test");
  log_.Clear();
  ASSERT_TRUE(Run().Success);
  EXPECT_EQ(ReadFile(dir / "fullchain.pem"), old_fullchain);
  EXPECT_NE(env_.Routes().Material("www.example.test").fullchain, old_fullchain);
  EXPECT_EQ(DeployFileSystem::TryModificationTime(dir / "fullchain.pem"),
            env_.Routes().Material("www.example.test").last_modified);
  EXPECT_TRUE(log_.Contains("sync: www.example.test unchanged")) << log_.Joined();

  env_.Routes().Reissue("www.example.test");
  log_.Clear();
  ASSERT_TRUE(Run().Success);
  auto material = env_.Routes().Material("www.example.test");
  EXPECT_EQ(ReadFile(dir / "privkey.pem"), material.privkey);
  EXPECT_EQ(ReadFile(dir / "cert.pem"), material.cert);
  EXPECT_EQ(log_.Count(" wrote "), 3u) << log_.Joined();
}

TEST_F(CertificateSyncCycleTest, ManifestCacheKeepsItsTagAndMatchesWeakTags) {
  env_.Routes().Grant(Row("www.example.test"));
  env_.Routes().SetWeakManifestEtag(true);
  auto manifest_requests = [this] { return env_.Server().RequestsTo("GET", "/v1/api/clients/me/certificates"); };
  ASSERT_TRUE(Run().Success);
  EXPECT_FALSE(manifest_requests().back().Header("If-None-Match").has_value());

  // A weak tag goes back as its quoted opaque part and still earns a 304:
  // the cached rows are used again.
  auto cached = cycle_->ManifestClient().CachedManifestEntries();
  ASSERT_TRUE(Run().Success);
  EXPECT_EQ(manifest_requests().back().Header("If-None-Match"), "\"" + env_.Routes().ManifestEtag() + "\"");
  EXPECT_EQ(cycle_->ManifestClient().CachedManifestEntries(), cached);

  // An answer without a tag replaces the rows and keeps the old tag.
  auto tag = cycle_->ManifestClient().LastManifestEtag();
  env_.Routes().SetSendManifestEtag(false);
  env_.Routes().Grant(Row("api.example.test"));
  ASSERT_TRUE(Run().Success);
  EXPECT_EQ(cycle_->ManifestClient().LastManifestEtag(), tag);
  EXPECT_EQ(cycle_->ManifestClient().CachedManifestEntries()->size(), 2u);
}

TEST_F(CertificateSyncCycleTest, ConditionalDownloadsSendTheFileTimeAndOnlyAlignIt) {
  env_.Routes().Grant(Row("www.example.test"));
  ASSERT_TRUE(Run().Success);
  fs::path dir = env_.DeployDir("www.example.test");
  auto material = env_.Routes().Material("www.example.test");
  auto earlier = material.last_modified - std::chrono::hours(1);
  for (const char* file : {"cert.pem", "fullchain.pem", "privkey.pem"}) {
    DeployFileSystem::SetModificationTime(dir / file, earlier);
  }

  // A server that ignores If-Modified-Since sends the same bytes: nothing is
  // written, the files only get the server's time.
  env_.Routes().SetIgnoreIfModifiedSince(true);
  env_.Server().ClearRequests();
  log_.Clear();
  ASSERT_TRUE(Run().Success);
  for (const auto& request : env_.Server().RequestsTo("GET", "/v1/api/certificates/www.example.test/download")) {
    EXPECT_EQ(request.Header("If-Modified-Since"), HttpDate::Format(earlier)) << request.query;
  }
  EXPECT_TRUE(log_.Contains("sync: www.example.test unchanged")) << log_.Joined();
  EXPECT_FALSE(log_.Contains("wrote"));
  for (const char* file : {"cert.pem", "fullchain.pem", "privkey.pem"}) {
    EXPECT_EQ(DeployFileSystem::TryModificationTime(dir / file), material.last_modified) << file;
  }
}

TEST_F(CertificateSyncCycleTest, MissingArtifactLeavesNoNewFileBesideTheOldKey) {
  env_.Routes().Grant(Row("www.example.test"));
  ASSERT_TRUE(Run().Success);
  fs::path dir = env_.DeployDir("www.example.test");
  std::string old_key = ReadFile(dir / "privkey.pem");
  std::string old_chain = ReadFile(dir / "fullchain.pem");

  // The server has a new certificate but answers 404 for its key: neither
  // the new full chain nor anything else may be deployed.
  env_.Routes().Reissue("www.example.test");
  env_.Routes().SetArtifactStatus("www.example.test", "privkey", 404);
  env_.Server().ClearRequests();
  log_.Clear();
  SyncResult result = Run();
  EXPECT_FALSE(result.Success);
  EXPECT_FALSE(result.ShouldRetryQuickly);
  EXPECT_EQ(result.RetryMessage, CertificateSyncCycle::kIncomplete);
  EXPECT_TRUE(log_.Contains("WARN: sync: www.example.test not issued on server yet"));
  EXPECT_EQ(ReadFile(dir / "fullchain.pem"), old_chain);
  EXPECT_EQ(ReadFile(dir / "privkey.pem"), old_key);
  EXPECT_THAT(FilesIn(dir), ::testing::ElementsAre("cert.pem", "fullchain.pem", "privkey.pem"));
  // The third artifact was never asked for.
  for (const auto& request : env_.Server().RequestsTo("GET", "/v1/api/certificates/www.example.test/download")) {
    EXPECT_NE(request.query, "type=cert");
  }

  env_.Routes().SetArtifactStatus("www.example.test", "privkey", 500);
  log_.Clear();
  EXPECT_FALSE(Run().Success);
  EXPECT_TRUE(log_.Contains("WARN: sync: www.example.test could not download privkey (HTTP error)"));
}

TEST_F(CertificateSyncCycleTest, NamesThatAreNotDnsNamesNeverBecomePaths) {
  env_.Routes().Grant(Row("../../escape"));
  env_.Routes().Grant(Row("www.example.test"));
  SyncResult result = Run();
  EXPECT_FALSE(result.Success);
  EXPECT_TRUE(log_.Contains("ERROR: sync: failed for ../../escape: Certificate name '../../escape' is not a valid DNS "
                            "name and cannot name a deploy directory; no file was written for it."))
      << log_.Joined();
  EXPECT_FALSE(fs::exists(env_.Root() / "escape"));
  EXPECT_FALSE(fs::exists(env_.Root() / "etc/escape"));
  EXPECT_TRUE(fs::exists(env_.DeployDir("www.example.test") / "privkey.pem"));
}

TEST_F(CertificateSyncCycleTest, LocalAndMaterialFailuresNameTheirCauseAndOtherCertificatesGoOn) {
  env_.Routes().Grant(Row("blocked.example.test"));
  env_.Routes().Grant(Row("bad.example.test"));
  env_.Routes().Grant(Row("www.example.test"));
  // A plain file where the deploy directory should be.
  Testing::WriteFile(env_.DeployDir("blocked.example.test"), "in the way");
  // A certificate block from the server that is not a certificate.
  Testing::WriteFile(env_.DeployDir("bad.example.test") / "cert.pem", "old");
  env_.Routes().SetArtifactResponse(
      "bad.example.test", "cert",
      TestResponse::Text(200, "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n",
                         "application/x-pem-file"));
  SyncResult result = Run();
  EXPECT_FALSE(result.Success);
  EXPECT_TRUE(log_.Contains("ERROR: sync: failed for blocked.example.test: Could not create the directory " +
                            env_.DeployDir("blocked.example.test").string()))
      << log_.Joined();
  EXPECT_TRUE(log_.Contains("ERROR: sync: failed for bad.example.test: The certificate material from the server "
                            "holds a block that is not a valid certificate."))
      << log_.Joined();
  EXPECT_THAT(FilesIn(env_.DeployDir("bad.example.test")), ::testing::ElementsAre("cert.pem"));
  EXPECT_TRUE(fs::exists(env_.DeployDir("www.example.test") / "privkey.pem"));
}

TEST_F(CertificateSyncCycleTest, ServerClosingAfterTheManifestAsksForAQuickRetry) {
  env_.Routes().Grant(Row("www.example.test"));
  host_.create_client = [inner = host_.create_client, this](const auto& config, std::string_view id) {
    // Between the manifest and the downloads the server goes away for real.
    class StopAfterManifest final : public Shared::Http::IHttpClient {
     public:
      StopAfterManifest(std::unique_ptr<Shared::Http::IHttpClient> c, Testing::TestServer& s) : c_(std::move(c)), s_(s) {}
      Shared::Http::HttpResponse Send(const Shared::Http::HttpRequest& request, std::stop_token stop) override {
        if (request.url.find("/download") != std::string::npos) s_.Stop();
        return c_->Send(request, stop);
      }
      std::unique_ptr<Shared::Http::IHttpClient> c_;
      Testing::TestServer& s_;
    };
    return std::make_unique<StopAfterManifest>(inner(config, id), env_.Server());
  };
  cycle_ = std::make_unique<CertificateSyncCycle>(env_.ConfPath().string(), log_.Logger(), host_);
  SyncResult result = Run();
  EXPECT_FALSE(result.Success);
  EXPECT_TRUE(result.ShouldRetryQuickly);
  EXPECT_EQ(result.RetryMessage, "varnel unreachable (check ServerUrl and that the service is running)");
  EXPECT_TRUE(log_.Contains("ERROR: sync: varnel unreachable while downloading www.example.test")) << log_.Joined();
}

TEST_F(CertificateSyncCycleTest, HooksOwedByAnInterruptedCycleRunAfterTheNextCompleteOne) {
  env_.Routes().Grant(Row("a.example.test"));
  env_.Routes().Grant(Row("b.example.test"));
  env_.WriteConf("PostHookScript \"echo global\"\n<Certificate \"a.example.test\">\nPostHookScript \"echo hook-a\"\n</Certificate>\n");
  bool fail = true;
  host_.create_client = [inner = host_.create_client, &fail](const auto& config, std::string_view id) {
    return std::make_unique<FlakyClient>(inner(config, id), fail ? "b.example.test/download" : "");
  };
  cycle_ = std::make_unique<CertificateSyncCycle>(env_.ConfPath().string(), log_.Logger(), host_);

  // a is updated, then the server is unreachable for b: no hook yet.
  SyncResult interrupted = Run();
  EXPECT_TRUE(interrupted.ShouldRetryQuickly);
  EXPECT_TRUE(fs::exists(env_.DeployDir("a.example.test") / "privkey.pem"));
  EXPECT_FALSE(log_.Contains("post-hook"));
  EXPECT_TRUE(cycle_->HasOwedHooks());

  // The next cycle changes nothing for a, yet runs a's hook and the global
  // hook it still owes, once each.
  fail = false;
  log_.Clear();
  EXPECT_TRUE(Run().Success) << log_.Joined();
  EXPECT_EQ(log_.Count("post-hook: completed (hook-a)"), 1u);
  EXPECT_EQ(log_.Count("post-hook: completed (global)"), 1u);
  EXPECT_FALSE(cycle_->HasOwedHooks());
  log_.Clear();
  EXPECT_TRUE(Run().Success);
  EXPECT_FALSE(log_.Contains("post-hook"));
}

TEST_F(CertificateSyncCycleTest, HooksThatAStopKeepsFromStartingStayOwed) {
  env_.Routes().Grant(Row("a.example.test"));
  env_.Routes().Grant(Row("b.example.test"));
  fs::path started = env_.Root() / "started";
  fs::path release = env_.Root() / "release";
  env_.WriteConf("PostHookScript \"echo global\"\n<Certificate \"a.example.test\">\nPostHookScript \"touch " +
                 started.string() + "; while [ ! -e " + release.string() +
                 " ]; do sleep 0.01; done\"\n</Certificate>\n<Certificate \"b.example.test\">\nPostHookScript "
                 "\"echo hook-b\"\n</Certificate>\n");
  Make();
  // The agent stops while the first hook runs.
  std::stop_source stop;
  std::thread stopper([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop.request_stop();
  });
  cycle_->SyncAllCertificatesAsync(stop.get_token());
  stopper.join();
  Testing::WriteFile(release, "");
  EXPECT_TRUE(log_.Contains("ERROR: post-hook: could not run script")) << log_.Joined();
  EXPECT_FALSE(log_.Contains("hook-b"));
  EXPECT_TRUE(cycle_->HasOwedHooks());

  // The next cycle runs the hooks that never started; the one that did is
  // not run again.
  log_.Clear();
  EXPECT_TRUE(Run().Success) << log_.Joined();
  EXPECT_EQ(log_.Count("post-hook: completed (hook-b)"), 1u);
  EXPECT_EQ(log_.Count("post-hook: completed (global)"), 1u);
  EXPECT_FALSE(log_.Contains("post-hook: running touch"));
  EXPECT_FALSE(cycle_->HasOwedHooks());
}

TEST_F(CertificateSyncCycleTest, ManifestFailuresGiveTheirMessagesAndRetryFlags) {
  struct Case {
    TestResponse response;
    bool quick;
    std::string message_start;
    std::string log_line;
  } cases[] = {
      {TestResponse::Error(401, "no"), false, "varnel returned HTTP 401: client certificate not accepted",
       "ERROR: sync: manifest request denied (HTTP 401) from "},
      {TestResponse::Text(503, "<html>busy</html>", "text/html"), true, "manifest request returned HTTP 503 from ",
       "WARN: sync: manifest request failed (HTTP 503) from "},
      {TestResponse::Error(404, "wrong place"), false, "manifest not found at ",
       "WARN: sync: manifest request failed (HTTP 404) from "},
      {TestResponse::Empty(304), false, "manifest request returned HTTP 304 from ",
       "WARN: sync: manifest request failed (HTTP 304) from "},
  };
  for (const auto& c : cases) {
    env_.Routes().SetManifestResponse(c.response);
    log_.Clear();
    SyncResult result = Run();
    EXPECT_FALSE(result.Success);
    EXPECT_EQ(result.ShouldRetryQuickly, c.quick) << c.message_start;
    EXPECT_EQ(result.RetryMessage.rfind(c.message_start, 0), 0u) << result.RetryMessage;
    EXPECT_TRUE(log_.Contains(c.log_line)) << log_.Joined();
  }
  env_.Routes().SetManifestResponse(TestResponse::Error(404, "wrong place"));
  EXPECT_EQ(Run().RetryMessage, "manifest not found at " + Manifest() +
                                    " (wrong ServerUrl? use the same base URL as enroll --server) (wrong place)");
}

TEST_F(CertificateSyncCycleTest, MalformedManifestEscapesWithoutTouchingTheCache) {
  env_.Routes().Grant(Row("www.example.test"));
  ASSERT_TRUE(Run().Success);
  auto etag = cycle_->ManifestClient().LastManifestEtag();
  env_.Routes().SetManifestResponse(TestResponse::Json(200, "[{\"primary_dns_name\": \"x\", \"is_expiring_soon\": \"yes\"}]"));
  EXPECT_THROW(Run(), Shared::Diagnostics::JsonError);
  env_.Routes().SetManifestResponse(TestResponse::Json(200, "not json"));
  EXPECT_THROW(Run(), Shared::Diagnostics::JsonError);
  EXPECT_EQ(cycle_->ManifestClient().LastManifestEtag(), etag);
  EXPECT_EQ(cycle_->ManifestClient().CachedManifestEntries()->size(), 1u);
}

TEST_F(CertificateSyncCycleTest, EmptyManifestIsASuccessWithItsExplanation) {
  EXPECT_TRUE(Run().Success);
  EXPECT_TRUE(log_.Contains("sync: no certificates for this agent -- grant a policy with download in Varnel"));
  env_.Routes().SetIssueResponse(TestResponse::Error(403, "not allowed"));
  env_.WriteConf("<Certificate \"req.example.test\">\nRequested true\n</Certificate>\n");
  log_.Clear();
  EXPECT_TRUE(Run().Success);
  EXPECT_TRUE(log_.Contains("issue: req.example.test requested in agent config but not present in manifest"));
  EXPECT_TRUE(log_.Contains("issue: request rejected for req.example.test (HTTP 403: not allowed)")) << log_.Joined();
  EXPECT_TRUE(log_.Contains("sync: manifest empty for download; issuance was attempted for Requested certificates"));
}

TEST_F(CertificateSyncCycleTest, ConfigurationAndIdentityFailuresEndTheCycleEarly) {
  env_.WriteConf("", "http://plain.example");
  SyncResult config_failure = Run();
  EXPECT_EQ(config_failure.RetryMessage, "configuration error (check agent.conf)");
  EXPECT_FALSE(config_failure.ShouldRetryQuickly);
  EXPECT_EQ(log_.Lines().back(), "ERROR: sync: configuration error");

  env_.WriteConf("");
  fs::remove(env_.IdentityDir() / "agent-id");
  // Validation passes; the agent id then comes from the certificate.
  EXPECT_TRUE(Run().Success) << log_.Joined();

  host_.create_client = [](const auto&, std::string_view) -> std::unique_ptr<Shared::Http::IHttpClient> {
    throw Shared::Diagnostics::InvalidStateError("Agent identity key material is missing.");
  };
  cycle_ = std::make_unique<CertificateSyncCycle>(env_.ConfPath().string(), log_.Logger(), host_);
  log_.Clear();
  SyncResult identity_failure = Run();
  EXPECT_EQ(identity_failure.RetryMessage,
            "could not load agent identity certificate or key (check IdentityPath and KeyCustody)");
  EXPECT_EQ(log_.Lines().back(),
            "ERROR: sync: could not load agent identity certificate or key (check IdentityPath and KeyCustody)");
}

TEST_F(CertificateSyncCycleTest, RequestRouteAndRenamedFilesAndSharedDirectories) {
  TestGrantedCertificate row = Row("req.example.test");
  row.request_id = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  env_.Routes().Grant(row);
  env_.Routes().Grant(Row("b.example.test"));
  fs::path shared = env_.Root() / "shared";
  env_.WriteConf("DefaultDownloadTypes cert, chain\n<Certificate \"req.example.test\">\nStoragePath " + shared.string() +
                 "\nFileName cert site.crt\n</Certificate>\n<Certificate \"b.example.test\">\nStoragePath " +
                 shared.string() + "/\n</Certificate>\n");
  EXPECT_TRUE(Run().Success) << log_.Joined();
  EXPECT_TRUE(log_.Contains("WARN: sync: certificates b.example.test, req.example.test share storage directory " +
                            shared.string() + "; using per-DNS subdirectories"));
  EXPECT_THAT(FilesIn(shared / "req.example.test"), ::testing::ElementsAre("chain.pem", "site.crt"));
  EXPECT_THAT(FilesIn(shared / "b.example.test"), ::testing::ElementsAre("cert.pem", "chain.pem"));
  // The manifest's request id (the GUID in braces) selects the request route.
  EXPECT_EQ(env_.Server().RequestsTo("GET", "/v1/api/certificates/requests/6f9619ff-8b86-d011-b42d-00c04fc964ff/download").size(),
            2u);
}

}  // namespace
}  // namespace Varnel::Agent::Sync
