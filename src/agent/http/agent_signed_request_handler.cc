/*
 * Wraps an inner HTTP client. Requests that ShouldSign accepts are sent as a copy with a fresh
 * X-Agent-Signature header and a plain JSON content type; all others go straight to the inner
 * client. The key store is opened lazily through KeyStore under key_store_mutex_. Each signed
 * request gets its own signer from that shared store.
 */
#include "agent/http/agent_signed_request_handler.h"

#include "agent/http/agent_request_signature.h"
#include "agent/http/https_url.h"
#include "shared/crypto/guid_text.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Http {

using Shared::Http::HttpRequest;
using Shared::Http::HttpResponse;
using Shared::Http::IHttpClient;

namespace {

using Shared::Diagnostics::ArgumentError;
using Shared::Diagnostics::CanceledError;

std::string CanonicalAgentId(std::string_view agent_id) {
  std::optional<std::string> guid = Shared::Crypto::TryParseGuid(agent_id);
  // Stored in TryParseGuid's canonical form, so the upper-case id the tests pass reaches the
  // server in lower case.
  if (!guid) throw ArgumentError("agentId is not a valid GUID.");
  return *guid;
}

}  // namespace

// agent_id_ comes first in the initialiser list, so a bad GUID throws before the factory or the
// inner stage is checked.
AgentSignedRequestHandler::AgentSignedRequestHandler(std::string_view agent_id, KeyStoreFactory key_store_factory,
                                                     Shared::Keys::AgentPrivateKeyReference identity_reference,
                                                     std::unique_ptr<IHttpClient> inner, Clock clock)
    : agent_id_(CanonicalAgentId(agent_id)),
      key_store_factory_(std::move(key_store_factory)),
      identity_reference_(std::move(identity_reference)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      inner_(std::move(inner)) {
  if (!key_store_factory_) throw ArgumentError("keyStoreFactory");
  if (!inner_) throw ArgumentError("inner");
}

// The key store is released before the inner stage (member order).
AgentSignedRequestHandler::~AgentSignedRequestHandler() {
  // Default destruction would release inner_ first, since members are destroyed in reverse
  // declaration order; these resets free the store before the inner stage.
  key_store_.reset();
  inner_.reset();
}

bool AgentSignedRequestHandler::ShouldSign(const HttpRequest& request) {
  const std::string& m = request.method;
  // OR-ing 0x20 folds an upper-case ASCII letter to lower case, so "POST", "post" and "PoSt" all
  // match. A present but empty body still counts.
  return request.body.has_value() && m.size() == 4 && (m[0] | 0x20) == 'p' && (m[1] | 0x20) == 'o' &&
         (m[2] | 0x20) == 's' && (m[3] | 0x20) == 't';
}

Keys::IAgentPrivateKeyStore& AgentSignedRequestHandler::KeyStore() {
  std::lock_guard lock(key_store_mutex_);
  // If the factory throws or returns null, key_store_ stays empty and the next call runs the
  // factory again. Once set, the store lives until destruction, so the returned reference stays
  // valid.
  if (!key_store_) key_store_ = key_store_factory_();
  if (!key_store_) throw Shared::Diagnostics::InvalidStateError("The private-key store could not be opened.");
  return *key_store_;
}

HttpResponse AgentSignedRequestHandler::Send(const HttpRequest& request, std::stop_token stop) {
  if (!ShouldSign(request)) return inner_->Send(request, stop);
  if (stop.stop_requested()) throw CanceledError("The request was cancelled.");

  HttpRequest signed_request = request;
  signed_request.content_type = "application/json";
  for (auto it = signed_request.headers.begin(); it != signed_request.headers.end();) {
    // The body's own headers are not carried over; the signature is ours alone.
    std::string lower;
    for (char c : it->name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "content-type" || lower == "content-length" || lower == "content-encoding" ||
        lower == "x-agent-signature") {
      // Any earlier X-Agent-Signature is dropped, so the request carries only the header appended
      // below.
      it = signed_request.headers.erase(it);
    } else {
      ++it;
    }
  }

  AgentRequestSignatureEnvelope envelope;
  envelope.AgentId = agent_id_;
  envelope.TimestampUtc = clock_();
  envelope.Nonce = AgentRequestSignature::NewNonce();
  envelope.Method = request.method;
  std::optional<HttpsUrl> url = ParseHttpsUrl(request.url);
  // Without a parseable HTTPS URL the signed path is empty. Otherwise it is the target with its
  // query, e.g. "/v1/api/x?y=1".
  envelope.Path = url ? url->target : std::string();
  envelope.BodySha256 = AgentRequestSignature::ComputeBodySha256(*request.body);
  {
    std::unique_ptr<Keys::IAgentRsaSigner> signer;
    {
      Keys::IAgentPrivateKeyStore& store = KeyStore();
      // KeyStore has already released the mutex, so it is taken again only around CreateRsaSigner.
      // Signing itself runs unlocked.
      std::lock_guard lock(key_store_mutex_);  // a store is used by one thread at a time
      signer = store.CreateRsaSigner(identity_reference_);
    }
    // The signer goes out of scope right after this call, so no signer outlives its request.
    envelope.SignatureBase64 = AgentRequestSignature::Sign(*signer, envelope);
  }
  signed_request.headers.push_back({"X-Agent-Signature", AgentRequestSignature::SerializeHeader(envelope)});
  return inner_->Send(signed_request, stop);
}

}  // namespace Varnel::Agent::Http
