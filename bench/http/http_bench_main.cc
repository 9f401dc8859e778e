// varnel_bench_http [requests]
//
// Sends `requests` (default 1000) sequential signed POSTs and as many GETs
// over one mutual-TLS client to the loopback test server, then the same
// requests with curl (one invocation per method, a config file listing every
// URL, so curl reuses one connection), and prints both times and the TLS
// handshakes each needed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "agent/http/agent_varnel_http_client.h"
#include "agent/keys/software_sealed_key_store.h"
#include "testing/server/test_server.h"
#include "testing/support/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace Varnel;

// One agent id names the agent's issued certificate, the mutual-TLS client and curl's credential,
// so both clients present the same identity.
constexpr char kAgentId[] = "0b7e6c5d-4a3b-4c2d-9e1f-0a1b2c3d4e5f";
// Sent verbatim by the agent; curl gets the same body through its config after escaping.
constexpr char kBody[] =
    R"({"tpm_pkcs11_available":false,"tpm_seal_available":false,"services":[{"service":"certificate_sync","state":"running","summary":null}]})";

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs curl with a config file; returns the wall time or -1 on failure.
double RunCurl(const std::filesystem::path& config) {
  // Kept in a named string because argv holds its c_str() pointer until the spawn.
  std::string config_arg = config.string();
  const char* argv[] = {"curl", "--silent", "--show-error", "--fail-with-body", "--config", config_arg.c_str(),
                        nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only stdout is discarded; stderr stays open so --show-error messages still appear.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  auto start = Clock::now();
  if (posix_spawnp(&pid, "curl", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = Millis(Clock::now() - start);
  // A time is returned only on exit status 0. With --fail-with-body, any HTTP error status makes
  // curl exit non-zero, so one rejected request turns the whole run into -1.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Ignoring SIGPIPE makes a write to a closed socket fail with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // A non-numeric or non-positive argument gives 1 request per method.
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;

  Testing::TestServer server;
  server.AddRoute("GET", "/bench/get", [](const Testing::TestRequest&) {
    return Testing::TestResponse::Json(200, R"({"certificates":[]})");
  });
  // Anonymous so curl's unsigned POSTs are answered like the agent's; a
  // signature that is present is still verified.
  server.AddRoute(
      "POST", "/bench/post",
      [](const Testing::TestRequest&) { return Testing::TestResponse::Json(200, R"({"enabled_services":[]})"); },
      Testing::TestRouteAuth::kAnonymous);

  Testing::TempDir temp;
  // The machine-id file feeds MachineIdentity below, and the path of the 48-byte install secret
  // goes into the config.
  Testing::WriteFile(temp / "machine-id", "0123456789abcdef0123456789abcdef\n");
  Testing::WriteFile(temp / "install.secret", std::string(48, 'k'));
  Shared::Configuration::ClientConfig config;
  config.IdentityPath = (temp / "identity").string();
  config.CertificateStoragePath = (temp / "keys").string();
  config.IdentityInstallSecretPath = (temp / "install.secret").string();
  config.KeyCustody = "software_sealed";
  // Machine identity with every environment lookup empty, diagnostics to std::cerr, and a config
  // predicate that always answers false.
  Agent::Keys::AgentKeyStoreHost host{
      Shared::Keys::MachineIdentity((temp / "machine-id").string(),
                                    [](std::string_view) { return std::optional<std::string>(); }),
      &std::cerr, [](const Shared::Configuration::ClientConfig&) { return false; }};
  {
    // Within this scope the store makes an enrollment key and promotes it. The test server issues
    // the agent certificate from its CSR for kAgentId, and the server's trust file is written
    // beside it in the identity directory.
    Agent::Keys::SoftwareSealedKeyStore store(config, host.Identity);
    auto generated = store.GenerateEnrollmentKey("CN=agent", "");
    store.PromoteStagedKey(generated.Reference());
    Testing::WriteFile(temp / "identity" / "agent.crt", server.IssueClientCertificatePem(generated.CsrPem(), kAgentId));
    Testing::WriteFile(temp / "identity" / "varnel-ca.crt", server.TrustFilePem());
  }

  // --- agent ----------------------------------------------------------------
  auto client = Agent::Http::AgentVarnelHttpClient::CreateForMutualTls(config, kAgentId, server.BaseUrl(),
                                                                        std::nullopt, host);
  Shared::Http::HttpRequest post;
  post.method = "POST";
  post.url = server.ApiUrl("/bench/post");
  post.body = kBody;
  post.content_type = "application/json";
  Shared::Http::HttpRequest get;
  get.url = server.ApiUrl("/bench/get");
  // One warm-up request opens the connection (counted) and the key store.
  server.ResetCounters();
  client->Send(post);

  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Any non-200 response ends the benchmark with exit 1 before any time is printed.
    if (client->Send(post).status != 200) {
      std::fprintf(stderr, "agent POST failed\n");
      return 1;
    }
  }
  double agent_post_ms = Millis(Clock::now() - start);
  start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (client->Send(get).status != 200) {
      std::fprintf(stderr, "agent GET failed\n");
      return 1;
    }
  }
  double agent_get_ms = Millis(Clock::now() - start);
  // Both counters cover the warm-up and every timed request. One handshake means the client kept a
  // single connection throughout.
  const int agent_handshakes = server.HandshakeCount();
  const int signature_failures = server.SignatureFailureCount();

  // --- curl -----------------------------------------------------------------
  auto credential = server.IssueClientCredential(kAgentId);
  Testing::WriteFile(temp / "curl.crt", credential.certificate_pem);
  Testing::WriteFile(temp / "curl.key", credential.private_key_pem);
  auto trust = server.WriteTrustFiles(temp / "curl-trust");
  // Each config repeats the url line count times under one set of TLS and body options. Quotes and
  // backslashes in the body get a backslash because config values are double-quoted, so {"tpm is
  // written as {\"tpm.
  auto write_config = [&](const std::filesystem::path& path, bool is_post) {
    std::ostringstream out;
    out << "cacert = \"" << trust.platform_ca_file.string() << "\"\n";
    out << "cert = \"" << (temp / "curl.crt").string() << "\"\n";
    out << "key = \"" << (temp / "curl.key").string() << "\"\n";
    out << "http1.1\n";
    if (is_post) {
      out << "header = \"Content-Type: application/json\"\n";
      std::string escaped;
      for (char c : std::string(kBody)) {
        if (c == '"' || c == '\\') escaped.push_back('\\');
        escaped.push_back(c);
      }
      out << "data-binary = \"" << escaped << "\"\n";
    }
    const std::string url = server.ApiUrl(is_post ? "/bench/post" : "/bench/get");
    for (int i = 0; i < count; ++i) out << "url = \"" << url << "\"\n";
    Testing::WriteFile(path, out.str());
  };
  write_config(temp / "curl-post.conf", true);
  write_config(temp / "curl-get.conf", false);
  // Reset again so curl's count covers only its two processes, each with its own connection, which
  // makes two handshakes the best case.
  server.ResetCounters();
  double curl_post_ms = RunCurl(temp / "curl-post.conf");
  double curl_get_ms = RunCurl(temp / "curl-get.conf");
  const int curl_handshakes = server.HandshakeCount();

  std::printf("requests per method: %d\n", count);
  std::printf(
      "agent: %d signed POSTs %.1f ms, %d GETs %.1f ms, total %.1f ms, TLS handshakes %d (for %d requests), bad "
      "signatures %d\n",
              count, agent_post_ms, count, agent_get_ms, agent_post_ms + agent_get_ms, agent_handshakes, 2 * count + 1,
              signature_failures);
  // curl failures are checked only after the agent line is printed, so the agent results are shown
  // even when curl cannot run.
  if (curl_post_ms < 0 || curl_get_ms < 0) {
    std::printf("curl: failed to run\n");
    return 1;
  }
  std::printf("curl:  %d POSTs %.1f ms, %d GETs %.1f ms, total %.1f ms, TLS handshakes %d\n", count, curl_post_ms, count,
              curl_get_ms, curl_post_ms + curl_get_ms, curl_handshakes);
  // Ratios above 1 mean the agent took longer than curl.
  std::printf("ratio agent/curl: POST %.2f, GET %.2f, total %.2f\n", agent_post_ms / curl_post_ms,
              agent_get_ms / curl_get_ms, (agent_post_ms + agent_get_ms) / (curl_post_ms + curl_get_ms));
  return 0;
}
