// The download loop over a pipelining connection against the loopback test
// server: the next certificates' requests go ahead on the wire, yet every
// answer is applied to its own certificate, in manifest order, and a server
// that closes the connection in the middle of the window costs nothing.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/sync/certificate_sync_cycle.h"
#include "agent/sync/deploy_file_system.h"
#include "agent/sync/http_date.h"
#include "agent/sync/testing/sync_test_environment.h"
#include "gtest/gtest.h"
#include "testing/support/log_capture.h"

namespace Varnel::Agent::Sync {
namespace {

namespace fs = std::filesystem;
using Testing::ReadFile;
using Testing::TestGrantedCertificate;
using Testing::TestResponse;

// Passes everything to the cycle's real client and counts the requests
// the download loop announces ahead.
class CountingClient final : public Shared::Http::IHttpClient {
 public:
  CountingClient(std::unique_ptr<Shared::Http::IHttpClient> inner, std::shared_ptr<std::atomic<int>> announced)
      : inner_(std::move(inner)), announced_(std::move(announced)) {}
  Shared::Http::HttpResponse Send(const Shared::Http::HttpRequest& request, std::stop_token stop) override {
    return inner_->Send(request, stop);
  }
  void SendAhead(std::span<const Shared::Http::HttpRequest> requests) override {
    *announced_ += static_cast<int>(requests.size());
    inner_->SendAhead(requests);
  }

 private:
  std::unique_ptr<Shared::Http::IHttpClient> inner_;
  std::shared_ptr<std::atomic<int>> announced_;
};

class CertificateSyncPipeliningTest : public ::testing::Test {
 protected:
  CertificateSyncPipeliningTest() {
    env_.WriteConf("DefaultDownloadTypes cert, fullchain, privkey\n");
    CertificateSyncHost host = env_.MakeHost();
    auto inner = host.create_client;
    host.create_client = [inner, announced = announced_](const Shared::Configuration::ClientConfig& config,
                                                           std::string_view agent_id) {
      return std::make_unique<CountingClient>(inner(config, agent_id), announced);
    };
    cycle_ = std::make_unique<CertificateSyncCycle>(env_.ConfPath().string(), log_.Logger(), host);
  }

  // Grants `names` in this order (the manifest's order).
  void Grant(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      TestGrantedCertificate row;
      row.primary_dns_name = name;
      env_.Routes().Grant(row);
    }
  }

  // The answer to `name`'s `type` (its material, or 304) closes the
  // connection when `close`.
  void ForceAnswer(const std::string& name, const std::string& type, bool not_modified, bool close = true) {
    auto material = env_.Routes().Material(name);
    TestResponse answer = not_modified ? TestResponse::Empty(304)
                                       : TestResponse::Text(200, type == "cert" ? material.cert : material.fullchain,
                                                            "application/x-pem-file");
    if (not_modified) answer.content_type.clear();
    answer.headers.emplace_back("Last-Modified", HttpDate::Format(material.last_modified));
    answer.close_connection = close;
    env_.Routes().SetArtifactResponse(name, type, answer);
  }

  // The names of the per-certificate outcome lines, in log order.
  std::vector<std::string> OutcomeOrder() const {
    std::vector<std::string> order;
    for (const auto& line : log_.Lines()) {
      for (const char* outcome : {" updated on server, downloading PEM files", " unchanged", " not issued on server yet"}) {
        std::size_t end = line.find(outcome);
        std::size_t start = line.find("sync: ");
        if (end != std::string::npos && start != std::string::npos) order.push_back(line.substr(start + 6, end - start - 6));
      }
    }
    return order;
  }

  SyncTestEnvironment env_;
  Testing::LogCapture log_;
  std::shared_ptr<std::atomic<int>> announced_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<CertificateSyncCycle> cycle_;
};

TEST_F(CertificateSyncPipeliningTest, ServerClosingInTheMiddleOfTheWindowLosesAndRepeatsNothing) {
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) names.push_back("c" + std::to_string(i) + ".pipe.test");
  Grant(names);
  struct Round {
    const char* name;
    std::string closing;
    const char* type;
    bool not_modified;
    const char* outcome;
  };
  const Round rounds[] = {
      {"first cycle, a download closes", names[5], "fullchain", false, "updated on server, downloading PEM files"},
      {"second cycle, a 304 closes", names[17], "cert", true, "unchanged"},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    if (round.not_modified) ForceAnswer(names[5], "fullchain", true, /*close=*/false);
    ForceAnswer(round.closing, round.type, round.not_modified);
    env_.Server().ResetCounters();
    log_.Clear();
    *announced_ = 0;
    SyncResult result = cycle_->SyncAllCertificatesAsync({});
    EXPECT_TRUE(result.Success) << log_.Joined();
    // Requests were on the wire ahead of the close and went again on a new
    // connection. (The test server closes without draining what it has not
    // read, so the reset can overtake the closing answer itself, which then
    // costs one more connection.)
    EXPECT_GE(announced_->load(), 20);
    EXPECT_GE(env_.Server().HandshakeCount(), 2);
    EXPECT_LE(env_.Server().HandshakeCount(), 3);
    for (const auto& name : names) {
      auto material = env_.Routes().Material(name);
      fs::path dir = env_.DeployDir(name);
      EXPECT_EQ(ReadFile(dir / "cert.pem"), material.cert) << name;
      EXPECT_EQ(ReadFile(dir / "fullchain.pem"), material.fullchain) << name;
      EXPECT_EQ(ReadFile(dir / "privkey.pem"), material.privkey) << name;
      EXPECT_EQ(log_.Count("sync: " + name + " " + round.outcome), 1u) << name;
    }
    EXPECT_EQ(log_.Count(" wrote "), round.not_modified ? 0u : 3u * names.size());
    EXPECT_EQ(OutcomeOrder(), names);
  }
}

TEST_F(CertificateSyncPipeliningTest, AnswersAreAppliedToTheirOwnCertificatesInManifestOrder) {
  // Not alphabetical, so that manifest order is the only order that fits.
  const std::vector<std::string> names = {"m.order.test", "b.order.test", "x.order.test", "a.order.test",
                                          "q.order.test", "c.order.test", "z.order.test", "k.order.test"};
  Grant(names);
  ASSERT_TRUE(cycle_->SyncAllCertificatesAsync({}).Success) << log_.Joined();
  EXPECT_EQ(OutcomeOrder(), names);
  // Every line of a certificate (its files were flushed on writer threads)
  // stands between those of the certificates before and after it.
  std::vector<std::string> blocks;
  for (const auto& line : log_.Lines()) {
    std::size_t start = line.find("sync: ");
    std::size_t end = line.find(".order.test ");
    if (start == std::string::npos || end == std::string::npos) continue;
    std::string name = line.substr(start + 6, end + 11 - start - 6);
    if (blocks.empty() || blocks.back() != name) blocks.push_back(name);
  }
  EXPECT_EQ(blocks, names);
  EXPECT_EQ(log_.Count(" wrote "), 3 * names.size());

  // Second cycle: one certificate renewed, one missing its key on the
  // server, the rest unchanged; each outcome lands on its own certificate.
  env_.Routes().Reissue("x.order.test");
  env_.Routes().SetArtifactStatus("q.order.test", "fullchain", 404);
  env_.Server().ClearRequests();
  log_.Clear();
  SyncResult second = cycle_->SyncAllCertificatesAsync({});
  EXPECT_FALSE(second.Success);
  EXPECT_EQ(OutcomeOrder(), names);
  EXPECT_EQ(log_.Count("sync: x.order.test updated on server, downloading PEM files"), 1u);
  EXPECT_EQ(log_.Count("sync: q.order.test not issued on server yet"), 1u);
  EXPECT_EQ(log_.Count(" unchanged"), names.size() - 2);
  for (const auto& name : names) {
    auto material = env_.Routes().Material(name);
    EXPECT_EQ(ReadFile(env_.DeployDir(name) / "cert.pem"), material.cert) << name;
    EXPECT_EQ(ReadFile(env_.DeployDir(name) / "fullchain.pem"), material.fullchain) << name;
  }
  // q's key was never asked for after its chain's 404.
  for (const auto& request : env_.Server().RequestsTo("GET", "/v1/api/certificates/q.order.test/download")) {
    EXPECT_NE(request.query, "type=privkey");
  }
}

TEST_F(CertificateSyncPipeliningTest, LeftoversAreClearedEvenBesideASetFoundWholeBefore) {
  const std::vector<std::string> names = {"one.left.test", "two.left.test"};
  Grant(names);
  ASSERT_TRUE(cycle_->SyncAllCertificatesAsync({}).Success) << log_.Joined();
  // The record came with the files.
  for (const auto& name : names) {
    EXPECT_EQ(ReadFile(env_.DeployDir(name) / ".varnel-deployed"), "cert.pem\nfullchain.pem\nprivkey.pem\n") << name;
  }
  // Found whole and remembered; then a killed run leaves a temporary file
  // beside the unchanged set, next to an operator's own.
  ASSERT_TRUE(cycle_->SyncAllCertificatesAsync({}).Success) << log_.Joined();
  const fs::path dir = env_.DeployDir("one.left.test");
  Testing::WriteFile(dir / "privkey.pem.tmp", "half a key");
  Testing::WriteFile(dir / "notes.tmp", "operator");
  log_.Clear();
  ASSERT_TRUE(cycle_->SyncAllCertificatesAsync({}).Success) << log_.Joined();
  EXPECT_EQ(log_.Count(" unchanged"), names.size());
  EXPECT_FALSE(fs::exists(dir / "privkey.pem.tmp"));
  EXPECT_EQ(ReadFile(dir / "notes.tmp"), "operator");
}

TEST_F(CertificateSyncPipeliningTest, AFirstDeploymentCheckedOnAWriterThreadFailsInItsPlace) {
  const std::vector<std::string> names = {"one.order.test", "junk.order.test", "two.order.test"};
  Grant(names);
  env_.Routes().SetArtifactResponse(
      "junk.order.test", "cert",
      TestResponse::Text(200, "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n",
                         "application/x-pem-file"));
  SyncResult result = cycle_->SyncAllCertificatesAsync({});
  EXPECT_FALSE(result.Success);
  EXPECT_EQ(result.RetryMessage, CertificateSyncCycle::kIncomplete);
  const std::string failure =
      "ERROR: sync: failed for junk.order.test: The cert downloaded for junk.order.test is not a valid certificate "
      "file; the deployed files were kept.";
  EXPECT_TRUE(log_.Contains(failure)) << log_.Joined();
  EXPECT_FALSE(log_.Contains("sync: junk.order.test updated on server"));
  EXPECT_FALSE(fs::exists(env_.DeployDir("junk.order.test") / "cert.pem"));
  EXPECT_FALSE(fs::exists(env_.DeployDir("junk.order.test") / "cert.pem.tmp"));
  // Its line stands between those of its neighbours.
  auto lines = log_.Lines();
  auto at = [&](const std::string& fragment) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(fragment) != std::string::npos; }) -
           lines.begin();
  };
  EXPECT_LT(at("sync: one.order.test wrote privkey"), at(failure));
  EXPECT_LT(at(failure), at("sync: two.order.test updated on server"));
  for (const char* name : {"one.order.test", "two.order.test"}) {
    EXPECT_EQ(ReadFile(env_.DeployDir(name) / "cert.pem"), env_.Routes().Material(name).cert) << name;
  }
}

TEST_F(CertificateSyncPipeliningTest, ASetFoundWholeIsReadAgainOnceAFileOfItChangedInPlace) {
  Grant({"kept.order.test"});
  ASSERT_TRUE(cycle_->SyncAllCertificatesAsync({}).Success) << log_.Joined();
  ASSERT_TRUE(cycle_->SyncAllCertificatesAsync({}).Success) << log_.Joined();  // found whole, remembered
  // One byte of the key changed in place: same size, same time.
  fs::path key = env_.DeployDir("kept.order.test") / "privkey.pem";
  auto time = DeployFileSystem::TryModificationTime(key);
  std::string text = ReadFile(key);
  std::size_t middle = text.find('\n') + 10;
  text[middle] = text[middle] == 'A' ? 'B' : 'A';
  {
    std::ofstream out(key, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(middle));
    out.put(text[middle]);
  }
  DeployFileSystem::SetModificationTime(key, *time);
  log_.Clear();
  EXPECT_TRUE(cycle_->SyncAllCertificatesAsync({}).Success) << log_.Joined();
  EXPECT_TRUE(log_.Contains("sync: kept.order.test deployed files are damaged or do not belong together"));
  EXPECT_EQ(ReadFile(key), env_.Routes().Material("kept.order.test").privkey);
}

}  // namespace
}  // namespace Varnel::Agent::Sync
