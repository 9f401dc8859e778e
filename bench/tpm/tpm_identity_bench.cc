// varnel_bench_tpm [handshakes] [posts]
//
// Enrolls two identities against the loopback test server: one whose key is
// in swtpm (tpm2-pkcs11 behind tpm2-abrmd), one software-sealed. For the TPM
// key through the OpenSSL PKCS#11 provider, through the engine, and for the
// sealed key it times `handshakes` fresh mutual-TLS connections (each a new
// transport and one request) and `posts` signed heartbeat POSTs over one
// kept-alive client. The peer reference in the same run: `openssl s_client`
// handshakes and `openssl pkeyutl` signatures with the same TPM key through
// the provider, one process each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/configuration/testing/test_configuration_host.h"
#include "agent/heartbeat/agent_heartbeat_client.h"
#include "agent/http/agent_varnel_http_client.h"
#include "agent/http/https_transport.h"
#include "agent/identity/agent_enrollment_runner.h"
#include "agent/identity/testing/swtpm_identity_host.h"
#include "agent/keys/agent_client_certificate_loader.h"
#include "agent/keys/tpm_pkcs11_openssl_provider.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "shared/process/child_process.h"
#include "testing/server/enrollment_routes.h"
#include "testing/server/heartbeat_routes.h"
#include "testing/server/test_server.h"
#include "testing/support/temp_dir.h"

namespace {

using namespace Varnel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Converts a steady-clock duration to fractional milliseconds.
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Both paths derive from the run's root and the custody name. `conf` is the agent.conf written for
// the enrollment; `dir` is the identity path, from which Measure later reads agent.crt and the key
// file.
struct Identity {
  fs::path conf;
  fs::path dir;
};

// Enrolls one identity end to end. It registers the token, writes the config, then runs the
// enrollment runner with command-line arguments. For custody "tpm" it uses root/tpm.conf,
// root/tpm-id and root/tpm-keys.
Identity Enroll(Agent::Configuration::TestConfigurationHost& test, Testing::TestServer& server,
                Testing::TestEnrollmentRoutes& routes, const Testing::TestServerTrustFiles& trust,
                const fs::path& root, const std::string& custody, const std::string& token) {
  Identity identity{root / (custody + ".conf"), root / (custody + "-id")};
  // The token is registered with the test routes before the runner presents it through --token.
  routes.AcceptToken(token);
  // Both custodies get the same install secret path and the same swtpm store lines under
  // root/store; only the --key-custody argument differs.
  Testing::WriteFile(identity.conf, "IdentityInstallSecretPath " + test.InstallSecretPath().string() + "\n" +
                                        Agent::Identity::SwtpmIdentityHost::ConfigLines(root / "store"));
  const std::string platform_ca = trust.platform_ca_file.string();
  Agent::Identity::AgentEnrollmentRunner runner(
      test.host,
      [platform_ca](std::string_view base) {
        return Agent::Http::AgentVarnelHttpClient::CreateForEnrollment(platform_ca, base, std::chrono::seconds(30));
      },
      nullptr);
  const std::vector<std::string> args = {"--server", server.BaseUrl(), "--token", token, "--identity-path",
                                         identity.dir.string(), "--certificate-storage-path",
                                         (root / (custody + "-keys")).string(), "--config-path", identity.conf.string(),
                                         "--key-custody", custody};
  // A non-zero exit throws with the console's error text; main does not catch it, so a failed
  // enrollment ends the benchmark.
  if (runner.RunAsync(args) != 0) throw std::runtime_error("enrollment failed: " + test.console.Error());
  return identity;
}

// `handshake_ms` and `post_ms` are means per request; `handshakes` sums the transports' own
// handshake counts, for comparison with the requested number.
struct Figures {
  double handshake_ms = 0;
  double post_ms = 0;
  int handshakes = 0;
};

// The key file is chosen from the config's custody. The leaf certificate with its key is then
// loaded through `key_host`, so the same identity can be measured with different key-store hosts.
Figures Measure(const Agent::Configuration::TestConfigurationHost& test, const Agent::Keys::AgentKeyStoreHost& key_host,
                const Identity& identity, const std::string& server_url, int handshakes, int posts) {
  const auto config = test.host.LoadConfig(identity.conf.string());
  // Any custody other than "tpm" is read from the sealed file agent.key.enc.
  const bool tpm = config.KeyCustody == "tpm";
  const auto certificate = Agent::Keys::AgentClientCertificateLoader::LoadClientLeafCertificate(
      config, (identity.dir / "agent.crt").string(), (identity.dir / (tpm ? "client.keyref" : "agent.key.enc")).string(),
      Agent::Keys::AgentIdentityCertificateLoadPurpose::MutualTlsRuntime, key_host);
  Figures figures;
  Shared::Http::HttpRequest get;
  get.method = "GET";
  get.url = server_url + "/v1/api/bench/handshake";
  // A fresh transport per request: one full handshake each (the client
  // signs its CertificateVerify with the identity key).
  const auto start = Clock::now();
  for (int i = 0; i < handshakes; ++i) {
    Agent::Http::HttpsTransportOptions options;
    options.client_certificates = {certificate};
    // Every server certificate gets a passing verdict. The loop then times the client's side of
    // the handshake and the request.
    options.server_check = [](const Shared::Crypto::X509Certificate&, std::span<const Shared::Crypto::X509Certificate>,
                              const std::function<bool()>&) { return Agent::Http::ServerCertificateVerdict{true, {}}; };
    auto transport = Agent::Http::CreateHttpsTransport(std::move(options));
    transport->Send(get, {});
    figures.handshakes += transport->Stats().handshakes;
  }
  // The mean covers construction, handshake and request together; a handshake count of 0 makes it
  // non-finite.
  figures.handshake_ms = Millis(Clock::now() - start) / handshakes;

  // Signed POSTs over one kept-alive mutual-TLS client.
  auto client = Agent::Http::AgentVarnelHttpClient::CreateForMutualTls(
      config, "0b7e6c5d-4a3b-4c2d-9e1f-0a1b2c3d4e5f", server_url, std::chrono::seconds(30), key_host);
  Agent::Heartbeat::AgentHeartbeatClient::PostAsync(*client, config, {}, {});  // warm: connection and key store
  const auto post_start = Clock::now();
  // The timed loop starts after the warm-up post, so `post_ms` is the per-POST cost on an open
  // connection.
  for (int i = 0; i < posts; ++i) Agent::Heartbeat::AgentHeartbeatClient::PostAsync(*client, config, {}, {});
  figures.post_ms = Millis(Clock::now() - post_start) / posts;
  return figures;
}

// Milliseconds per run of `openssl` with `arguments`, -1 when it failed.
double TimeOpenSsl(const std::vector<std::string>& arguments, int runs, const std::string& input = {}) {
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    Shared::Process::ChildProcessSpec child_launch;
    // The runner keeps the token store's variable from children; the peer
    // needs it to reach the same key, so env(1) puts it back.
    const char* store = std::getenv("TPM2_PKCS11_STORE");
    child_launch.program = "/usr/bin/env";
    // env(1) runs with `NAME=value` and then the program path. An unset variable becomes an empty
    // value rather than being left out.
    child_launch.arguments = {std::string("TPM2_PKCS11_STORE=") + (store ? store : ""), "/usr/bin/openssl"};
    child_launch.arguments.insert(child_launch.arguments.end(), arguments.begin(), arguments.end());
    // stdin is piped only when there is input; s_client gets the request text, pkeyutl gets none.
    if (!input.empty()) {
      child_launch.standard_input = Shared::Process::StandardInput::kPipe;
      child_launch.standard_input_text = input;
    }
    child_launch.timeout = std::chrono::seconds(60);
    const auto result = Shared::Process::RunChildProcess(child_launch);
    if (result.exit_code != 0) {
      std::fprintf(stderr, "openssl %s failed: %s\n", arguments.front().c_str(), result.standard_error.c_str());
      return -1;
    }
  }
  return Millis(Clock::now() - start) / runs;
}

}  // namespace

int main(int argc, char** argv) {
  // Unlike atoi, stoi throws on a non-numeric argument; both counts default to 20.
  const int handshakes = argc > 1 ? std::stoi(argv[1]) : 20;
  const int posts = argc > 2 ? std::stoi(argv[2]) : 20;
  Testing::TempDir dir;
  auto test = Agent::Configuration::MakeTestConfigurationHost(dir.Path());
  // The enrollment and heartbeat routes are registered on the server before any request is made,
  // and the trust files are written from it.
  Testing::TestServer server;
  Testing::TestEnrollmentRoutes enrollment(server);
  Testing::TestHeartbeatRoutes heartbeat(server);
  const auto trust = server.WriteTrustFiles(dir / "trust");
  Agent::Identity::SwtpmIdentityHost tpm(*test, /*with_provider=*/true);
  // A non-empty error from the swtpm host ends the run with status 1 before any enrollment.
  if (!tpm.Error().empty()) {
    std::fprintf(stderr, "swtpm rig: %s\n", tpm.Error().c_str());
    return 1;
  }
  // Two enrollments with distinct tokens and custodies; each gets its own config, identity
  // directory and key directory.
  const Identity tpm_identity = Enroll(*test, server, enrollment, trust, dir.Path(), "tpm", "tok-tpm");
  const Identity sealed_identity = Enroll(*test, server, enrollment, trust, dir.Path(), "software_sealed", "tok-sealed");

  // The host and its OpenSSL layout are copied before ProviderModules is cleared. The engine run
  // thus changes only the copy, and `test->host.key_host` keeps the provider for the other two
  // runs.
  Agent::Keys::AgentKeyStoreHost engine_host = test->host.key_host;
  auto engine_layout = std::make_shared<Agent::Keys::TpmOpenSslLayout>(*engine_host.OpenSsl);
  engine_layout->ProviderModules.clear();
  engine_host.OpenSsl = engine_layout;

  // The three rows are the sealed key with the default host, the TPM key with the provider host,
  // and the same TPM key with the engine host.
  const Figures sealed = Measure(*test, test->host.key_host, sealed_identity, server.BaseUrl(), handshakes, posts);
  const Figures provider = Measure(*test, test->host.key_host, tpm_identity, server.BaseUrl(), handshakes, posts);
  const Figures engine = Measure(*test, engine_host, tpm_identity, server.BaseUrl(), handshakes, posts);

  // The peer: openssl with the same TPM key through the provider.
  const std::string key_uri = Shared::Keys::AgentPrivateKeyReferenceFile::Read(
                                  (tpm_identity.dir / "client.keyref").string())
                                  .BuildOpenSslPkcs11Uri();
  const std::string host_port = server.BaseUrl().substr(std::string("https://").size());
  // -no_ign_eof makes s_client quit once the piped request is sent and stdin ends, and
  // "Connection: close" has the server end the connection. So each run is one handshake and one
  // request.
  const double peer_handshake =
      TimeOpenSsl({"s_client", "-quiet", "-no_ign_eof", "-connect", host_port, "-cert",
                   (tpm_identity.dir / "agent.crt").string(), "-key", key_uri},
                  handshakes, "GET /v1/api/bench/handshake HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The 32 bytes match a SHA-256 digest's length, and pkeyutl signs them as such through
  // `digest:sha256`.
  Testing::WriteFile(dir / "digest.bin", std::string(32, 'd'));
  const double peer_sign = TimeOpenSsl({"pkeyutl", "-sign", "-inkey", key_uri, "-in", (dir / "digest.bin").string(),
                                        "-pkeyopt", "digest:sha256", "-out", (dir / "sig.bin").string()},
                                       posts);

  std::printf("%-22s %14s %16s %12s\n", "identity key", "handshake ms", "signed POST ms", "handshakes");
  for (const auto& [name, f] : {std::pair<const char*, const Figures&>{"software-sealed", sealed},
                                {"TPM via provider", provider}, {"TPM via engine", engine}}) {
    std::printf("%-22s %14.2f %16.2f %12d\n", name, f.handshake_ms, f.post_ms, f.handshakes);
  }
  std::printf("%-22s %14.2f %16.2f (openssl s_client / pkeyutl, one process each)\n", "peer: openssl+provider",
              peer_handshake, peer_sign);
  // Ratios divide per-request means, for example 12 ms over 3 ms prints 4.0x. A failed openssl
  // peer's -1 makes its ratio negative.
  std::printf("ratios: handshake provider/sealed %.1fx, engine/sealed %.1fx, openssl/provider %.2fx\n",
              provider.handshake_ms / sealed.handshake_ms, engine.handshake_ms / sealed.handshake_ms,
              peer_handshake / provider.handshake_ms);
  std::printf("ratios: signed POST provider/sealed %.1fx, engine/sealed %.1fx, openssl sign/agent POST %.2fx\n",
              provider.post_ms / sealed.post_ms, engine.post_ms / sealed.post_ms, peer_sign / provider.post_ms);
  return 0;
}
