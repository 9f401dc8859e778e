// The certificate sync against nginx (Debian's nginx-light, started here on
// loopback with its own configuration and the test PKI) and against the
// project's test server, with curl over one kept-alive connection as the
// reference, all in one run:
//
// - unchanged cycle of N certificates (3N + 1 conditional requests, all
//   304): the agent's time against curl's, per server;
// - first cycle of N certificates on disk against two floors measured in
//   the same run: the same downloads with nothing written (the agent's own
//   transport, pipelined), and a reference writer that writes the same 3N
//   files with the same safety (temporary file, flush, rename, directory
//   flush) with 8 flushes in flight.
//
//   sync_nginx_bench [certificates=1000] [rounds=3]
//
// The deploy directories live below $TMPDIR (or /tmp): point it at the disk
// to measure. Exits 1 when a run failed (not on a ratio).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/http/https_transport.h"
#include "agent/sync/certificate_sync_cycle.h"
#include "agent/sync/deploy_file_system.h"
#include "agent/sync/http_date.h"
#include "agent/sync/testing/sync_test_environment.h"
#include "shared/crypto/platform_ca_chain_validator.h"
#include "shared/diagnostics/logger.h"
#include "shared/process/child_process.h"
#include "testing/support/test_pki.h"

namespace {

using namespace Varnel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Agent::Sync::SyncTestEnvironment;

// Order matters: index i pairs with the cert, chain and privkey bodies in Nginx and WriterFloor,
// and index 2, privkey, gets mode 0600 in the reference writer.
const char* const kTypes[] = {"cert", "chain", "privkey"};

// A client certificate of the test server's identity CA with its key.
struct TestCsrPair {
  // Issued by the test server for SyncTestEnvironment::kAgentId from a fresh CSR; curl and the
  // download floor both present it.
  std::string certificate_pem;
  std::string key_pem;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename Fn>
double Time(Fn&& fn) {
  // Wall time of fn in seconds. A failure inside fn calls Fail and never returns here.
  auto start = Clock::now();
  fn();
  return Seconds(Clock::now() - start);
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "sync_nginx_bench: %s\n", what.c_str());
  std::exit(1);
}

std::uint16_t FreeLoopbackPort() {
  // Binding with sin_port zeroed lets the kernel pick a free loopback port, which getsockname
  // reads back. The socket is closed before nginx binds the same number.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Fail("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool Accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // A completed TCP connect is taken as nginx being ready; no TLS is attempted.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// The nginx started below, stopped also when the benchmark is interrupted
// (its destructor does not run then).
volatile sig_atomic_t g_nginx_pid = 0;

extern "C" void StopNginxAndExit(int signal_number) {
  // Uses only kill, signal and raise, which may be called from a handler. After stopping nginx,
  // the default action is restored and the signal re-raised, so the process ends as that signal
  // would end it.
  if (g_nginx_pid > 0) ::kill(static_cast<pid_t>(g_nginx_pid), SIGTERM);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// nginx serving the test server's manifest and every certificate's files
// (Last-Modified: the material's time, ETag on) under the same routes.
class Nginx {
 public:
  // Builds a self-contained nginx prefix under dir: the server chain and key, the identity CA for
  // client verification, the manifest and three files per certificate. It then picks a port,
  // writes nginx.conf, starts nginx in the foreground and polls for up to 200 × 25 ms = 5 s before
  // failing.
  Nginx(SyncTestEnvironment& env, const fs::path& dir, const fs::path& manifest_body) : dir_(dir) {
    fs::create_directories(dir / "root/dl");
    fs::create_directories(dir / "temp");
    // nginx reads the whole chain from this one file, with the server certificate first and then
    // the platform CA.
    Testing::WriteFile(dir / "server.crt", env.Server().ServerCertificatePem() + env.Server().PlatformCaPem());
    Testing::WriteFile(dir / "server.key", env.Server().ServerKeyPem());
    ::chmod((dir / "server.key").c_str(), 0600);
    // With ssl_verify_client on, nginx accepts only client certificates that chain to this CA.
    Testing::WriteFile(dir / "client-ca.crt", env.Server().IdentityCaPem());
    // copy_file with default options reports an error if the target already exists, so dir must
    // not hold an earlier manifest.
    fs::copy_file(manifest_body, dir / "root/manifest.json");
    for (const auto& row : env.Routes().Rows()) {
      auto material = env.Routes().Material(row.primary_dns_name);
      fs::path files = dir / "root/dl" / row.primary_dns_name;
      fs::create_directories(files);
      const std::string* bodies[] = {&material.cert, &material.chain, &material.privkey};
      for (int i = 0; i < 3; ++i) {
        fs::path file = files / (std::string(kTypes[i]) + ".pem");
        Testing::WriteFile(file, *bodies[i]);
        // The file's time becomes the material's last_modified, which nginx sends as Last-Modified
        // and compares against If-Modified-Since.
        Agent::Sync::DeployFileSystem::SetModificationTime(file, material.last_modified);
      }
    }
    port_ = FreeLoopbackPort();
    std::string d = dir.string();
    std::ofstream conf(dir / "nginx.conf");
    // daemon off and master_process off keep nginx a single foreground process, the one the
    // ChildProcess handle signals and waits for. Temp paths sit under dir, the large keepalive
    // limits keep one connection for a whole cycle, and if_modified_since before answers 304 when
    // the file is not newer than the date sent. The download location maps ?type=X to
    // /dl/<name>/X.pem.
    conf << (::geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "error_log " << d << "/error.log;\npid " << d << "/nginx.pid;\n"
         << "events { worker_connections 64; }\nhttp {\n  access_log off;\n  default_type application/json;\n"
         << "  client_body_temp_path " << d << "/temp/body;\n  proxy_temp_path " << d << "/temp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/temp/fastcgi;\n  uwsgi_temp_path " << d << "/temp/uwsgi;\n"
         << "  scgi_temp_path " << d << "/temp/scgi;\n"
         << "  keepalive_requests 1000000;\n  keepalive_timeout 300s;\n  etag on;\n  if_modified_since before;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n"
         << "    ssl_certificate " << d << "/server.crt;\n    ssl_certificate_key " << d << "/server.key;\n"
         << "    ssl_client_certificate " << d << "/client-ca.crt;\n    ssl_verify_client on;\n"
         << "    root " << d << "/root;\n"
         << "    location = /v1/api/clients/me/certificates { try_files /manifest.json =404; }\n"
         << "    location ~ ^/v1/api/certificates/([^/]+)/download$ {\n"
         << "      default_type application/x-pem-file;\n      try_files /dl/$1/$arg_type.pem =404;\n    }\n"
         << "  }\n}\n";
    conf.close();
    Shared::Process::ChildProcessSpec child_launch;
    child_launch.program = "nginx";
    child_launch.arguments = {"-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"};
    process_.emplace(Shared::Process::ChildProcess::Start(child_launch));
    // Published right after start, so an interrupt from here on stops nginx.
    g_nginx_pid = process_->Pid();
    for (int i = 0; i < 200 && !Accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!Accepts(port_)) Fail("nginx did not start (see " + d + "/error.log)");
  }
  ~Nginx() {
    // Cleared first so a signal arriving during teardown does not signal a process that is already
    // being stopped.
    g_nginx_pid = 0;
    if (process_) {
      process_->Kill(SIGTERM);
      process_->Wait();
    }
  }

  std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // nginx's entity tag of the manifest: hex mtime "-" hex size.
  std::string ManifestEtag() const {
    struct stat info {};
    ::stat((dir_ / "root/manifest.json").c_str(), &info);
    char text[64];
    std::snprintf(text, sizeof text, "\"%lx-%lx\"", static_cast<unsigned long>(info.st_mtime),
                  static_cast<unsigned long>(info.st_size));
    return text;
  }

 private:
  fs::path dir_;
  std::uint16_t port_ = 0;
  std::optional<Shared::Process::ChildProcess> process_;
};

struct CurlIdentity {
  fs::path certificate, key, platform_ca;
};

void RunCurl(const fs::path& config) {
  Shared::Process::ChildProcessSpec child_launch;
  child_launch.program = "curl";
  // The config file carries every option. A non-zero exit ends the benchmark with curl's stderr.
  child_launch.arguments = {"--config", config.string()};
  auto result = Shared::Process::RunChildProcess(child_launch);
  if (result.exit_code != 0) Fail("curl failed: " + result.standard_error);
}

// The curl config for the unchanged cycle: the manifest with its entity tag,
// then every artifact with the deployed file's time, one connection.
fs::path WriteCurlRequests(SyncTestEnvironment& env, const CurlIdentity& id, const std::string& base,
                           const std::string& manifest_etag, const fs::path& path) {
  std::ofstream config(path);
  bool first = true;
  // Each request after the first is preceded by next, which in a curl config starts a new request
  // with its own options, so every block repeats the TLS settings; there are 1 + 3N blocks in all.
  auto add = [&](const std::string& url, const std::string& header) {
    if (!first) config << "next\n";
    first = false;
    config << "url = \"" << url << "\"\nheader = \"" << header << "\"\noutput = \"/dev/null\"\nsilent\nhttp1.1\n"
           << "cacert = \"" << id.platform_ca.string() << "\"\ncert = \"" << id.certificate.string() << "\"\nkey = \""
           << id.key.string() << "\"\n";
  };
  std::string escaped;
  // Quotes in the entity tag get a backslash because the header value itself is double-quoted in
  // the config.
  for (char c : manifest_etag) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  add(base + "/v1/api/clients/me/certificates", "If-None-Match: " + escaped);
  for (const auto& row : env.Routes().Rows()) {
    for (const char* type : kTypes) {
      // Dereferenced without a check: the deployed files must already exist, so this runs only
      // after a first cycle has deployed them.
      auto modified = Agent::Sync::DeployFileSystem::TryModificationTime(
          env.DeployDir(row.primary_dns_name) / (std::string(type) + ".pem"));
      add(base + "/v1/api/certificates/" + row.primary_dns_name + "/download?type=" + type,
          "If-Modified-Since: " + Agent::Sync::HttpDate::Format(*modified));
    }
  }
  return path;
}

// The same downloads as a first cycle (manifest and every artifact,
// unconditional), pipelined on the agent's transport, nothing written.
double DownloadFloor(SyncTestEnvironment& env, const TestCsrPair& identity, const std::string& base) {
  Agent::Http::HttpsTransportOptions options;
  auto platform_ca = Shared::Crypto::X509Certificate::FromPem(env.Server().PlatformCaPem());
  options.server_check = [platform_ca](const Shared::Crypto::X509Certificate& certificate,
                                       std::span<const Shared::Crypto::X509Certificate> chain,
                                       const std::function<bool()>&) {
    bool ok = Shared::Crypto::PlatformCaChainValidator::ValidateServerCertificate(certificate, platform_ca,
                                                                                  "127.0.0.1", chain);
    return Agent::Http::ServerCertificateVerdict{ok, ok ? "" : "rejected"};
  };
  options.client_certificates.push_back(
      Shared::Crypto::X509Certificate::FromPem(identity.certificate_pem).WithPrivateKeyPem(identity.key_pem));
  auto transport = Agent::Http::CreateHttpsTransport(std::move(options));
  std::vector<Shared::Http::HttpRequest> requests;
  Shared::Http::HttpRequest manifest;
  manifest.url = base + "/v1/api/clients/me/certificates";
  requests.push_back(manifest);
  for (const auto& row : env.Routes().Rows()) {
    for (const char* type : kTypes) {
      Shared::Http::HttpRequest request;
      request.url = base + "/v1/api/certificates/" + row.primary_dns_name + "/download?type=" + type;
      requests.push_back(std::move(request));
    }
  }
  // Every 16 requests, the batch 16 to 32 ahead is queued: i = 0 queues 0..31, i = 16 queues
  // 32..47 and i = 32 queues 48..63. This keeps at least 16 requests queued beyond the current one
  // until the list ends.
  return Time([&] {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (i % 16 == 0) {
        std::size_t end = std::min(requests.size(), i + 32);
        std::size_t start = i == 0 ? 0 : std::min(requests.size(), i + 16);
        if (start < end) transport->SendAhead({requests.data() + start, end - start});
      }
      auto response = transport->Send(requests[i]);
      // The requests carry no conditions, so every response must be a full 200.
      if (response.status != 200) Fail("download floor: HTTP " + std::to_string(response.status));
    }
  });
}

// Writes every certificate's three files as the deployment does (0700
// directory; temporary file, 0600 for the key, written, flushed, renamed
// over the target; directory flushed) with 8 certificates in flight.
double WriterFloor(SyncTestEnvironment& env, const fs::path& root) {
  struct Job {
    fs::path dir;
    std::string bodies[3];
  };
  std::vector<Job> jobs;
  for (const auto& row : env.Routes().Rows()) {
    auto material = env.Routes().Material(row.primary_dns_name);
    jobs.push_back({root / row.primary_dns_name, {material.cert, material.chain, material.privkey}});
  }
  // next++ hands each index to exactly one thread, and a thread stops at the first index past the
  // end.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      const Job& job = jobs[i];
      ::mkdir(job.dir.c_str(), 0700);
      for (int f = 0; f < 3; ++f) {
        fs::path target = job.dir / (std::string(kTypes[f]) + ".pem");
        fs::path temp = target.string() + ".tmp";
        // O_NOFOLLOW makes the open fail on a symlink at the temporary path, and O_TRUNC clears a
        // leftover. The key file is created 0600 and the others 0644, both subject to the umask.
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, f == 2 ? 0600 : 0644);
        // Each of the three files is flushed before any rename, so the names switched below refer
        // to data already on disk.
        if (fd < 0 || ::write(fd, job.bodies[f].data(), job.bodies[f].size()) < 0 || ::fsync(fd) != 0) {
          Fail("reference writer: " + temp.string());
        }
        ::close(fd);
      }
      for (int f = 0; f < 3; ++f) {
        fs::path target = job.dir / (std::string(kTypes[f]) + ".pem");
        ::rename((target.string() + ".tmp").c_str(), target.c_str());
      }
      // The directory is flushed after the renames so that they are durable too.
      int dir_fd = ::open(job.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::fsync(dir_fd);
      ::close(dir_fd);
    }
  };
  fs::create_directories(root);
  return Time([&] {
    std::vector<std::thread> pool;
    // Eight workers drawing from one index keep at most 8 certificates in flight.
    for (int t = 0; t < 8; ++t) pool.emplace_back(work);
    for (auto& thread : pool) thread.join();
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t certificates = argc > 1 ? std::stoul(argv[1]) : 1000;
  // The handlers are installed before nginx starts, so an interrupt after that point stops it.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal_number, StopNginxAndExit);
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  SyncTestEnvironment env;
  env.WriteConf("DefaultDownloadTypes cert, chain, privkey\n");
  env.Routes().GrantMany(certificates);

  auto csr = Testing::MakeTestCsr("curl-bench");
  // curl and the download floor use a fresh key pair with a certificate for the agent id, separate
  // from the agent's own identity.
  TestCsrPair identity{env.Server().IssueClientCertificatePem(csr.csr_pem, SyncTestEnvironment::kAgentId),
                       csr.private_key_pem};
  CurlIdentity curl{env.Root() / "curl/client.crt", env.Root() / "curl/client.key", {}};
  Testing::WriteFile(curl.certificate, identity.certificate_pem);
  Testing::WriteFile(curl.key, identity.key_pem);
  curl.platform_ca = env.Server().WriteTrustFiles(env.Root() / "curl").platform_ca_file;

  // The manifest body, as the test server gives it, for nginx to serve.
  {
    // Fetches the manifest once from the test server into manifest.json, which nginx then serves
    // unchanged, so both servers answer with the same body.
    std::ofstream config(env.Root() / "curl/manifest.txt");
    config << "url = \"" << env.Server().ApiUrl("/clients/me/certificates") << "\"\noutput = \""
           << (env.Root() / "manifest.json").string() << "\"\nsilent\ncacert = \"" << curl.platform_ca.string()
           << "\"\ncert = \"" << curl.certificate.string() << "\"\nkey = \"" << curl.key.string() << "\"\n";
  }
  RunCurl(env.Root() / "curl/manifest.txt");
  Nginx nginx(env, env.Root() / "nginx", env.Root() / "manifest.json");

  struct Server {
    const char* name;
    std::string base;
    std::function<std::string()> manifest_etag;
  };
  // nginx's tag comes from a stat of its copy of the manifest, while the test server's tag gets
  // quotes added around Routes().ManifestEtag().
  const Server servers[] = {
      {"nginx", nginx.BaseUrl(), [&] { return nginx.ManifestEtag(); }},
      {"test server", env.Server().BaseUrl(), [&] { return "\"" + env.Routes().ManifestEtag() + "\""; }},
  };
  std::printf("certificates: %zu (cert, chain, privkey each), deploy root %s\n", certificates,
              env.KeysDir().string().c_str());
  for (const Server& server : servers) {
    // The conf now points at this server, and the cycle built after it reads that conf.
    env.WriteConf("DefaultDownloadTypes cert, chain, privkey\n", server.base);
    fs::remove_all(env.KeysDir());
    Agent::Sync::CertificateSyncCycle cycle(env.ConfPath().string(), Shared::Diagnostics::NullLogger::Instance(),
                                            env.MakeHost());
    // First cycle on disk and its floors.
    double best_first = 1e9, best_download = 1e9, best_writer = 1e9;
    for (int round = 0; round < rounds; ++round) {
      // sync() completes writeback from earlier writes before the timer starts, so that work is
      // not charged to this round.
      fs::remove_all(env.KeysDir());
      ::sync();
      double first = Time([&] {
        if (!cycle.SyncAllCertificatesAsync({}).Success) Fail(std::string(server.name) + ": first cycle failed");
      });
      best_first = std::min(best_first, first);
      // Each measure keeps its best over the rounds, and both floors are taken in the same round
      // as the agent's cycle.
      best_download = std::min(best_download, DownloadFloor(env, identity, server.base));
      fs::remove_all(env.Root() / "reference");
      ::sync();
      best_writer = std::min(best_writer, WriterFloor(env, env.Root() / "reference"));
    }
    fs::remove_all(env.Root() / "reference");
    // Downloads and writes together cannot finish before the slower floor, so the larger one is
    // the bound; for example, 0.60 s against a floor of 0.40 s gives 1.50, the goal.
    double floor = std::max(best_download, best_writer);
    std::printf("[%s] first cycle: agent %.3f s; floors: downloads %.3f s, reference writer %.3f s; "
                "ratio %.2f (goal 1.50)\n",
                server.name, best_first, best_download, best_writer, best_first / floor);

    // The unchanged cycle against curl over one connection.
    fs::path requests = WriteCurlRequests(env, curl, server.base, server.manifest_etag(),
                                          env.Root() / (std::string("curl/") + server.name + ".txt"));
    double best_agent = 1e9, best_curl = 1e9;
    for (int round = 0; round < rounds; ++round) {
      // Reuses the cycle over the files the last first-cycle round deployed; any failed cycle ends
      // the run.
      best_agent = std::min(best_agent, Time([&] {
        if (!cycle.SyncAllCertificatesAsync({}).Success) Fail(std::string(server.name) + ": second cycle failed");
      }));
      best_curl = std::min(best_curl, Time([&] { RunCurl(requests); }));
    }
    // A ratio below 0.50 means the agent took at most half of curl's time.
    std::printf("[%s] unchanged cycle: agent %.3f s, curl %.3f s, ratio %.2f (goal 0.50)\n", server.name, best_agent,
                best_curl, best_agent / best_curl);
  }
  return 0;
}
