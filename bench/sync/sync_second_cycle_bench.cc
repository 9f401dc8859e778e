// The second sync cycle of 1,000 granted certificates (cert, chain and key
// each) when nothing changed, against curl sending the same conditional
// requests over one kept-alive connection.
//
//   sync_second_cycle_bench [certificates=1000] [rounds=3]
//
// Prints the agent's time, curl's time, their ratio and the TLS handshakes of
// each; exits 1 when the ratio is above 1.5 or a run needed more than one
// handshake.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/sync/certificate_sync_cycle.h"
#include "agent/sync/deploy_file_system.h"
#include "agent/sync/http_date.h"
#include "agent/sync/testing/sync_test_environment.h"
#include "agent/sync/certificate_download_conditional.h"
#include "shared/diagnostics/logger.h"

namespace {

using namespace Varnel;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  // Arguments are positional. std::stoul throws on a non-numeric first argument. With rounds of
  // zero or less the timing loop never runs, the handshake counts stay 0, and the exit status is
  // 1.
  std::size_t certificates = argc > 1 ? std::stoul(argv[1]) : 1000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

  Agent::Sync::SyncTestEnvironment env;
  // Three download types per certificate means the second cycle should draw certificates * 3
  // not-modified answers. That product is the figure checked after each timed run below.
  env.WriteConf("DefaultDownloadTypes cert, chain, privkey\n");
  env.Routes().GrantMany(certificates);
  // One cycle object serves the untimed first cycle and every timed second cycle.
  Agent::Sync::CertificateSyncCycle cycle(env.ConfPath().string(), Shared::Diagnostics::NullLogger::Instance(),
                                          env.MakeHost());
  // The first cycle downloads and deploys every artifact. Its time is only printed, and the
  // deployed files it leaves give the modification times used in curl's If-Modified-Since headers.
  auto first_start = Clock::now();
  auto first = cycle.SyncAllCertificatesAsync({});
  auto first_time = Clock::now() - first_start;
  // Without a successful first cycle there are no deployed files to build curl's conditional
  // headers from, so the bench stops here.
  if (!first.Success) {
    std::fprintf(stderr, "first cycle failed: %s\n", first.RetryMessage.c_str());
    return 1;
  }

  // curl: a client certificate of its own from the same server, and the
  // same conditional requests the agent's second cycle sends.
  auto csr = Testing::MakeTestCsr("curl-bench");
  Testing::WriteFile(env.Root() / "curl/client.crt",
                     env.Server().IssueClientCertificatePem(csr.csr_pem, Agent::Sync::SyncTestEnvironment::kAgentId));
  Testing::WriteFile(env.Root() / "curl/client.key", csr.private_key_pem);
  auto trust = env.Server().WriteTrustFiles(env.Root() / "curl");
  std::ofstream config(env.Root() / "curl/requests.txt");
  bool first_url = true;
  // Each call appends one request block to curl's config. Every block after the first is preceded
  // by "next", so each URL keeps its own header and TLS options while one curl run sends them all.
  auto add = [&](const std::string& url, const std::string& header) {
    if (!first_url) config << "next\n";
    first_url = false;
    config << "url = \"" << url << "\"\nheader = \"" << header << "\"\noutput = \"/dev/null\"\nsilent\nhttp1.1\n"
           << "cacert = \"" << trust.platform_ca_file.string() << "\"\ncert = \""
           << (env.Root() / "curl/client.crt").string() << "\"\nkey = \"" << (env.Root() / "curl/client.key").string()
           << "\"\n";
  };
  // The backslashes escape the quotes inside curl's quoted header value, so the header curl sends
  // is If-None-Match: "<etag>" with the manifest's ETag.
  add(env.Server().ApiUrl("/clients/me/certificates"), "If-None-Match: \\\"" + env.Routes().ManifestEtag() + "\\\"");
  for (const auto& row : env.Routes().Rows()) {
    for (std::string type : {"cert", "chain", "privkey"}) {
      auto file = env.DeployDir(row.primary_dns_name) / (type + ".pem");
      // The result is dereferenced below without a check, so the first cycle must have written
      // every one of the three files for each row.
      auto modified = Agent::Sync::DeployFileSystem::TryModificationTime(file);
      add(env.Server().ApiUrl("/certificates/" + row.primary_dns_name + "/download?type=" + type),
          "If-Modified-Since: " + Agent::Sync::HttpDate::Format(
                                      Agent::Sync::CertificateDownloadConditional::TruncateToHttpTimestampUtc(*modified)));
    }
  }
  config.close();
  // The config path is single-quoted for the shell that std::system runs.
  std::string curl_command = "curl --config '" + (env.Root() / "curl/requests.txt").string() + "'";

  // 1e9 seconds is a starting value that the first measured time replaces.
  double best_agent = 1e9, best_curl = 1e9;
  int agent_handshakes = 0, curl_handshakes = 0;
  for (int round = 0; round < rounds; ++round) {
    // Counters are reset so HandshakeCount covers this run alone. NotModifiedCount is read before
    // the run and compared as a difference, so only this run's 304 answers are counted.
    env.Server().ResetCounters();
    int not_modified = env.Routes().NotModifiedCount();
    auto start = Clock::now();
    auto second = cycle.SyncAllCertificatesAsync({});
    double agent_time = Seconds(Clock::now() - start);
    // The largest handshake count over all rounds is kept, so a single run needing a second
    // handshake fails the exit check.
    agent_handshakes = std::max(agent_handshakes, env.Server().HandshakeCount());
    // For 1,000 certificates exactly 3,000 new 304 answers are required. Any other count, or a
    // failed cycle, ends the bench with status 1.
    if (!second.Success || env.Routes().NotModifiedCount() - not_modified != static_cast<int>(certificates * 3)) {
      std::fprintf(stderr, "second cycle did not get a 304 for every artifact\n");
      return 1;
    }
    best_agent = std::min(best_agent, agent_time);

    env.Server().ResetCounters();
    not_modified = env.Routes().NotModifiedCount();
    start = Clock::now();
    // std::system returns a wait status, and WEXITSTATUS extracts curl's own exit code for the
    // message below.
    int status = std::system(curl_command.c_str());
    double curl_time = Seconds(Clock::now() - start);
    curl_handshakes = std::max(curl_handshakes, env.Server().HandshakeCount());
    if (status != 0 || env.Routes().NotModifiedCount() - not_modified != static_cast<int>(certificates * 3)) {
      std::fprintf(stderr, "curl did not get a 304 for every artifact (exit %d)\n", WEXITSTATUS(status));
      return 1;
    }
    best_curl = std::min(best_curl, curl_time);
  }

  // Compares best against best. For example, an agent time of 0.90 s against curl's 0.75 s gives
  // 1.20, within the 1.5 limit.
  double ratio = best_agent / best_curl;
  std::printf("certificates: %zu (3 artifacts each), first cycle %.3f s\n", certificates, Seconds(first_time));
  std::printf("second cycle (best of %d): agent %.3f s, curl %.3f s, ratio %.2f (limit 1.50)\n", rounds, best_agent,
              best_curl, ratio);
  std::printf("TLS handshakes per run: agent %d, curl %d\n", agent_handshakes, curl_handshakes);
  // curl's handshake count is printed but not checked. Only the agent's ratio and its single
  // handshake decide the exit status.
  return ratio <= 1.5 && agent_handshakes == 1 ? 0 : 1;
}
