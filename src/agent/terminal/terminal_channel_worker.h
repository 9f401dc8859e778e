// The always-on worker that keeps the terminal channel: one outbound
// WebSocket to the server's "/v1/api/clients/me/terminal/channel", over which
// the server opens, feeds, resizes and closes terminal sessions and the
// agent answers with their output, their end and pongs.
//
// After a 3-second start delay it runs one channel after the other, 5
// seconds apart. Each channel re-reads and validates agent.conf, needs
// "agent.crt" and an agent id in the identity directory, and connects with
// the identity certificate and the agent's server check (TLS set-up shared
// with the HTTPS client). When a channel ends (the server closes it, the
// connection fails, a channel failure), every session it opened is closed
// and its unit stopped. When the agent stops, the channel is dropped and
// interactive sessions keep running in their units.
//
// Ownership: one shared instance built by the composition root and started
// by the launcher after cloud-host provisioning. It runs outside the
// process-wide gate: its thread serves the connection itself. Start/Stop as
// for every DedicatedThreadWorker; RunChannelAsync runs on the worker thread
// (or a test's thread).
#ifndef VARNEL_AGENT_TERMINAL_TERMINAL_CHANNEL_WORKER_H_
#define VARNEL_AGENT_TERMINAL_TERMINAL_CHANNEL_WORKER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/configuration/agent_config_bootstrap.h"
#include "agent/keys/agent_key_store_host.h"
#include "agent/terminal/terminal_channel_sessions.h"
#include "agent/terminal/terminal_outbound_queue.h"
#include "shared/configuration/client_config.h"
#include "shared/crypto/x509_certificate.h"
#include "shared/diagnostics/logger.h"
#include "shared/hosting/dedicated_thread_worker.h"

namespace Varnel::Agent::Terminal {

// What the worker takes from its surroundings; tests replace each part.
struct TerminalChannelHost {
  std::shared_ptr<const Configuration::IAgentConfigValidator> validator;
  Keys::AgentKeyStoreHost key_host = Keys::AgentKeyStoreHost::System();
  Shared::Hosting::WorkerThreadDelay delay;
  TerminalSessionOptions sessions;
  TerminalOutboundLimits outbound;
  std::size_t max_message_bytes = 1024 * 1024;

  // Validation through AgentConfigBootstrap, real time, real programs.
  static TerminalChannelHost System();
};

class TerminalChannelWorker final : public Shared::Hosting::DedicatedThreadWorker {
 public:
  static constexpr std::chrono::milliseconds kStartDelay{3000};
  static constexpr std::chrono::milliseconds kReconnectDelay{5000};
  static constexpr std::size_t kMaxLoggedChars = 160;

  // `config_path`: the full path of agent.conf.
  TerminalChannelWorker(std::shared_ptr<Shared::Diagnostics::ILogger> logger, std::string config_path,
                        TerminalChannelHost host = TerminalChannelHost::System());
  ~TerminalChannelWorker() override;

  // One channel, from the configuration check to its end, on the calling
  // thread. Returns when the channel ends normally (not configured, server
  // close, lost connection; its sessions closed); a channel failure
  // propagates (sessions closed); the stop ends it with CanceledError
  // (interactive sessions left running).
  void RunChannelAsync(std::stop_token stop);

  // The server URL with trailing "/" removed, `path` appended, the scheme
  // "ws" for "http" and "wss" otherwise. Not an absolute URL:
  // InvalidStateError "ServerUrl is invalid.".
  static std::string BuildWsUri(std::string_view server_url, std::string_view path);

  static std::string ResolveAgentId(const Shared::Configuration::ClientConfig& config,
                                    const Shared::Crypto::X509Certificate& certificate,
                                    std::string_view identity_directory);

  // The class name of a failure without namespace, for the reconnect line.
  static std::string FaultType(const std::exception& error);

 protected:
  void RunLoop(std::stop_token stop) override;
  std::shared_ptr<Shared::Diagnostics::ILogger> WorkerLogger() const override { return logger_; }

 private:
  const std::shared_ptr<Shared::Diagnostics::ILogger> logger_;
  const std::string config_path_;
  const TerminalChannelHost host_;
};

}  // namespace Varnel::Agent::Terminal

#endif  // VARNEL_AGENT_TERMINAL_TERMINAL_CHANNEL_WORKER_H_
