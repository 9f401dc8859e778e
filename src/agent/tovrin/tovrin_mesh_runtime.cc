/*
 * Builds the network-measurement mesh in stages: it loads agent.conf, checks the identity files,
 * builds the mutual-TLS client for a resolved agent ID, and then wires the engine from the clock,
 * transport, status reporter, run history, egress resolver, probe runners, inventory collector,
 * plan executor, cycle service and worker. Each stage catches any exception, logs its own fixed
 * warning and returns a fresh disabled runtime, so a half-built object never escapes. The engine
 * parts are held in services_ so that everything the worker uses stays alive until Dispose
 * releases it in reverse order. ResolveAgentId and ResolveMeshStateDirectory are static helpers
 * that TryCreate uses during the build.
 */
#include "agent/tovrin/tovrin_mesh_runtime.h"

#include <filesystem>
#include <sstream>
#include <system_error>

#include "agent/configuration/agent_config_bootstrap.h"
#include "agent/http/agent_varnel_http_client.h"
#include "agent/http/plain_http_client.h"
#include "agent/tovrin/agent_tovrin_mesh_config.h"
#include "agent/tovrin/tovrin_mesh_status_reporter.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/crypto/guid_text.h"
#include "shared/crypto/platform_ca_crypto.h"
#include "shared/base/ascii_text.h"
#include "shared/base/bounded_file_reader.h"
#include "shared/diagnostics/errors.h"
#include "tovrin/mesh/file_tovrin_mesh_probe_run_history.h"
#include "tovrin/mesh/gateway_compensated_probe_runner.h"
#include "tovrin/mesh/measurement_plan_executor.h"
#include "tovrin/mesh/network_inventory_collector.h"
#include "tovrin/mesh/public_egress_resolver.h"
#include "tovrin/mesh/tovrin_mesh_cycle_service.h"
#include "tovrin/mesh/tovrin_mesh_varnel_transport.h"
#include "tovrin/probe/probe_runner.h"

namespace Varnel::Agent::Tovrin {
namespace {

namespace fs = std::filesystem;
namespace Mesh = Varnel::Tovrin::Mesh;
using Shared::Configuration::AgentIdentityPathResolver;
using Shared::Configuration::ClientConfig;
using Shared::Diagnostics::ILogger;
using Shared::Diagnostics::ILoggerProvider;

// Copies the trimmed text into an owned string, so callers can pass temporaries such as a file's
// freshly read contents.
std::string Trim(std::string_view text) { return std::string(Shared::Base::Trim(text)); }

// The identity files read here are small; a larger one is refused.
std::string ReadText(const fs::path& path) { return Shared::Base::ReadFileBounded(path, 1024 * 1024); }

// A null provider and a provider that returns null both yield the shared null logger, so callers
// log without checking.
std::shared_ptr<ILogger> LoggerFor(const std::shared_ptr<ILoggerProvider>& loggers, std::string_view category) {
  std::shared_ptr<ILogger> logger = loggers ? loggers->CreateLogger(category) : nullptr;
  return logger ? logger : Shared::Diagnostics::NullLogger::Instance();
}

// The error_code overload turns a missing path, a directory or a stat failure into false instead
// of an exception, so each of these counts as "not there".
bool FileExists(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

// Dispose is guarded by disposed_, so an earlier explicit Dispose makes this call a no-op.
TovrinMeshRuntime::~TovrinMeshRuntime() { Dispose(); }

// The constructor is private, which make_shared cannot reach, hence the plain new. A disabled
// runtime has a null worker_ and an empty services_.
std::shared_ptr<TovrinMeshRuntime> TovrinMeshRuntime::CreateDisabled() {
  return std::shared_ptr<TovrinMeshRuntime>(new TovrinMeshRuntime());
}

std::shared_ptr<TovrinMeshRuntime> TovrinMeshRuntime::TryCreate(const Shared::Hosting::HostConfiguration& configuration,
                                                                std::shared_ptr<ILoggerProvider> loggers,
                                                                TovrinMeshRuntimeHost runtime_host) {
  const std::shared_ptr<ILogger> logger = LoggerFor(loggers, "Varnel.Agent.Tovrin.TovrinMeshRuntime");
  const Configuration::AgentConfigurationHost& host = runtime_host.host;

  // 1-3. agent.conf, read once; its paths resolved against its directory.
  ClientConfig config;
  try {
    // An empty or whitespace-only ConfigPath, for example "  ", becomes "agent.conf", and the
    // host's path resolver then places it.
    std::string configured = Trim(configuration.ConfigPath());
    if (configured.empty()) configured = "agent.conf";
    const std::string resolved = host.PathResolver().Resolve(configured);
    // Checking existence first turns a missing file into an exception caught below, so it gets the
    // same single warning as a malformed file. The exception's own text is discarded.
    if (!FileExists(resolved)) throw Shared::Diagnostics::InvalidStateError("Config file not found: " + resolved);
    config = host.LoadConfig(resolved);
    // Rewrites relative paths in the config against the config file's directory, so "IdentityPath
    // ../identity" in <dir>/etc resolves to <dir>/identity.
    Configuration::AgentConfigBootstrap::ResolveConfiguredPaths(config, resolved, *host.directories);
  } catch (const std::exception&) {
    logger->LogWarning(kSkippedConfig);
    return CreateDisabled();
  }
  // A switched-off mesh is the only disabled exit that logs nothing.
  if (!config.TovrinMeshEnabled) return CreateDisabled();

  // 4-5. Identity files and the mesh's mutual-TLS client.
  const fs::path identity_dir(AgentIdentityPathResolver::ResolveIdentityPath(config));
  // Only existence is checked here. The certificate is parsed inside the next try, so a garbage
  // agent.crt yields kSkippedClient, not kSkippedIdentity.
  if (!FileExists(identity_dir / "agent.crt") || !FileExists(identity_dir / "varnel-ca.crt")) {
    logger->LogWarning(kSkippedIdentity);
    return CreateDisabled();
  }
  std::shared_ptr<Shared::Http::IHttpClient> http_client;
  try {
    const std::string agent_id =
        ResolveAgentId(config, Shared::Crypto::X509Certificate::FromPem(ReadText(identity_dir / "agent.crt")));
    http_client = Http::AgentVarnelHttpClient::CreateForMutualTls(
        config, agent_id, config.ServerUrl, std::chrono::milliseconds(kMutualTlsRequestTimeout), host.key_host);
  } catch (const std::exception&) {
    logger->LogWarning(kSkippedClient);
    return CreateDisabled();
  }

  // 6-7. The engine, each part after what it is made from. A state
  // directory or run history that cannot be used disables the mesh only.
  std::shared_ptr<TovrinMeshRuntime> runtime(new TovrinMeshRuntime());
  try {
    auto mesh_config = std::make_shared<AgentTovrinMeshConfig>(true);
    std::shared_ptr<Mesh::ITovrinMeshClock> clock =
        runtime_host.clock ? runtime_host.clock : std::make_shared<Mesh::SystemTovrinMeshClock>();
    auto transport = std::make_shared<Mesh::TovrinMeshVarnelTransport>(http_client, config.ServerUrl);
    auto& registry = runtime_host.registry != nullptr ? *runtime_host.registry
                                                      : Shared::Hosting::AgentServiceStatusRegistryAccess::Instance();
    auto status_reporter = std::make_shared<TovrinMeshStatusReporter>(registry);
    // The history is built on the state directory. A throw here, whether from a file in the
    // directory's way or an unreadable history, reaches the catch below and logs kSkippedState.
    auto history = std::make_shared<Mesh::FileTovrinMeshProbeRunHistory>(ResolveMeshStateDirectory(config));

    std::shared_ptr<Shared::Http::IHttpClient> egress_client = runtime_host.egress_client;
    if (!egress_client) {
      Http::PlainHttpClientOptions options;
      options.request_timeout = kEgressRequestTimeout;
      egress_client = Http::CreatePlainHttpClient(options);
    }
    // A blank or whitespace-only configured URL falls back to the default probe URL.
    std::string probe_url = Trim(config.PublicEgressProbeUrl);
    if (probe_url.empty()) probe_url = std::string(kDefaultPublicEgressProbeUrl);
    auto egress = std::make_shared<Mesh::PublicEgressResolver>(egress_client, probe_url,
                                                               LoggerFor(loggers, "Varnel.Tovrin.Mesh.PublicEgressResolver"));
    std::shared_ptr<Varnel::Tovrin::Probe::IProbeRunner> plain_runner = runtime_host.probe_runner;
    if (!plain_runner) {
      Varnel::Tovrin::Probe::ProbeRunnerOptions options;
      // The runner is given a factory rather than a client and builds its probe HTTP clients
      // itself.
      options.http_client_factory = &Http::CreateProbeHttpClient;
      options.logger = LoggerFor(loggers, "Varnel.Tovrin.Probe.ProbeRunner");
      plain_runner = std::make_shared<Varnel::Tovrin::Probe::ProbeRunner>(std::move(options));
    }
    // The baseline is shared: the compensated runner uses it, and the cycle service receives the
    // same object through deps.gateway_baseline.
    auto baseline = std::make_shared<Mesh::GatewayRttBaselineProvider>(
        clock, LoggerFor(loggers, "Varnel.Tovrin.Mesh.GatewayRttBaselineProvider"), runtime_host.gateway_measurement);
    auto compensated = std::make_shared<Mesh::GatewayCompensatedProbeRunner>(
        plain_runner, baseline, mesh_config, LoggerFor(loggers, "Varnel.Tovrin.Mesh.GatewayCompensatedProbeRunner"));
    // The lambda captures the clock shared_ptr by value, so the clock lives as long as the
    // collector.
    auto collector = std::make_shared<Mesh::NetworkInventoryCollector>(
        egress, runtime_host.interfaces, [clock] { return clock->UtcNow(); });
    auto executor = std::make_shared<Mesh::MeasurementPlanExecutor>(
        compensated, clock, LoggerFor(loggers, "Varnel.Tovrin.Mesh.MeasurementPlanExecutor"), history);
    Mesh::TovrinMeshCycleDependencies deps;
    deps.config = mesh_config;
    deps.transport = transport;
    deps.inventory_collector = collector;
    deps.gateway_baseline = baseline;
    deps.plan_executor = executor;
    deps.logger = LoggerFor(loggers, "Varnel.Tovrin.Mesh.TovrinMeshCycleService");
    deps.status_reporter = status_reporter;
    deps.clock = clock;
    auto cycle = std::make_shared<Mesh::TovrinMeshCycleService>(std::move(deps));
    // worker_ is assigned only after every part was built, and IsConfigured tests exactly this
    // field.
    runtime->worker_ = std::make_shared<Mesh::TovrinMeshWorker>(
        mesh_config, cycle, LoggerFor(loggers, "Varnel.Tovrin.Mesh.TovrinMeshWorker"), runtime_host.delay);
    // Holding the parts as shared_ptr<void> keeps each alive with its own deleter. Dispose
    // releases them from the back, so cycle goes first and mesh_config last.
    runtime->services_ = {mesh_config, transport, status_reporter, history, egress, plain_runner,
                          baseline,    compensated, collector,     executor, cycle};
    // The HTTP clients are kept apart from services_ so Dispose releases them after the services
    // that use them.
    runtime->egress_client_ = std::move(egress_client);
    runtime->http_client_ = std::move(http_client);
  } catch (const std::exception&) {
    logger->LogWarning(kSkippedState);
    return CreateDisabled();
  }
  logger->LogInformation(kConfigured);
  return runtime;
}

// Runs at most once. The worker is disposed first, so no tick runs while its services are
// released. Then the services go in reverse build order, then the egress client, then the
// mutual-TLS client.
void TovrinMeshRuntime::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (worker_) worker_->Dispose();
  while (!services_.empty()) services_.pop_back();
  egress_client_.reset();
  http_client_.reset();
}

std::string TovrinMeshRuntime::ResolveAgentId(const ClientConfig& config,
                                              const Shared::Crypto::X509Certificate& certificate) {
  // This is the same identity directory TryCreate checked, so agent-id sits beside agent.crt.
  const fs::path id_file = fs::path(AgentIdentityPathResolver::ResolveIdentityPath(config)) / "agent-id";
  if (FileExists(id_file)) {
    try {
      // The text is trimmed before parsing. For example, "  AAAAAAAA-0000-4000-8000-00000000000A
      // \n" resolves to the lowercase "aaaaaaaa-0000-4000-8000-00000000000a". Text that is not a
      // GUID falls through to the certificate.
      if (std::optional<std::string> id = Shared::Crypto::TryParseGuid(Trim(ReadText(id_file)))) return *id;
    } catch (const Shared::Diagnostics::IoError&) {
      // An unreadable file falls back to the certificate like one without a GUID.
    }
  }
  // The certificate is consulted only when agent-id is absent, unreadable or not a GUID.
  if (std::optional<std::string> id = Shared::Crypto::PlatformCaCrypto::TryGetClientIdFromCertificate(certificate)) {
    return *id;
  }
  // TryCreate catches this throw and reports it as kSkippedClient.
  throw Shared::Diagnostics::InvalidStateError("Agent identity certificate does not include a client ID.");
}

std::string TovrinMeshRuntime::ResolveMeshStateDirectory(const ClientConfig& config) {
  // Relative paths count from the current working directory. lexically_normal folds "." and ".."
  // segments.
  fs::path identity = fs::absolute(fs::path(AgentIdentityPathResolver::ResolveIdentityPath(config))).lexically_normal();
  // "/srv/agent/identity/" has an empty filename, and its parent_path is "/srv/agent/identity", so
  // the next step gives "/srv/agent" and the result is "/srv/agent/state".
  if (!identity.has_filename() && identity.has_parent_path() && identity != identity.root_path()) {
    identity = identity.parent_path();  // drop a trailing separator
  }
  // The root has no usable parent: "/" leaves parent empty and uses the default parent, while
  // "/identity" has parent "/" and gives "/state".
  fs::path parent = identity == identity.root_path() ? fs::path() : identity.parent_path();
  if (parent.empty()) parent = fs::path(kDefaultStateParent);
  return (parent / "state").string();
}

}  // namespace Varnel::Agent::Tovrin
