// The request-signing stage of the mutual-TLS client: every POST with a body
// leaves with the header "X-Agent-Signature" (agent id, time, a fresh nonce,
// method, path and body digest, signed with the identity key) and the content
// type "application/json" without a charset. Other requests pass untouched.
//
// Owns its inner stage and the key store it opens on the first signed request
// (kept until the stage is destroyed); each request gets its own signer,
// released right after signing. Send() may be called from several threads at
// once; only the lazily opened key store is shared, behind a lock.
#ifndef VARNEL_AGENT_HTTP_AGENT_SIGNED_REQUEST_HANDLER_H_
#define VARNEL_AGENT_HTTP_AGENT_SIGNED_REQUEST_HANDLER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shared/http/http_client.h"
#include "agent/keys/i_agent_private_key_store.h"
#include "shared/keys/agent_private_key_reference.h"

namespace Varnel::Agent::Http {

class AgentSignedRequestHandler final : public Shared::Http::IHttpClient {
 public:
  using KeyStoreFactory = std::function<std::unique_ptr<Keys::IAgentPrivateKeyStore>()>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `agent_id` in any GUID form (ArgumentError "agentId is not a valid
  // GUID." otherwise); a missing factory or inner stage: ArgumentError naming
  // "keyStoreFactory" / "inner". `clock` defaults to the system clock.
  AgentSignedRequestHandler(std::string_view agent_id, KeyStoreFactory key_store_factory,
                            Shared::Keys::AgentPrivateKeyReference identity_reference,
                            std::unique_ptr<Shared::Http::IHttpClient> inner, Clock clock = {});
  ~AgentSignedRequestHandler() override;

  Shared::Http::HttpResponse Send(const Shared::Http::HttpRequest& request, std::stop_token stop = {}) override;
  // GETs are never signed: they go ahead to the inner stage as they are.
  void SendAhead(std::span<const Shared::Http::HttpRequest> requests) override { inner_->SendAhead(requests); }

  // True for POST (any case) with a body.
  static bool ShouldSign(const Shared::Http::HttpRequest& request);

 private:
  Keys::IAgentPrivateKeyStore& KeyStore();

  const std::string agent_id_;
  const KeyStoreFactory key_store_factory_;
  const Shared::Keys::AgentPrivateKeyReference identity_reference_;
  const Clock clock_;
  std::mutex key_store_mutex_;
  std::unique_ptr<Keys::IAgentPrivateKeyStore> key_store_;
  std::unique_ptr<Shared::Http::IHttpClient> inner_;
};

}  // namespace Varnel::Agent::Http

#endif  // VARNEL_AGENT_HTTP_AGENT_SIGNED_REQUEST_HANDLER_H_
