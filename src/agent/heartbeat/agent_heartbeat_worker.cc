/*
 * Runs the agent heartbeat loop on a DedicatedThreadWorker. Each beat validates the configuration,
 * builds or reuses a mutual TLS client for the agent identity, posts the status report built from
 * the registry and passes the answer's enabled services to the controller. The client and
 * configuration are cached across beats together with a stamp hashed from the certificate, CA and
 * key files. Both are rebuilt when that stamp changes or when a failure concerns the identity.
 * Failures are logged as warnings and the loop goes on; a stop request ends it.
 */
#include "agent/heartbeat/agent_heartbeat_worker.h"

#include <filesystem>
#include <iterator>
#include <utility>

#include "agent/http/agent_varnel_http_client.h"
#include "agent/keys/agent_client_certificate_loader.h"
#include "agent/sync/certificate_sync_diagnostics.h"
#include "shared/base/bounded_file_reader.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/crypto/guid_text.h"
#include "shared/crypto/platform_ca_crypto.h"
#include "shared/crypto/x509_certificate.h"
#include "shared/diagnostics/errors.h"
#include "shared/hosting/sync_over_async.h"

namespace Varnel::Agent::Heartbeat {
namespace fs = std::filesystem;
using Shared::Diagnostics::ErrorKind;

namespace {

// A fixed stamp for a file that is missing, unreadable or over the size limit, so those cases give
// one constant value rather than a hash of content.
constexpr std::size_t kMissingFile = 0x9e3779b97f4a7c15ULL;

// Identity files are small; a larger one reads as missing.
constexpr std::size_t kMaxIdentityFileBytes = 1024 * 1024;

std::size_t HashFile(const fs::path& path) {
  const std::optional<std::string> content = Shared::Base::TryReadFileBounded(path, kMaxIdentityFileBytes);
  if (!content) return kMissingFile;
  // Mixes the size into the content hash; e.g. a 10-byte file XORs its hash with 20. Stamps are
  // only compared for equality.
  return std::hash<std::string_view>{}(*content) ^ (content->size() << 1);
}

std::optional<std::string> ReadAgentIdFile(const fs::path& path) {
  // The file holds one GUID line; a larger file is no agent id.
  const std::optional<std::string> text = Shared::Base::TryReadFileBounded(path, 256);
  if (!text) return std::nullopt;
  // TryParseGuid normalizes the text; the test shows a braced upper-case form coming back as
  // lower-case hyphenated text.
  return Shared::Crypto::TryParseGuid(*text);
}

}  // namespace

// Throws ArgumentError for a missing validator, controller or registry. A missing logger falls
// back to NullLogger, so logger_ is never null. A missing client factory is replaced by one that
// builds a mutual TLS client with the key host given here.
AgentHeartbeatWorker::AgentHeartbeatWorker(AgentHeartbeatWorkerDependencies dependencies)
    : DedicatedThreadWorker("AgentHeartbeatWorker", dependencies.delay),
      deps_(std::move(dependencies)),
      logger_(deps_.logger ? deps_.logger : Shared::Diagnostics::NullLogger::Instance()),
      client_(deps_.capability_probe) {
  if (!deps_.validator) throw Shared::Diagnostics::ArgumentError("The heartbeat needs a configuration validator.");
  if (!deps_.controller) throw Shared::Diagnostics::ArgumentError("The heartbeat needs the service controller.");
  if (deps_.registry == nullptr) throw Shared::Diagnostics::ArgumentError("The heartbeat needs the status registry.");
  if (!deps_.client_factory) {
    deps_.client_factory = [host = deps_.key_host](const Shared::Configuration::ClientConfig& config,
                                                   const std::string& agent_id, const std::string& server_url) {
      return Http::AgentVarnelHttpClient::CreateForMutualTls(config, agent_id, server_url, std::nullopt, host);
    };
  }
}

AgentHeartbeatWorker::~AgentHeartbeatWorker() { Dispose(); }

void AgentHeartbeatWorker::RunLoop(std::stop_token stop_token) {
  logger_->LogInformation("agent heartbeat running (interval {Seconds}s)", static_cast<int>(kInterval.count()));
  while (!stop_token.stop_requested()) {
    // Beat returns false only when a failure coincides with a stop request; every other failure is
    // logged, and the loop waits for the next interval.
    if (!Beat(stop_token)) return;
    Delay().Wait(stop_token, std::chrono::duration_cast<std::chrono::milliseconds>(kInterval));
  }
}

bool AgentHeartbeatWorker::Beat(std::stop_token stop_token) {
  try {
    RunOnce(stop_token);
  } catch (const std::exception& failure) {
    // A beat cut short by the stop ends the loop quietly.
    if (stop_token.stop_requested()) return false;
    logger_->LogWarning("heartbeat failed: {Detail}",
                        Sync::CertificateSyncDiagnostics::DescribeTlsHandshakeHint(failure));
    // An identity-related failure drops the cached client and configuration, so the next beat
    // revalidates and rebuilds both.
    if (IsIdentityFailure(failure)) DropClient();
  }
  return true;
}

void AgentHeartbeatWorker::RunOnce(std::stop_token stop_token) {
  Shared::Hosting::SyncOverAsync::Run([&] { RunOnceAsync(stop_token); });
}

void AgentHeartbeatWorker::RunOnceAsync(std::stop_token stop_token) {
  if (!TryEnsureReady()) return;
  // The controller sees only an answer that was read successfully, so a failed post or a bad
  // answer leaves the services as they were.
  const auto request = client_.BuildRequest(*config_, *deps_.registry);
  const auto answer = AgentHeartbeatClient::PostAsync(*http_client_, *config_, request, stop_token);
  deps_.controller->Apply(answer.EnabledServices);
}

bool AgentHeartbeatWorker::TryEnsureReady() {
  // A cached client is reused only while the stamp of the certificate, CA and key files still
  // matches the one taken when it was built.
  if (http_client_ && config_) {
    if (ReadIdentityStamp(*config_) == stamp_) return true;
    logger_->LogInformation("heartbeat: agent identity files changed; rebuilding mutual TLS client");
    DropClient();
  }

  try {
    config_ = deps_.validator->ValidateAndLoad(deps_.config_path);
  } catch (const std::exception& failure) {
    config_.reset();
    logger_->LogWarning(failure, "heartbeat: configuration is not ready");
    return false;
  }

  const fs::path identity(Shared::Configuration::AgentIdentityPathResolver::ResolveIdentityPath(*config_));
  std::error_code error;
  if (!fs::exists(identity / "agent.crt", error) || !fs::exists(identity / "varnel-ca.crt", error)) {
    logger_->LogWarning("heartbeat: agent identity files are not ready");
    return false;
  }

  try {
    // The stamp is read before the client is built. A file replaced in between makes the next beat
    // see a different stamp and rebuild, whereas reading it afterwards could pair a client built
    // from old files with the new stamp.
    const IdentityStamp stamp = ReadIdentityStamp(*config_);
    const std::string agent_id = ResolveAgentId(*config_, (identity / "agent.crt").string(), deps_.key_host);
    http_client_ = deps_.client_factory(*config_, agent_id, config_->ServerUrl);
    if (!http_client_) throw Shared::Diagnostics::InvalidStateError("The mutual TLS client could not be built.");
    stamp_ = stamp;
  } catch (const std::exception& failure) {
    // config_ stays loaded here, but with no client the check at the top fails on the next beat
    // and the configuration is loaded again.
    http_client_.reset();
    logger_->LogWarning(failure, "heartbeat: could not initialize mutual TLS client");
    return false;
  }
  return true;
}

std::string AgentHeartbeatWorker::ResolveAgentId(const Shared::Configuration::ClientConfig& config,
                                                 std::string_view cert_path, const Keys::AgentKeyStoreHost& key_host) {
  const fs::path identity(Shared::Configuration::AgentIdentityPathResolver::ResolveIdentityPath(config));
  // An agent-id file holding a GUID wins; otherwise the client ID extension of the leaf
  // certificate is used.
  if (auto from_file = ReadAgentIdFile(identity / "agent-id")) return *from_file;

  const std::string key_path = Http::AgentVarnelHttpClient::ResolveIdentityKeyPath(config);
  const Shared::Crypto::X509Certificate certificate = Keys::AgentClientCertificateLoader::LoadClientLeafCertificate(
      config, cert_path, key_path, Keys::AgentIdentityCertificateLoadPurpose::StartupValidation, key_host);
  auto client_id = Shared::Crypto::PlatformCaCrypto::TryGetClientIdFromCertificate(certificate);
  if (!client_id) {
    throw Shared::Diagnostics::InvalidStateError("Agent identity certificate does not contain a client ID extension.");
  }
  return *client_id;
}

AgentHeartbeatWorker::IdentityStamp AgentHeartbeatWorker::ReadIdentityStamp(
    const Shared::Configuration::ClientConfig& config) {
  const fs::path identity(Shared::Configuration::AgentIdentityPathResolver::ResolveIdentityPath(config));
  return IdentityStamp{HashFile(identity / "agent.crt"), HashFile(identity / "varnel-ca.crt"),
                       HashFile(Http::AgentVarnelHttpClient::ResolveIdentityKeyPath(config))};
}

bool AgentHeartbeatWorker::IsIdentityFailure(const std::exception& failure) {
  const auto* error = dynamic_cast<const Shared::Diagnostics::Error*>(&failure);
  if (error == nullptr) return false;
  switch (error->Kind()) {
    case ErrorKind::kHttpRequest: {
      const auto* http = static_cast<const Shared::Diagnostics::HttpRequestError*>(error);
      if (http->Status() == 401 || http->Status() == 403) return true;
      // A TLS or PKCS#11 failure anywhere in the inner chain of an HTTP error also counts, as with
      // a server certificate that the identity's CA does not trust.
      for (const auto* cause = error->Inner(); cause != nullptr; cause = cause->Inner()) {
        if (cause->Kind() == ErrorKind::kTls || cause->Kind() == ErrorKind::kPkcs11) return true;
      }
      return false;
    }
    case ErrorKind::kTls:
    case ErrorKind::kPkcs11:
      return true;
    // A malformed answer or a request that got no answer says nothing about
    // the identity.
    case ErrorKind::kJson:
    case ErrorKind::kSocket:
    case ErrorKind::kTimeout:
    case ErrorKind::kCanceled:
      return false;
    case ErrorKind::kInvalidState:
      // Every other invalid state counts as an identity failure; the two messages excluded here
      // are the missing enabled_services answer and the unattached host stopping token.
      return error->Message() != AgentHeartbeatClient::kMissingEnabledServices &&
             error->Message() != "Host stopping token is not attached.";
    default:
      // The signing stage failed before anything was sent (key store, signer).
      return true;
  }
}

void AgentHeartbeatWorker::DropClient() {
  // Both are cleared so that TryEnsureReady starts over from validation.
  http_client_.reset();
  config_.reset();
}

}  // namespace Varnel::Agent::Heartbeat
