#include "agent/terminal/terminal_channel_worker.h"

#include "agent/http/agent_varnel_http_client.h"
#include "agent/identity/agent_identity_renewal_cycle_service.h"
#include "agent/identity/agent_worker_identity.h"
#include "agent/terminal/terminal_channel_connection.h"
#include "shared/api/varnel_api_routes.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Terminal {
namespace {

using Shared::Configuration::ClientConfig;
using Shared::Diagnostics::CanceledError;
using Shared::Diagnostics::ErrorKind;

}  // namespace

TerminalChannelHost TerminalChannelHost::System() {
  TerminalChannelHost host;
  const auto configuration_host = Configuration::AgentConfigurationHost::System();
  host.validator = std::make_shared<Configuration::AgentConfigBootstrap>(configuration_host);
  host.key_host = configuration_host.key_host;
  return host;
}

TerminalChannelWorker::TerminalChannelWorker(std::shared_ptr<Shared::Diagnostics::ILogger> logger,
                                             std::string config_path, TerminalChannelHost host)
    : DedicatedThreadWorker("TerminalChannelWorker", host.delay),
      logger_(logger ? std::move(logger) : Shared::Diagnostics::NullLogger::Instance()),
      config_path_(std::move(config_path)),
      host_(std::move(host)) {}

TerminalChannelWorker::~TerminalChannelWorker() { Dispose(); }

void TerminalChannelWorker::RunLoop(std::stop_token stop) {
  logger_->LogInformation("Terminal channel worker started");
  Delay().Wait(stop, kStartDelay);
  while (!stop.stop_requested()) {
    try {
      RunChannelAsync(stop);
    } catch (const CanceledError&) {
      if (stop.stop_requested()) return;  // the agent stops: sessions are left running
      logger_->LogError("Terminal channel cycle failed; reconnecting ({FaultType}: {Fault})", "CanceledError",
                        "The operation was canceled.");
    } catch (const std::exception& error) {
      logger_->LogError("Terminal channel cycle failed; reconnecting ({FaultType}: {Fault})", FaultType(error),
                        TerminalChannelSessions::TruncateAscii(error.what(), kMaxLoggedChars));
    }
    Delay().Wait(stop, kReconnectDelay);
  }
}

void TerminalChannelWorker::RunChannelAsync(std::stop_token stop) {
  // The channel only needs the identity to have an agent id; it is sent nowhere.
  std::optional<Identity::AgentWorkerIdentity> identity = Identity::AgentWorkerIdentity::Load(
      *host_.validator, config_path_, *logger_, "Terminal channel: agent config not ready");
  if (!identity) return;
  const ClientConfig& config = identity->config;
  const std::string url = BuildWsUri(
      config.ServerUrl, Shared::Api::VarnelApiRoutes::Route(Shared::Api::VarnelApiRoutes::kTerminalChannel));

  TerminalChannelConnectionOptions options;
  options.tls = Http::AgentVarnelHttpClient::BuildMutualTlsOptions(config, config.ServerUrl, host_.key_host);
  options.max_message_bytes = host_.max_message_bytes;
  std::unique_ptr<TerminalChannelConnection> connection =
      TerminalChannelConnection::Connect(url, std::move(options), stop);
  logger_->LogInformation("Terminal channel connected");

  TerminalOutboundQueue queue(host_.outbound);
  TerminalChannelSessions sessions(logger_, queue, host_.sessions);
  TerminalChannelHandlers handlers;
  handlers.on_message = [&sessions](std::string_view message) { sessions.HandleMessage(message); };
  handlers.on_oversize_message = [&sessions](std::size_t limit) { sessions.HandleOversizeMessage(limit); };
  try {
    connection->Run(queue, handlers, stop);
  } catch (const CanceledError&) {
    if (stop.stop_requested()) {
      sessions.AbandonAll();
      throw;
    }
    sessions.CloseAll();
    throw;
  } catch (...) {
    sessions.CloseAll();
    throw;
  }
  sessions.CloseAll();
}

std::string TerminalChannelWorker::BuildWsUri(std::string_view server_url, std::string_view path) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  std::string url = std::string(server_url) + std::string(path);
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos || !Http::AgentVarnelHttpClient::TryGetServerHost(url)) {
    throw Shared::Diagnostics::InvalidStateError("ServerUrl is invalid.");
  }
  std::string scheme = url.substr(0, scheme_end);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return (scheme == "http" ? "ws" : "wss") + url.substr(scheme_end);
}

std::string TerminalChannelWorker::ResolveAgentId(const ClientConfig& config,
                                                  const Shared::Crypto::X509Certificate& certificate,
                                                  std::string_view identity_directory) {
  return Identity::AgentIdentityRenewalCycleService::ResolveAgentId(config, certificate, identity_directory);
}

std::string TerminalChannelWorker::FaultType(const std::exception& error) {
  const auto* known = dynamic_cast<const Shared::Diagnostics::Error*>(&error);
  if (known == nullptr) return "Exception";
  switch (known->Kind()) {
    case ErrorKind::kFormat:
      return "FormatError";
    case ErrorKind::kInvalidState:
      return "InvalidStateError";
    case ErrorKind::kArgument:
      return "ArgumentError";
    case ErrorKind::kNotSupported:
      return "NotSupportedError";
    case ErrorKind::kHttpRequest:
      return "HttpRequestError";
    case ErrorKind::kSocket:
      return "SocketError";
    case ErrorKind::kTls:
      return "TlsError";
    case ErrorKind::kTimeout:
      return "TimeoutError";
    case ErrorKind::kIo:
      return "IoError";
    case ErrorKind::kCanceled:
      return "CanceledError";
    case ErrorKind::kJson:
      return "JsonError";
    case ErrorKind::kPkcs11:
      return "Pkcs11Error";
    case ErrorKind::kOther:
      break;
  }
  return "Error";
}

}  // namespace Varnel::Agent::Terminal
