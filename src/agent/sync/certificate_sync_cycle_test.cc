// The sync cycle end to end against the loopback test server: manifest with
// entity tags, conditional downloads, atomic deployment, hooks, and the ways
// a cycle ends.
#include "agent/sync/certificate_sync_cycle.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "agent/sync/deploy_file_system.h"
#include "agent/sync/deployed_material_record.h"
#include "agent/sync/http_date.h"
#include "agent/sync/testing/sync_test_environment.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "shared/diagnostics/errors.h"
#include "testing/support/log_capture.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Sync {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Testing::ReadFile;
using Testing::TestGrantedCertificate;
using Testing::TestResponse;

// Builds a grant row that sets only the primary DNS name. Every other field keeps the
// Testing::TestGrantedCertificate default; the first test's manifest counts show these defaults
// allow both download and issue.
TestGrantedCertificate Row(std::string name) {
  TestGrantedCertificate row;
  row.primary_dns_name = std::move(name);
  return row;
}

// Returns the sorted entry names of a directory so tests can compare deploy directories with
// ElementsAre. A directory that does not exist gives an empty list instead of an error from
// directory_iterator. Subdirectories are listed too, which is how the case-folding test counts key
// directories.
std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // The agent's record of what it deployed is not deployed material.
    if (entry.path().filename() != DeployedMaterialRecord::kFileName) names.push_back(entry.path().filename().string());
  }
  // directory_iterator has no fixed order, so the names are sorted; expected lists are therefore
  // alphabetical: cert.pem, chain.pem, fullchain.pem, privkey.pem.
  std::sort(names.begin(), names.end());
  return names;
}

// Wraps the cycle's real client: after `fail_after` requests every request
// to a download URL containing `fail_on` fails as an unreachable server does.
class FlakyClient final : public Shared::Http::IHttpClient {
 public:
  // With an empty fail_on the wrapper passes every request through. The owed-hooks test relies on
  // this to let a later cycle reach the server again.
  FlakyClient(std::unique_ptr<Shared::Http::IHttpClient> inner, std::string fail_on)
      : inner_(std::move(inner)), fail_on_(std::move(fail_on)) {}
  Shared::Http::HttpResponse Send(const Shared::Http::HttpRequest& request, std::stop_token stop) override {
    // Matching is a substring search over the whole URL. "b.example.test/download" therefore hits
    // every artifact download of that certificate, but not the manifest or any other certificate.
    if (!fail_on_.empty() && request.url.find(fail_on_) != std::string::npos) {
      // The refusal is thrown before the real client sees the request, with a connection-refused
      // socket error as its cause. The owed-hooks test shows the cycle answers this with
      // ShouldRetryQuickly.
      throw Shared::Diagnostics::HttpRequestError(
          "Connection refused", std::nullopt,
          std::make_shared<Shared::Diagnostics::SocketError>(Shared::Diagnostics::SocketErrorKind::kConnectionRefused,
                                                             "Connection refused"));
    }
    // Every other request goes to the real client with the caller's stop token, so a stop still
    // reaches the loopback exchange.
    return inner_->Send(request, stop);
  }

 private:
  std::unique_ptr<Shared::Http::IHttpClient> inner_;
  std::string fail_on_;
};

// Each test gets its own environment (configuration, identity, deploy root and loopback server),
// log capture and cycle. The manifest cache, owed hooks and issuance backoff therefore never carry
// over between tests.
class CertificateSyncCycleTest : public ::testing::Test {
 protected:
  // Builds a cycle over the environment's starting agent.conf, so a test that only grants rows can
  // call Run at once.
  CertificateSyncCycleTest() { Make(); }

  // Replaces the cycle, which drops its manifest cache, owed hooks and backoff, and reassigns
  // host_ to a fresh host before passing it in. Tests that first change host_.create_client or
  // host_.lifecycle must therefore construct the cycle themselves instead of calling Make.
  void Make() { cycle_ = std::make_unique<CertificateSyncCycle>(env_.ConfPath().string(), log_.Logger(), host_ = env_.MakeHost()); }

  // A default-constructed stop_token has no stop source, so this cycle can never be asked to stop.
  SyncResult Run() { return cycle_->SyncAllCertificatesAsync({}); }

  // Grants `names`, each with the hook "echo hook-<name>", and deploys them
  // (and whatever else is granted) in a first cycle.
  void DeployWithHooks(const std::vector<std::string>& names, std::string conf = "") {
    // Each name gets its own Certificate block, appended after whatever the caller passed in conf.
    // Global settings such as DefaultDownloadTypes therefore come before the blocks.
    for (const auto& name : names) {
      env_.Routes().Grant(Row(name));
      conf += "<Certificate \"" + name + "\">\nPostHookScript \"echo hook-" + name + "\"\n</Certificate>\n";
    }
    env_.WriteConf(conf);
    // The cycle is rebuilt after the new configuration is written, so this first cycle starts with
    // no cache. The assertion requires it to deploy every grant and prints the log when it does
    // not.
    Make();
    ASSERT_TRUE(Run().Success) << log_.Joined();
  }

  // A cycle whose stop token is cancelled as soon as `marker` exists (a hook
  // creates it when it starts).
  SyncResult RunStoppedOnceExists(const fs::path& marker) {
    std::stop_source stop;
    // The stopper polls every 5 ms for the marker. If the hook never creates it, the scaled 20
    // second deadline still ends the wait. The stop is requested in both cases, so the cycle
    // cannot hang the test.
    std::thread stopper([&] {
      auto deadline = std::chrono::steady_clock::now() + Testing::Scaled(std::chrono::seconds(20));
      while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      stop.request_stop();
    });
    // The cycle runs on the test thread while the stopper watches. The stopper captures stop and
    // marker by reference and is joined only after the cycle returns, so both outlive it.
    SyncResult result = cycle_->SyncAllCertificatesAsync(stop.get_token());
    stopper.join();
    return result;
  }

  // The manifest URL as the cycle names it in the 404 message checked at the end of the
  // manifest-failure test.
  std::string Manifest() { return env_.Server().ApiUrl("/clients/me/certificates"); }

  SyncTestEnvironment env_;
  Testing::LogCapture log_;
  CertificateSyncHost host_;
  std::unique_ptr<CertificateSyncCycle> cycle_;
};

TEST_F(CertificateSyncCycleTest, FirstCycleDeploysEverythingAndSecondWritesNothing) {
  env_.Routes().Grant(Row("www.example.test"));
  env_.Routes().Grant(Row("api.example.test"));
  // Both Certificate blocks use the same script "echo www-hook". The once-only count below
  // therefore shows that identical per-certificate hooks run a single time in one cycle.
  env_.WriteConf("PostHookScript \"echo global-hook\"\n<Certificate \"www.example.test\">\nPostHookScript \"echo www-hook\"\n</Certificate>\n"
                 "<Certificate \"api.example.test\">\nPostHookScript \"echo www-hook\"\n</Certificate>\n");
  Make();

  SyncResult first = Run();
  EXPECT_TRUE(first.Success) << log_.Joined();
  for (const char* name : {"www.example.test", "api.example.test"}) {
    auto material = env_.Routes().Material(name);
    fs::path dir = env_.DeployDir(name);
    // Without DefaultDownloadTypes in agent.conf, each deploy directory holds exactly these three
    // files.
    EXPECT_THAT(FilesIn(dir), ::testing::ElementsAre("cert.pem", "fullchain.pem", "privkey.pem"));
    EXPECT_EQ(ReadFile(dir / "fullchain.pem"), material.fullchain);
    EXPECT_EQ(ReadFile(dir / "cert.pem"), material.cert);
    EXPECT_EQ(ReadFile(dir / "privkey.pem"), material.privkey);
    for (const char* file : {"cert.pem", "fullchain.pem", "privkey.pem"}) {
      // Every written file takes the server's Last-Modified as its modification time. Later cycles
      // send this time back as If-Modified-Since.
      EXPECT_EQ(DeployFileSystem::TryModificationTime(dir / file), material.last_modified) << file;
    }
    struct stat info {};
    // The private key is readable only by its owner (0600) and the directory is 0700. The mask
    // 0777 drops the file-type bits from st_mode.
    ASSERT_EQ(::stat((dir / "privkey.pem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(log_.Count("sync: www.example.test updated on server, downloading PEM files"), 1u);
  EXPECT_TRUE(log_.Contains("sync: www.example.test wrote privkey ("));
  // Both rows count for download and for issue, and neither is flagged expiring soon; that gives
  // the numbers in this line.
  EXPECT_TRUE(log_.Contains("sync: manifest loaded 2 entries (2 download, 2 issue, 0 expiring soon)"));
  EXPECT_TRUE(log_.Contains("sync: fetching certificate manifest from " + env_.Server().BaseUrl() +
                            " (HTTPS with mutual TLS (client certificate on the TLS handshake))"));
  // The shared hook runs once, then the global hook once.
  EXPECT_EQ(log_.Count("post-hook: completed (www-hook)"), 1u);
  EXPECT_EQ(log_.Count("post-hook: completed (global-hook)"), 1u);
  // The positions in the joined log show the per-certificate hook completed before the global one
  // started.
  EXPECT_LT(log_.Joined().find("(www-hook)"), log_.Joined().find("(global-hook)"));

  // Second cycle: the manifest is answered 304 from the cache, every
  // artifact 304, nothing written, no hook.
  log_.Clear();
  env_.Server().ClearRequests();
  // Taken before the second cycle, so only that cycle's 304 answers are counted.
  int not_modified = env_.Routes().NotModifiedCount();
  SyncResult second = Run();
  EXPECT_TRUE(second.Success) << log_.Joined();
  auto manifest_requests = env_.Server().RequestsTo("GET", "/v1/api/clients/me/certificates");
  ASSERT_EQ(manifest_requests.size(), 1u);
  // The cached entity tag goes back in quotes and earns the 304 that lets the cycle reuse its
  // cached rows.
  EXPECT_EQ(manifest_requests[0].Header("If-None-Match"), "\"" + env_.Routes().ManifestEtag() + "\"");
  // Six is two certificates times three artifacts (cert, fullchain, privkey), each answered 304
  // Not Modified.
  EXPECT_EQ(env_.Routes().NotModifiedCount() - not_modified, 6);
  // One "unchanged" line per certificate and no other.
  EXPECT_EQ(log_.Count("unchanged"), 2u);
  EXPECT_FALSE(log_.Contains("wrote"));
  EXPECT_FALSE(log_.Contains("post-hook"));
  EXPECT_TRUE(log_.Contains("sync: manifest loaded 2 entries"));
  // One TLS handshake for the whole cycle.
  std::set<int> connections;
  // Every request of the second cycle carries the same server connection id. One client and one
  // TLS connection serve the cycle from the manifest to the last download.
  for (const auto& request : env_.Server().Requests()) connections.insert(request.connection_id);
  EXPECT_EQ(connections.size(), 1u);
}

TEST_F(CertificateSyncCycleTest, RewrappedChainIsNotRewrittenButReissueIs) {
  env_.Routes().Grant(Row("www.example.test"));
  ASSERT_TRUE(Run().Success);
  fs::path dir = env_.DeployDir("www.example.test");
  std::string old_fullchain = ReadFile(dir / "fullchain.pem");

  // The server changes only the wrapping of the chain around the same certificate. The cycle keeps
  // the deployed fullchain.pem bytes, yet stamps the file with the server's time, as the next
  // checks show.
  env_.Routes().RewrapChain("www.example.test");
  log_.Clear();
  ASSERT_TRUE(Run().Success);
  EXPECT_EQ(ReadFile(dir / "fullchain.pem"), old_fullchain);
  EXPECT_NE(env_.Routes().Material("www.example.test").fullchain, old_fullchain);
  EXPECT_EQ(DeployFileSystem::TryModificationTime(dir / "fullchain.pem"),
            env_.Routes().Material("www.example.test").last_modified);
  EXPECT_TRUE(log_.Contains("sync: www.example.test unchanged")) << log_.Joined();

  // A reissue brings a new key and certificate, so all three files are written: three " wrote "
  // lines.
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
  // The manifest now answers with a weak entity tag.
  env_.Routes().SetWeakManifestEtag(true);
  auto manifest_requests = [this] { return env_.Server().RequestsTo("GET", "/v1/api/clients/me/certificates"); };
  ASSERT_TRUE(Run().Success);
  // The first cycle has no cached tag, so its manifest request is unconditional.
  EXPECT_FALSE(manifest_requests().back().Header("If-None-Match").has_value());

  // A weak tag goes back as its quoted opaque part and still earns a 304:
  // the cached rows are used again.
  auto cached = cycle_->ManifestClient().CachedManifestEntries();
  ASSERT_TRUE(Run().Success);
  EXPECT_EQ(manifest_requests().back().Header("If-None-Match"), "\"" + env_.Routes().ManifestEtag() + "\"");
  EXPECT_EQ(cycle_->ManifestClient().CachedManifestEntries(), cached);

  // An answer without a tag replaces the rows and drops the old tag: the
  // next request is unconditional, so the server's 304 for the old tag can
  // never bring back rows that are gone.
  env_.Routes().SetSendManifestEtag(false);
  // The server drops the entity tag from its answers while a second grant appears.
  env_.Routes().Grant(Row("api.example.test"));
  ASSERT_TRUE(Run().Success);
  // A 200 without a tag clears the stored tag and caches both rows.
  EXPECT_FALSE(cycle_->ManifestClient().LastManifestEtag().has_value());
  EXPECT_EQ(cycle_->ManifestClient().CachedManifestEntries()->size(), 2u);
  env_.Routes().SetSendManifestEtag(true);
  // With tags sent again, api is revoked. The request after the untagged answer carries no
  // If-None-Match, so the full one-row manifest replaces the cache.
  env_.Routes().Revoke("api.example.test");
  env_.Server().ClearRequests();
  ASSERT_TRUE(Run().Success);
  EXPECT_FALSE(manifest_requests().back().Header("If-None-Match").has_value());
  EXPECT_EQ(cycle_->ManifestClient().CachedManifestEntries()->size(), 1u);
}

TEST_F(CertificateSyncCycleTest, ConditionalDownloadsSendTheFileTimeAndOnlyAlignIt) {
  env_.Routes().Grant(Row("www.example.test"));
  ASSERT_TRUE(Run().Success);
  fs::path dir = env_.DeployDir("www.example.test");
  auto material = env_.Routes().Material("www.example.test");
  // Backdates all three files by one hour, so the time the cycle sends differs from the server's
  // own.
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
    // Each download's If-Modified-Since is the backdated file time as an HTTP date. The condition
    // is therefore taken from the file on disk.
    EXPECT_EQ(request.Header("If-Modified-Since"), HttpDate::Format(earlier)) << request.query;
  }
  EXPECT_TRUE(log_.Contains("sync: www.example.test unchanged")) << log_.Joined();
  EXPECT_FALSE(log_.Contains("wrote"));
  // Identical bytes are not rewritten; only the modification times move to the server's
  // Last-Modified.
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
  // privkey answers 404 while the reissued cert and fullchain are available.
  env_.Routes().SetArtifactStatus("www.example.test", "privkey", 404);
  env_.Server().ClearRequests();
  log_.Clear();
  SyncResult result = Run();
  EXPECT_FALSE(result.Success);
  // An artifact 404 is not an unreachable server. There is no quick retry, and the summary is the
  // incomplete message.
  EXPECT_FALSE(result.ShouldRetryQuickly);
  EXPECT_EQ(result.RetryMessage, CertificateSyncCycle::kIncomplete);
  EXPECT_TRUE(log_.Contains("WARN: sync: www.example.test not issued on server yet"));
  EXPECT_EQ(ReadFile(dir / "fullchain.pem"), old_chain);
  EXPECT_EQ(ReadFile(dir / "privkey.pem"), old_key);
  // No new or temporary file is left beside the old three.
  EXPECT_THAT(FilesIn(dir), ::testing::ElementsAre("cert.pem", "fullchain.pem", "privkey.pem"));
  // The third artifact was never asked for.
  for (const auto& request : env_.Server().RequestsTo("GET", "/v1/api/certificates/www.example.test/download")) {
    // Downloads for this certificate end at the failed privkey, so the cert artifact is never
    // requested in this cycle.
    EXPECT_NE(request.query, "type=cert");
  }

  // A 500 for the same artifact is logged as an HTTP error, not as "not issued yet".
  env_.Routes().SetArtifactStatus("www.example.test", "privkey", 500);
  log_.Clear();
  EXPECT_FALSE(Run().Success);
  EXPECT_TRUE(log_.Contains("WARN: sync: www.example.test could not download privkey (HTTP error)"));
}

TEST_F(CertificateSyncCycleTest, JunkFromTheServerNeverReplacesGoodFilesNorRunsHooks) {
  // The start of a PEM certificate block with no end line.
  const std::string half_block = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUZm9vYmFy\n";
  // Each case replaces one artifact of one certificate with a bad body. It also names the phrase
  // the error line must carry.
  struct Case {
    std::string name;
    std::string type;
    std::string body;  // empty: material of "other.example.test"
    std::string line;
  } cases[] = {
      {"html.example.test", "cert", "<html><body>502 Bad Gateway</body></html>", "is not a valid certificate file"},
      {"half.example.test", "fullchain", half_block, "is not a valid certificate file"},
      {"halfchain.example.test", "chain", "", "is not a valid certificate file"},
      {"junkkey.example.test", "privkey", "not a key at all", "is not a valid private key"},
      {"foreignkey.example.test", "privkey", "", "does not belong to its certificate"},
      {"foreignchain.example.test", "fullchain", "", "does not belong to its certificate"},
  };
  // other.example.test supplies real material of a different certificate. The foreign-key and
  // foreign-chain cases use it, as does the chain prefix of the halfchain case.
  env_.Routes().Grant(Row("other.example.test"));
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.name);
  // DefaultDownloadTypes adds chain, so four files are deployed. Each case certificate also gets a
  // hook; its absence after the bad cycle shows nothing counted as deployed.
  DeployWithHooks(names, "DefaultDownloadTypes cert, chain, fullchain, privkey\n");

  auto other = env_.Routes().Material("other.example.test");
  std::map<std::string, std::map<std::string, std::string>> before;
  for (const auto& c : cases) {
    std::string body = c.body;
    // A complete chain of another certificate followed by the unterminated block.
    if (c.name == "halfchain.example.test") body = other.chain + half_block;
    // An empty body takes other's privkey or fullchain: well-formed material that belongs to a
    // different certificate.
    if (body.empty()) body = c.type == "privkey" ? other.privkey : other.fullchain;
    // A later Last-Modified, as a re-issue would carry.
    TestResponse response = TestResponse::Text(200, body, "application/x-pem-file");
    response.headers.emplace_back("Last-Modified", HttpDate::Format(env_.Routes().Material(c.name).last_modified +
                                                                    std::chrono::seconds(30)));
    env_.Routes().SetArtifactResponse(c.name, c.type, response);
    for (const char* file : {"cert.pem", "chain.pem", "fullchain.pem", "privkey.pem"}) {
      // A snapshot of every deployed file before the bad cycle, compared byte for byte afterwards.
      before[c.name][file] = ReadFile(env_.DeployDir(c.name) / file);
    }
  }
  log_.Clear();
  SyncResult result = Run();
  EXPECT_FALSE(result.Success);
  EXPECT_EQ(result.RetryMessage, CertificateSyncCycle::kIncomplete);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error names the artifact type and the certificate, and ends by saying the deployed files
    // were kept.
    EXPECT_THAT(log_.Lines(), ::testing::Contains("ERROR: sync: failed for " + c.name + ": The " + c.type +
                                                  " downloaded for " + c.name + " " + c.line +
                                                  "; the deployed files were kept."));
    // Every file keeps its bytes, and the directory still holds exactly its four files.
    for (const auto& [file, content] : before[c.name]) EXPECT_EQ(ReadFile(env_.DeployDir(c.name) / file), content) << file;
    EXPECT_THAT(FilesIn(env_.DeployDir(c.name)),
                ::testing::ElementsAre("cert.pem", "chain.pem", "fullchain.pem", "privkey.pem"));
  }
  // No certificate changed, so no hook runs and no file is written.
  EXPECT_FALSE(log_.Contains("post-hook")) << log_.Joined();
  EXPECT_FALSE(log_.Contains(" wrote "));
}

TEST_F(CertificateSyncCycleTest, DamagedDeployedFilesAreFetchedWithoutConditionAndReplaced) {
  struct Case {
    std::string name;
    std::string file;
    // Damages the deployed file; `other` is material of another certificate.
    std::function<void(const fs::path&, const Testing::TestCertificateMaterial& other)> damage;
  } cases[] = {
      {"truncated.example.test", "cert.pem",
       [](const fs::path& path, const auto&) { fs::resize_file(path, fs::file_size(path) / 2); }},
      {"garbled.example.test", "privkey.pem",
       [](const fs::path& path, const auto&) { Testing::WriteFile(path, "garbage"); }},
      // A kill between the renames of one certificate: a new certificate
      // beside the old key.
      {"crashed.example.test", "cert.pem",
       [](const fs::path& path, const auto& other) { Testing::WriteFile(path, other.cert); }},
      {"emptied.example.test", "fullchain.pem", [](const fs::path& path, const auto&) { fs::resize_file(path, 0); }},
  };
  // intact.example.test is granted but never damaged. Its material is also what the crashed case
  // writes into cert.pem.
  env_.Routes().Grant(Row("intact.example.test"));
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.name);
  // Deploys every case with its own hook, so each replacement below must run that hook.
  DeployWithHooks(names);
  auto other = env_.Routes().Material("intact.example.test");
  for (const auto& c : cases) {
    fs::path path = env_.DeployDir(c.name) / c.file;
    // Applies the damage, then stamps the file two hours past the server's time. A plain
    // conditional request would then earn a 304 and keep the damaged file.
    c.damage(path, other);
    // The damaged file is newer than the server's material, as after an edit.
    if (fs::is_regular_file(path)) {
      DeployFileSystem::SetModificationTime(path, env_.Routes().Material(c.name).last_modified + std::chrono::hours(2));
    }
  }
  env_.Server().ClearRequests();
  log_.Clear();
  // Success means each damaged certificate was detected and replaced in this one cycle.
  EXPECT_TRUE(Run().Success) << log_.Joined();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto material = env_.Routes().Material(c.name);
    fs::path dir = env_.DeployDir(c.name);
    EXPECT_EQ(ReadFile(dir / "cert.pem"), material.cert);
    EXPECT_EQ(ReadFile(dir / "fullchain.pem"), material.fullchain);
    EXPECT_EQ(ReadFile(dir / "privkey.pem"), material.privkey);
    EXPECT_TRUE(log_.Contains("WARN: sync: " + c.name +
                              " deployed files are damaged or do not belong together; downloading them again"));
    // Each replaced certificate runs its hook exactly once.
    EXPECT_EQ(log_.Count("post-hook: completed (hook-" + c.name + ")"), 1u);
    // Detected damage makes every download of that certificate unconditional.
    for (const auto& request : env_.Server().RequestsTo("GET", "/v1/api/certificates/" + c.name + "/download")) {
      EXPECT_FALSE(request.Header("If-Modified-Since").has_value()) << request.query;
    }
  }
  // The intact certificate keeps its conditional requests and its 304s.
  auto intact = env_.Server().RequestsTo("GET", "/v1/api/certificates/intact.example.test/download");
  // Three conditional requests, one per default artifact, each answered with the 304 that keeps
  // the files.
  ASSERT_EQ(intact.size(), 3u);
  for (const auto& request : intact) EXPECT_TRUE(request.Header("If-Modified-Since").has_value());
  EXPECT_TRUE(log_.Contains("sync: intact.example.test unchanged"));
}

TEST_F(CertificateSyncCycleTest, FileTimesNeverLieInTheFuture) {
  env_.Routes().Grant(Row("far.example.test"));
  env_.Routes().Grant(Row("near.example.test"));
  // Floored to whole seconds because HTTP dates and the file times compared here carry whole
  // seconds.
  auto now = [this] { return std::chrono::floor<std::chrono::seconds>(host_.utc_now()); };
  // A server that stamps its material with years 9999 and 2200.
  for (const auto& [name, stamp] : {std::pair<std::string, std::string>{"far.example.test", "Fri, 31 Dec 9999 23:59:59 GMT"},
                                    {"near.example.test", "Tue, 01 Jan 2200 00:00:00 GMT"}}) {
    // Every artifact of both certificates carries the far-future Last-Modified.
    auto material = env_.Routes().Material(name);
    for (const auto& [type, body] : {std::pair<std::string, std::string>{"cert", material.cert},
                                     {"fullchain", material.fullchain},
                                     {"privkey", material.privkey}}) {
      TestResponse response = TestResponse::Text(200, body, "application/x-pem-file");
      response.headers.emplace_back("Last-Modified", stamp);
      env_.Routes().SetArtifactResponse(name, type, response);
    }
  }
  // Taken before the cycle. Each written file time must then lie between this instant and the end
  // of the cycle, so a future Last-Modified is never copied to disk.
  const auto before = now();
  ASSERT_TRUE(Run().Success) << log_.Joined();
  for (const char* name : {"far.example.test", "near.example.test"}) {
    for (const char* file : {"cert.pem", "fullchain.pem", "privkey.pem"}) {
      auto modified = DeployFileSystem::TryModificationTime(env_.DeployDir(name) / file);
      ASSERT_TRUE(modified.has_value());
      EXPECT_GE(*modified, before) << name << "/" << file;
      EXPECT_LE(*modified, now()) << name << "/" << file;
    }
  }
  // The next cycle sends times that have passed, and reads a file stamped
  // 2400 by an older agent without overflow (past 2262 a nanosecond clock
  // overflows): it gets no condition at all.
  const std::chrono::sys_seconds year_2400 = std::chrono::sys_days(std::chrono::year(2400) / 1 / 1);
  // Restamps only far's cert.pem to the year 2400. The next line checks that reading it back gives
  // exactly that time.
  DeployFileSystem::SetModificationTime(env_.DeployDir("far.example.test") / "cert.pem", year_2400);
  EXPECT_EQ(DeployFileSystem::TryModificationTime(env_.DeployDir("far.example.test") / "cert.pem"), year_2400);
  env_.Server().ClearRequests();
  ASSERT_TRUE(Run().Success) << log_.Joined();
  for (const auto& request : env_.Server().RequestsTo("GET", "/v1/api/certificates/near.example.test/download")) {
    // Each near download sends a condition that parses as an HTTP date and is not later than now.
    auto since = HttpDate::Parse(request.Header("If-Modified-Since").value_or(""));
    ASSERT_TRUE(since.has_value()) << request.query;
    EXPECT_LE(*since, now());
  }
  bool asked = false;
  for (const auto& request : env_.Server().RequestsTo("GET", "/v1/api/certificates/far.example.test/download")) {
    // Only far's cert.pem was restamped, so only its download is checked for having no condition.
    if (request.query != "type=cert") continue;
    asked = true;
    EXPECT_FALSE(request.Header("If-Modified-Since").has_value());
  }
  EXPECT_TRUE(asked);
  // The 2400 stamp is replaced by a time that is not in the future.
  EXPECT_LE(*DeployFileSystem::TryModificationTime(env_.DeployDir("far.example.test") / "cert.pem"), now());
}

TEST_F(CertificateSyncCycleTest, NamesThatDifferOnlyInCaseAreOneCertificateInTheExistingDirectory) {
  env_.Routes().Grant(Row("www.demo.test"));
  ASSERT_TRUE(Run().Success) << log_.Joined();
  // The manifest now spells the name two ways, the new spelling first.
  env_.Routes().SetManifestResponse(TestResponse::Json(
      200, R"([{"primary_dns_name":"www.DEMO.test","allowed_actions":{"download":true}},)"
           R"({"primary_dns_name":"www.demo.test","allowed_actions":{"download":true}}])"));
  // A reissue gives the second cycle something to write.
  env_.Routes().Reissue("www.demo.test");
  log_.Clear();
  ASSERT_TRUE(Run().Success) << log_.Joined();
  // One key directory: the two spellings are one certificate, kept under the lower-case name that
  // already existed.
  EXPECT_THAT(FilesIn(env_.KeysDir()), ::testing::ElementsAre("www.demo.test"));
  EXPECT_EQ(ReadFile(env_.DeployDir("www.demo.test") / "privkey.pem"), env_.Routes().Material("www.demo.test").privkey);
  // Only one "updated on server" line despite two manifest rows.
  EXPECT_EQ(log_.Count("updated on server"), 1u) << log_.Joined();
}

TEST_F(CertificateSyncCycleTest, NamesThatAreNotDnsNamesNeverBecomePaths) {
  // A grant whose name uses parent-directory references.
  env_.Routes().Grant(Row("../../escape"));
  env_.Routes().Grant(Row("www.example.test"));
  SyncResult result = Run();
  // One refused name makes the whole cycle unsuccessful.
  EXPECT_FALSE(result.Success);
  // The whole line: a refusal of the name gets no TLS advice.
  EXPECT_THAT(log_.Lines(), ::testing::Contains("ERROR: sync: failed for ../../escape: Certificate name '../../escape' "
                                                "is not a valid DNS name and cannot name a deploy directory; no file "
                                                "was written for it."))
      << log_.Joined();
  // Nothing named escape is created under the root or its etc directory.
  EXPECT_FALSE(fs::exists(env_.Root() / "escape"));
  EXPECT_FALSE(fs::exists(env_.Root() / "etc/escape"));
  // The valid grant is still deployed in the same cycle.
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
  // A PEM block whose content is not a certificate.
  env_.Routes().SetArtifactResponse(
      "bad.example.test", "cert",
      TestResponse::Text(200, "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n",
                         "application/x-pem-file"));
  SyncResult result = Run();
  EXPECT_FALSE(result.Success);
  // The error names the directory that could not be created because a plain file is in its place.
  EXPECT_TRUE(log_.Contains("ERROR: sync: failed for blocked.example.test: Could not create the directory " +
                            env_.DeployDir("blocked.example.test").string()))
      << log_.Joined();
  EXPECT_TRUE(log_.Contains("ERROR: sync: failed for bad.example.test: The cert downloaded for bad.example.test is "
                            "not a valid certificate file; the deployed files were kept."))
      << log_.Joined();
  // The bad download leaves only the old cert.pem; nothing else was written.
  EXPECT_THAT(FilesIn(env_.DeployDir("bad.example.test")), ::testing::ElementsAre("cert.pem"));
  // www deploys despite both failures beside it.
  EXPECT_TRUE(fs::exists(env_.DeployDir("www.example.test") / "privkey.pem"));
}

TEST_F(CertificateSyncCycleTest, ServerClosingAfterTheManifestAsksForAQuickRetry) {
  env_.Routes().Grant(Row("www.example.test"));
  // Wraps the host's client factory. inner is captured by value, so the wrapper still calls the
  // original factory.
  host_.create_client = [inner = host_.create_client, this](const auto& config, std::string_view id) {
    // Between the manifest and the downloads the server goes away for real.
    class StopAfterManifest final : public Shared::Http::IHttpClient {
     public:
      StopAfterManifest(std::unique_ptr<Shared::Http::IHttpClient> c, Testing::TestServer& s) : c_(std::move(c)), s_(s) {}
      Shared::Http::HttpResponse Send(const Shared::Http::HttpRequest& request, std::stop_token stop) override {
        // The server stops before the first download is forwarded, so that very request finds it
        // gone.
        if (request.url.find("/download") != std::string::npos) s_.Stop();
        return c_->Send(request, stop);
      }
      std::unique_ptr<Shared::Http::IHttpClient> c_;
      Testing::TestServer& s_;
    };
    return std::make_unique<StopAfterManifest>(inner(config, id), env_.Server());
  };
  // Built directly, since Make would replace host_ and drop the wrapped factory.
  cycle_ = std::make_unique<CertificateSyncCycle>(env_.ConfPath().string(), log_.Logger(), host_);
  SyncResult result = Run();
  EXPECT_FALSE(result.Success);
  // An unreachable server after the manifest gives a quick retry and the unreachable message.
  EXPECT_TRUE(result.ShouldRetryQuickly);
  EXPECT_EQ(result.RetryMessage, "varnel unreachable (check ServerUrl and that the service is running)");
  EXPECT_TRUE(log_.Contains("ERROR: sync: varnel unreachable while downloading www.example.test")) << log_.Joined();
}

TEST_F(CertificateSyncCycleTest, HooksOwedByAnInterruptedCycleRunAfterTheNextCompleteOne) {
  env_.Routes().Grant(Row("a.example.test"));
  env_.Routes().Grant(Row("b.example.test"));
  env_.WriteConf("PostHookScript \"echo global\"\n<Certificate \"a.example.test\">\nPostHookScript \"echo hook-a\"\n</Certificate>\n");
  bool fail = true;
  // fail is captured by reference and read each time the cycle builds its client. Changing it
  // between runs therefore changes the next cycle's client.
  host_.create_client = [inner = host_.create_client, &fail](const auto& config, std::string_view id) {
    return std::make_unique<FlakyClient>(inner(config, id), fail ? "b.example.test/download" : "");
  };
  cycle_ = std::make_unique<CertificateSyncCycle>(env_.ConfPath().string(), log_.Logger(), host_);

  // a is updated, then the server is unreachable for b: no hook yet.
  SyncResult interrupted = Run();
  EXPECT_TRUE(interrupted.ShouldRetryQuickly);
  EXPECT_TRUE(fs::exists(env_.DeployDir("a.example.test") / "privkey.pem"));
  EXPECT_FALSE(log_.Contains("post-hook"));
  // a was deployed before the failure, so its hook and the global hook are owed.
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
  // A third cycle with nothing changed and nothing owed runs no hook at all.
  EXPECT_TRUE(Run().Success);
  EXPECT_FALSE(log_.Contains("post-hook"));
}

// Lifecycle steps whose missing-key pass fails once, after the downloads.
class FailingOnceLifecycle final : public ICertificateLifecycleSteps {
 public:
  // The flag is cleared before the throw, so only the first call fails and every later call
  // returns true.
  bool IssueMissingLocalPrivateKeyCertificatesAsync(const ManifestByDns&, const RulesByDns&, std::stop_token) override {
    if (fail) {
      fail = false;
      throw Shared::Diagnostics::InvalidStateError("The key store could not be opened.");
    }
    return true;
  }
  // Key-location logging is dropped; the test checks only hooks and deployment.
  void LogPrivateKeyLocation(std::string_view, std::string_view, const fs::path&,
                             const Shared::Configuration::ClientCertificateRule*, std::string_view) override {}
  bool fail = true;
};

TEST_F(CertificateSyncCycleTest, HooksOwedByACycleThatEndedInAnUnhandledErrorRunNextTime) {
  env_.Routes().Grant(Row("a.example.test"));
  env_.WriteConf("PostHookScript \"echo global\"\n<Certificate \"a.example.test\">\nPostHookScript \"echo hook-a\"\n"
                 "</Certificate>\n");
  auto lifecycle = std::make_shared<FailingOnceLifecycle>();
  // The fake steps reach the cycle through the host, which is copied into the cycle below.
  host_.lifecycle = lifecycle;
  cycle_ = std::make_unique<CertificateSyncCycle>(env_.ConfPath().string(), log_.Logger(), host_);

  // a is deployed, then the cycle fails before its hooks.
  EXPECT_THROW(Run(), Shared::Diagnostics::InvalidStateError);
  EXPECT_TRUE(fs::exists(env_.DeployDir("a.example.test") / "privkey.pem"));
  EXPECT_FALSE(log_.Contains("post-hook"));
  EXPECT_TRUE(cycle_->HasOwedHooks());

  // The next cycle changes nothing, yet runs the hooks it owes, once.
  log_.Clear();
  EXPECT_TRUE(Run().Success) << log_.Joined();
  // a is unchanged on this cycle, yet the owed hooks still run.
  EXPECT_TRUE(log_.Contains("sync: a.example.test unchanged"));
  EXPECT_EQ(log_.Count("post-hook: completed (hook-a)"), 1u);
  EXPECT_EQ(log_.Count("post-hook: completed (global)"), 1u);
  EXPECT_FALSE(cycle_->HasOwedHooks());
}

TEST_F(CertificateSyncCycleTest, HooksThatAStopKeepsFromStartingStayOwed) {
  env_.Routes().Grant(Row("a.example.test"));
  env_.Routes().Grant(Row("b.example.test"));
  fs::path started = env_.Root() / "started";
  fs::path release = env_.Root() / "release";
  // a's hook creates the started marker, then waits until release appears or started is removed.
  // b's hook and the global hook are plain echoes.
  env_.WriteConf("PostHookScript \"echo global\"\n<Certificate \"a.example.test\">\nPostHookScript \"touch " +
                 started.string() + "; while [ ! -e " + release.string() + " ] && [ -e " + started.string() +
                 " ]; do sleep 0.01; done\"\n</Certificate>\n<Certificate \"b.example.test\">\nPostHookScript "
                 "\"echo hook-b\"\n</Certificate>\n");
  Make();
  // The agent stops while the first hook runs.
  SyncResult stopped = RunStoppedOnceExists(started);
  // Writing release lets the left-running script end, so it does not outlive the test.
  Testing::WriteFile(release, "");
  // The hook a stop left running is reported as such, and the cycle is not
  // complete.
  EXPECT_TRUE(log_.Contains("WARN: post-hook: left running because the agent is stopping: touch ")) << log_.Joined();
  // A hook left running is not reported as a failed script.
  EXPECT_FALSE(log_.Contains("could not run script"));
  EXPECT_FALSE(stopped.Success);
  EXPECT_EQ(stopped.RetryMessage, CertificateSyncCycle::kHooksInterrupted);
  // b's hook never started, so it and the global hook stay owed.
  EXPECT_FALSE(log_.Contains("hook-b"));
  EXPECT_TRUE(cycle_->HasOwedHooks());

  // The next cycle runs the hooks that never started; the one that did is
  // not run again.
  log_.Clear();
  EXPECT_TRUE(Run().Success) << log_.Joined();
  EXPECT_EQ(log_.Count("post-hook: completed (hook-b)"), 1u);
  EXPECT_EQ(log_.Count("post-hook: completed (global)"), 1u);
  // a's hook did start and is not run again.
  EXPECT_FALSE(log_.Contains("post-hook: running touch"));
  EXPECT_FALSE(cycle_->HasOwedHooks());
}

TEST_F(CertificateSyncCycleTest, AStopWhileTheOnlyHookRunsLeavesTheCycleIncomplete) {
  env_.Routes().Grant(Row("a.example.test"));
  fs::path started = env_.Root() / "started";
  fs::path release = env_.Root() / "release";
  env_.WriteConf("<Certificate \"a.example.test\">\nPostHookScript \"touch " + started.string() + "; while [ ! -e " +
                 release.string() + " ] && [ -e " + started.string() + " ]; do sleep 0.01; done\"\n</Certificate>\n");
  Make();
  SyncResult result = RunStoppedOnceExists(started);
  Testing::WriteFile(release, "");
  EXPECT_FALSE(result.Success) << log_.Joined();
  // No hook is left unstarted, yet a stop during the running hook still makes the cycle
  // incomplete.
  EXPECT_EQ(result.RetryMessage, CertificateSyncCycle::kHooksInterrupted);
  // rfind(prefix, 0) == 0 checks that the last log line starts with the warning, so nothing was
  // logged after it.
  EXPECT_EQ(log_.Lines().back().rfind("WARN: post-hook: left running because the agent is stopping: touch ", 0), 0u)
      << log_.Joined();
  // The hook did start: it is not owed again.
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
  // 401 (client certificate refused) and 404 (wrong URL) get no quick retry, while 503 does. A 304
  // on a cycle with no cached manifest is a failure without quick retry too.
  for (const auto& c : cases) {
    env_.Routes().SetManifestResponse(c.response);
    log_.Clear();
    SyncResult result = Run();
    EXPECT_FALSE(result.Success);
    EXPECT_EQ(result.ShouldRetryQuickly, c.quick) << c.message_start;
    // A starts-with check, since each message goes on to name the manifest URL.
    EXPECT_EQ(result.RetryMessage.rfind(c.message_start, 0), 0u) << result.RetryMessage;
    EXPECT_TRUE(log_.Contains(c.log_line)) << log_.Joined();
  }
  env_.Routes().SetManifestResponse(TestResponse::Error(404, "wrong place"));
  // The full 404 message carries the manifest URL, an enrollment hint and the server's error text
  // in parentheses.
  EXPECT_EQ(Run().RetryMessage, "manifest not found at " + Manifest() +
                                    " (wrong ServerUrl? use the same base URL as enroll --server) (wrong place)");
}

TEST_F(CertificateSyncCycleTest, MalformedManifestEscapesWithoutTouchingTheCache) {
  env_.Routes().Grant(Row("www.example.test"));
  ASSERT_TRUE(Run().Success);
  auto etag = cycle_->ManifestClient().LastManifestEtag();
  // is_expiring_soon holds a string, the wrong JSON type for that field.
  env_.Routes().SetManifestResponse(TestResponse::Json(200, "[{\"primary_dns_name\": \"x\", \"is_expiring_soon\": \"yes\"}]"));
  // A JSON error escapes Run instead of becoming a result.
  EXPECT_THROW(Run(), Shared::Diagnostics::JsonError);
  env_.Routes().SetManifestResponse(TestResponse::Json(200, "not json"));
  EXPECT_THROW(Run(), Shared::Diagnostics::JsonError);
  // Neither failed answer changed the cached tag or rows.
  EXPECT_EQ(cycle_->ManifestClient().LastManifestEtag(), etag);
  EXPECT_EQ(cycle_->ManifestClient().CachedManifestEntries()->size(), 1u);
}

TEST_F(CertificateSyncCycleTest, EmptyManifestIsASuccessWithItsExplanation) {
  // With no grants the cycle succeeds and explains why nothing was deployed.
  EXPECT_TRUE(Run().Success);
  EXPECT_TRUE(log_.Contains("sync: no certificates for this agent -- grant a policy with download in Varnel"));
  env_.Routes().SetIssueResponse(TestResponse::Error(403, "not allowed"));
  // A Requested rule with a 403 on the issue route: the cycle still attempts issuance for a name
  // missing from the manifest.
  env_.WriteConf("<Certificate \"req.example.test\">\nRequested true\n</Certificate>\n");
  log_.Clear();
  // The rejected issuance is logged, but the cycle is still a success.
  EXPECT_TRUE(Run().Success);
  EXPECT_TRUE(log_.Contains("issue: req.example.test requested in agent config but not present in manifest"));
  EXPECT_TRUE(log_.Contains("issue: request rejected for req.example.test (HTTP 403: not allowed)")) << log_.Joined();
  EXPECT_TRUE(log_.Contains("sync: manifest empty for download; issuance was attempted for Requested certificates"));
}

TEST_F(CertificateSyncCycleTest, ConfigurationAndIdentityFailuresEndTheCycleEarly) {
  // The second argument sets an http server URL, which validation refuses.
  env_.WriteConf("", "http://plain.example");
  SyncResult config_failure = Run();
  EXPECT_EQ(config_failure.RetryMessage, "configuration error (check agent.conf)");
  EXPECT_FALSE(config_failure.ShouldRetryQuickly);
  // The last log line is the bare configuration error.
  EXPECT_EQ(log_.Lines().back(), "ERROR: sync: configuration error");

  env_.WriteConf("");
  // Without the agent-id file, the agent id comes from the client-ID extension of the identity
  // certificate.
  fs::remove(env_.IdentityDir() / "agent-id");
  // Validation passes; the agent id then comes from the certificate.
  EXPECT_TRUE(Run().Success) << log_.Joined();

  // The factory throws InvalidStateError. The cycle turns this into the identity message instead
  // of letting it escape.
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
  // A request id with upper-case hex in braces.
  row.request_id = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  env_.Routes().Grant(row);
  env_.Routes().Grant(Row("b.example.test"));
  fs::path shared = env_.Root() / "shared";
  // Both rules use the same StoragePath, one with a trailing slash, and req names its cert file
  // site.crt. DefaultDownloadTypes limits each certificate to cert and chain.
  env_.WriteConf("DefaultDownloadTypes cert, chain\n<Certificate \"req.example.test\">\nStoragePath " + shared.string() +
                 "\nFileName cert site.crt\n</Certificate>\n<Certificate \"b.example.test\">\nStoragePath " +
                 shared.string() + "/\n</Certificate>\n");
  EXPECT_TRUE(Run().Success) << log_.Joined();
  // The trailing slash does not make the directories differ. The shared directory is split into
  // per-DNS subdirectories, and the warning lists the names sorted.
  EXPECT_TRUE(log_.Contains("WARN: sync: certificates b.example.test, req.example.test share storage directory " +
                            shared.string() + "; using per-DNS subdirectories"));
  // req gets site.crt instead of cert.pem, beside its chain.pem.
  EXPECT_THAT(FilesIn(shared / "req.example.test"), ::testing::ElementsAre("chain.pem", "site.crt"));
  // b keeps the default file names. req's two downloads use the request route, where the id is
  // lower case without braces.
  EXPECT_THAT(FilesIn(shared / "b.example.test"), ::testing::ElementsAre("cert.pem", "chain.pem"));
  // The manifest's request id (the GUID in braces) selects the request route.
  EXPECT_EQ(env_.Server().RequestsTo("GET", "/v1/api/certificates/requests/6f9619ff-8b86-d011-b42d-00c04fc964ff/download").size(),
            2u);
}

}  // namespace
}  // namespace Varnel::Agent::Sync
