// The factory of every HTTPS client the agent uses toward the server:
//
// - the enrollment client (no client certificate, no signing; the server is
//   checked against a trust file when one is given, else against the
//   system's trusted roots), and
// - the mutual-TLS client (the identity certificate with its private key, the
//   server checked against the platform CA of "varnel-ca.crt" at every new
//   connection, every POST with a body signed).
//
// Both speak HTTP/1.1 (ALPN "http/1.1"), keep one connection alive for reuse,
// follow no redirects, take no proxy from the environment and time a request
// out after the caller's timeout or 10 seconds; the mutual-TLS client also
// gives up connecting after 10 seconds. Static; any thread. The returned
// client belongs to the caller; releasing it closes its connection and the
// key store its signing stage opened.
#ifndef VARNEL_AGENT_HTTP_AGENT_VARNEL_HTTP_CLIENT_H_
#define VARNEL_AGENT_HTTP_AGENT_VARNEL_HTTP_CLIENT_H_

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shared/http/http_client.h"
#include "agent/keys/agent_key_store_host.h"
#include "shared/configuration/client_config.h"
#include "shared/crypto/x509_certificate.h"
#include "shared/keys/agent_private_key_reference.h"

namespace Varnel::Agent::Http {

class AgentVarnelHttpClient {
 public:
  AgentVarnelHttpClient() = delete;

  static constexpr std::chrono::milliseconds kDefaultRequestTimeout{10000};
  static constexpr std::chrono::milliseconds kMutualTlsConnectTimeout{10000};
  static constexpr std::string_view kCertificateMissing = "Agent identity certificate is missing.";
  static constexpr std::string_view kKeyMaterialMissing = "Agent identity key material is missing.";
  static constexpr std::string_view kTrustAnchorMissing = "Varnel trust anchor is missing.";
  static constexpr std::string_view kKeyReferenceInvalid = "Identity key reference is invalid.";

  // The enrollment client. `trust_ca_path` may be empty (then the system's
  // trusted roots and host-name rules decide).
  static std::unique_ptr<Shared::Http::IHttpClient> CreateForEnrollment(
      std::string_view trust_ca_path, std::string_view server_url,
      std::optional<std::chrono::milliseconds> request_timeout = std::nullopt);

  // The mutual-TLS client for the identity in the configuration's identity
  // directory. Checks, in this order, "agent.crt", the key file (or
  // "agent.key.enc") and "varnel-ca.crt" (InvalidStateError with
  // kCertificateMissing / kKeyMaterialMissing / kTrustAnchorMissing), then
  // loads the identity certificate with its key (the loader's errors pass
  // through). `agent_id` is the agent's GUID in any usual form. The key store
  // is opened on the first signed request, not here.
  static std::unique_ptr<Shared::Http::IHttpClient> CreateForMutualTls(
      const Shared::Configuration::ClientConfig& config, std::string_view agent_id, std::string_view server_url,
      std::optional<std::chrono::milliseconds> request_timeout = std::nullopt,
      const Keys::AgentKeyStoreHost& host = Keys::AgentKeyStoreHost::System());

  // Identity directory + "client.keyref" under the agent-wide custody Tpm,
  // + "agent.tpmwrap.enc" under TpmWrappedDisk, else + "agent.key.enc".
  static std::string ResolveIdentityKeyPath(const Shared::Configuration::ClientConfig& config);

  // The key reference file's content for a ".keyref" path (InvalidStateError
  // with the reader's message, else kKeyReferenceInvalid), otherwise the
  // sealed identity reference of the agent-wide custody built in memory.
  static Shared::Keys::AgentPrivateKeyReference ResolveIdentityReference(
      const Shared::Configuration::ClientConfig& config, std::string_view key_path);

  // The server-certificate check. No certificate: refuse. No trust file
  // (blank path or no such file): with `bootstrap_without_ca`, the TLS
  // layer's own verdict; else refuse. Otherwise the platform CA of the trust
  // file (read anew; its errors propagate), the host of `server_url` and
  // PlatformCaChainValidator decide; the TLS layer's verdict is not consulted.
  static bool ValidateServerCertificate(std::string_view trust_ca_path, std::string_view server_url,
                                        const Shared::Crypto::X509Certificate* server_certificate,
                                        std::span<const Shared::Crypto::X509Certificate> chain,
                                        bool tls_layer_verdict, bool bootstrap_without_ca);

  // The host of the server URL (trailing "/" removed; IPv6 without
  // brackets), or nullopt when it is not an absolute URL.
  static std::optional<std::string> TryGetServerHost(std::string_view server_url);
};

}  // namespace Varnel::Agent::Http

#endif  // VARNEL_AGENT_HTTP_AGENT_VARNEL_HTTP_CLIENT_H_
