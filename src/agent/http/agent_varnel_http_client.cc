/*
 * Assembles the agent's HTTPS clients. CreateForEnrollment gives a transport that trusts the
 * system roots until the platform CA trust file exists, and then demands a chain to that CA.
 * CreateForMutualTls first requires the identity certificate, key and trust file, then builds
 * mutual-TLS options and wraps the transport in AgentSignedRequestHandler with a lazily used
 * key-store factory. Every server certificate goes through CheckServerCertificate, which accepts
 * on the platform CA check and otherwise names the first part that failed. The key path and
 * identity reference follow the configured key custody.
 */
#include "agent/http/agent_varnel_http_client.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "agent/http/agent_signed_request_handler.h"
#include "agent/http/https_transport.h"
#include "agent/http/https_url.h"
#include "agent/keys/agent_client_certificate_loader.h"
#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/keys/tpm/tpm_pkcs11_access_gate.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/crypto/openssl_ptr_impl.h"
#include "shared/crypto/platform_ca_chain_validator.h"
#include "shared/crypto/platform_ca_pem_loader.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/keys/agent_private_key_reference_file.h"

namespace Varnel::Agent::Http {

using Shared::Http::IHttpClient;

namespace {

namespace fs = std::filesystem;
using Shared::Crypto::PlatformCaChainValidator;
using Shared::Crypto::PlatformCaPemLoader;
using Shared::Crypto::X509Certificate;
using Shared::Diagnostics::InvalidStateError;

bool FileExists(const fs::path& path) {
  std::error_code ec;
  // The error_code overload turns a filesystem error into false instead of an exception, and an
  // empty path is never treated as present.
  return !path.empty() && fs::exists(path, ec);
}

// Why a chain to the platform CA could not be built: "PartialChain" when an
// issuer is missing (the platform CA is missing or outdated), else OpenSSL's
// reason. For the refusal message only.
std::string DescribeChainFailure(const X509Certificate& leaf, const X509Certificate& platform_ca,
                                 std::span<const X509Certificate> chain) {
  // If any allocation or the context setup fails, the generic text is returned.
  const Shared::Crypto::X509StorePtr store(X509_STORE_new());
  const Shared::Crypto::X509StoreContextPtr ctx(X509_STORE_CTX_new());
  const Shared::Crypto::X509StackPtr untrusted(sk_X509_new_null());
  std::string text = "the chain does not verify";
  if (store && ctx && untrusted) {
    X509_STORE_add_cert(store.get(), platform_ca.NativeHandle());
    const std::vector<std::uint8_t> ca_subject = platform_ca.SubjectNameDer();
    // Certificates with the platform CA's subject name are kept out of the untrusted set, so that
    // issuer can only be the trusted copy added above.
    for (const X509Certificate& c : chain)
      if (c.SubjectNameDer() != ca_subject) sk_X509_push(untrusted.get(), c.NativeHandle());
    if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.NativeHandle(), untrusted.get()) == 1) {
      if (X509_verify_cert(ctx.get()) != 1) {
        int error = X509_STORE_CTX_get_error(ctx.get());
        // All three codes mean an issuer could not be found, so they are reported as a partial
        // chain. Other codes use OpenSSL's own reason text.
        if (error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
            error == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE) {
          text = "PartialChain: no chain to the platform CA could be built";
        } else {
          text = X509_verify_cert_error_string(error);
        }
      }
    }
  }
  return text;
}

ServerCertificateVerdict CheckServerCertificate(const std::string& trust_ca_path, const std::string& server_url,
                                                const X509Certificate& server_certificate,
                                                std::span<const X509Certificate> chain,
                                                const std::function<bool()>& tls_layer_verdict,
                                                bool bootstrap_without_ca) {
  if (server_certificate.IsEmpty()) return {false, "The remote certificate is missing."};
  // Without a trust file only the bootstrap case can pass, and then the TLS layer's verdict
  // decides. The callable is invoked only in this branch.
  if (!FileExists(trust_ca_path)) {
    if (bootstrap_without_ca) {
      if (tls_layer_verdict()) return {true, {}};
      return {false,
              "The remote certificate is invalid according to the system's trusted roots or does not name the "
              "server."};
    }
    return {false, "The remote certificate was rejected: the platform CA trust file is missing."};
  }
  // Once the trust file exists, the platform CA decides even during enrollment, and the TLS
  // layer's verdict is ignored.
  X509Certificate platform_ca = PlatformCaPemLoader::LoadTrustCaFromFile(trust_ca_path);
  std::optional<std::string> host = AgentVarnelHttpClient::TryGetServerHost(server_url);
  if (!host) return {false, "The remote certificate was rejected: the server URL names no host."};
  // This full check passes or fails as a whole; the checks below only find which part failed, for
  // the message.
  if (PlatformCaChainValidator::ValidateServerCertificate(server_certificate, platform_ca, *host, chain)) {
    return {true, {}};
  }
  if (!PlatformCaChainValidator::ValidateCertificateChainsToCa(server_certificate, platform_ca, chain)) {
    return {false, "The remote certificate was rejected: " + DescribeChainFailure(server_certificate, platform_ca, chain) +
                       "."};
  }
  // The chain verified, so the remaining causes are key usage and host name.
  if (!PlatformCaChainValidator::AllowsServerAuthentication(server_certificate)) {
    return {false, "The remote certificate was rejected: it is not a TLS server certificate."};
  }
  // Chain and usage both passed, so the host name is the part that failed.
  return {false, "The remote certificate was rejected: it does not name the host " + *host + "."};
}

// "agent.crt", the key file (or "agent.key.enc") and "varnel-ca.crt" in the
// identity directory, in this order.
void CheckIdentityFiles(const Shared::Configuration::ClientConfig& config, const std::string& key_path) {
  const fs::path identity_dir = Shared::Configuration::AgentIdentityPathResolver::ResolveIdentityPath(config);
  // The files are checked in this order, so when several are missing the certificate is named
  // first.
  if (!FileExists(identity_dir / "agent.crt")) {
    throw InvalidStateError(std::string(AgentVarnelHttpClient::kCertificateMissing));
  }
  // Either the custody-specific key path or the sealed agent.key.enc satisfies the key check.
  if (!FileExists(key_path) && !FileExists(identity_dir / "agent.key.enc")) {
    throw InvalidStateError(std::string(AgentVarnelHttpClient::kKeyMaterialMissing));
  }
  if (!FileExists(identity_dir / "varnel-ca.crt")) {
    throw InvalidStateError(std::string(AgentVarnelHttpClient::kTrustAnchorMissing));
  }
}

// A TPM-held identity key signs through the module inside each handshake,
// so the handshake holds the process's PKCS#11 access gate like every other
// use of the module.
class TpmAccessGateKeyLock final : public IClientKeyLock {
 public:
  void lock() override { Tpm::TpmPkcs11AccessGate::Enter(); }
  void unlock() override { Tpm::TpmPkcs11AccessGate::Leave(); }
};

std::chrono::milliseconds TimeoutOrDefault(std::optional<std::chrono::milliseconds> timeout) {
  // A missing, zero or negative timeout gives kDefaultRequestTimeout; 1500 ms stays 1500 ms.
  return timeout && timeout->count() > 0 ? *timeout : AgentVarnelHttpClient::kDefaultRequestTimeout;
}

}  // namespace

std::unique_ptr<IHttpClient> AgentVarnelHttpClient::CreateForEnrollment(
    std::string_view trust_ca_path, std::string_view server_url,
    std::optional<std::chrono::milliseconds> request_timeout) {
  HttpsTransportOptions options;
  // No client certificate is set, so only the server is authenticated.
  options.use_system_roots = true;
  options.request_timeout = TimeoutOrDefault(request_timeout);
  // The strings are copied into the lambda because the views need not outlive the transport.
  options.server_check = [trust = std::string(trust_ca_path), url = std::string(server_url)](
                             const X509Certificate& certificate, std::span<const X509Certificate> chain,
                             const std::function<bool()>& verdict) {
    return CheckServerCertificate(trust, url, certificate, chain, verdict, /*bootstrap_without_ca=*/true);
  };
  return CreateHttpsTransport(std::move(options));
}

TlsClientOptions AgentVarnelHttpClient::BuildMutualTlsOptions(const Shared::Configuration::ClientConfig& config,
                                                              std::string_view server_url,
                                                              const Keys::AgentKeyStoreHost& host) {
  const fs::path identity_dir = Shared::Configuration::AgentIdentityPathResolver::ResolveIdentityPath(config);
  const fs::path certificate_path = identity_dir / "agent.crt";
  const std::string key_path = ResolveIdentityKeyPath(config);
  const fs::path trust_path = identity_dir / "varnel-ca.crt";
  // Runs before any loading, so a missing file surfaces as its own named error rather than as a
  // load failure.
  CheckIdentityFiles(config, key_path);

  X509Certificate client_certificate = Keys::AgentClientCertificateLoader::LoadClientLeafCertificate(
      config, certificate_path.string(), key_path, Keys::AgentIdentityCertificateLoadPurpose::MutualTlsRuntime,
      host);

  TlsClientOptions options;
  options.client_certificates.push_back(client_certificate);
  // Under the mock switch the key is bound from memory and needs no gate.
  if (Shared::Keys::AgentPrivateKeyReference::IsKeyReferencePath(key_path) &&
      !Keys::AgentPrivateKeyStoreFactory::ShouldUseMockModule(config, host)) {
    options.client_key_lock = std::make_shared<TpmAccessGateKeyLock>();
  }
  // If the trust file also carries the identity CA, that CA is sent after the leaf as part of the
  // client chain.
  if (std::optional<X509Certificate> identity_ca = PlatformCaPemLoader::TryLoadAgentIdentityCaFromTrustFile(trust_path)) {
    options.client_certificates.push_back(*identity_ca);
  }
  options.connect_timeout = kMutualTlsConnectTimeout;
  options.server_check = [trust = trust_path.string(), url = std::string(server_url)](
                             const X509Certificate& certificate, std::span<const X509Certificate> chain,
                             const std::function<bool()>& verdict) {
    // With bootstrap off, a missing trust file always refuses the server.
    return CheckServerCertificate(trust, url, certificate, chain, verdict, /*bootstrap_without_ca=*/false);
  };
  return options;
}

std::unique_ptr<IHttpClient> AgentVarnelHttpClient::CreateForMutualTls(
    const Shared::Configuration::ClientConfig& config, std::string_view agent_id, std::string_view server_url,
    std::optional<std::chrono::milliseconds> request_timeout, const Keys::AgentKeyStoreHost& host) {
  const std::string key_path = ResolveIdentityKeyPath(config);
  // Checked before the reference is read, so missing identity files are reported by their own
  // messages first.
  CheckIdentityFiles(config, key_path);
  Shared::Keys::AgentPrivateKeyReference identity_reference = ResolveIdentityReference(config, key_path);
  HttpsTransportOptions options;
  // Assigns only the TlsClientOptions part, leaving the HTTPS-specific fields at their defaults
  // until request_timeout is set below.
  static_cast<TlsClientOptions&>(options) = BuildMutualTlsOptions(config, server_url, host);
  options.request_timeout = TimeoutOrDefault(request_timeout);
  std::unique_ptr<IHttpClient> transport = CreateHttpsTransport(std::move(options));

  // Config and host are captured by value because the factory runs on the first signed request,
  // after this call has returned.
  auto key_store_factory = [config, host]() { return Keys::AgentPrivateKeyStoreFactory::Create(config, host); };
  // The handler validates agent_id, so a malformed id throws ArgumentError here.
  return std::make_unique<AgentSignedRequestHandler>(agent_id, std::move(key_store_factory),
                                                     std::move(identity_reference), std::move(transport));
}

std::string AgentVarnelHttpClient::ResolveIdentityKeyPath(const Shared::Configuration::ClientConfig& config) {
  const fs::path identity_dir = Shared::Configuration::AgentIdentityPathResolver::ResolveIdentityPath(config);
  // Tpm maps to a reference file, TpmWrappedDisk to a wrapped key file, and any other custody to
  // the sealed agent.key.enc.
  switch (Shared::Keys::AgentKeyCustodyResolver::ResolveGlobal(config)) {
    case Shared::Keys::AgentKeyCustodyKind::Tpm:
      return (identity_dir / "client.keyref").string();
    case Shared::Keys::AgentKeyCustodyKind::TpmWrappedDisk:
      return (identity_dir / "agent.tpmwrap.enc").string();
    default:
      return (identity_dir / "agent.key.enc").string();
  }
}

Shared::Keys::AgentPrivateKeyReference AgentVarnelHttpClient::ResolveIdentityReference(
    const Shared::Configuration::ClientConfig& config, std::string_view key_path) {
  if (Shared::Keys::AgentPrivateKeyReference::IsKeyReferencePath(key_path)) {
    Shared::Keys::AgentPrivateKeyReference reference;
    std::string error;
    // A reader's error text is passed on as is; kKeyReferenceInvalid is used only when that text
    // is empty.
    if (!Shared::Keys::AgentPrivateKeyReferenceFile::TryRead(key_path, reference, error)) {
      throw InvalidStateError(error.empty() ? std::string(kKeyReferenceInvalid) : error);
    }
    return reference;
  }
  // Any path that is not a key reference stands for the sealed software identity key.
  return Keys::AgentClientCertificateLoader::SealedIdentityReference(config);
}

bool AgentVarnelHttpClient::ValidateServerCertificate(std::string_view trust_ca_path, std::string_view server_url,
                                                      const X509Certificate* server_certificate,
                                                      std::span<const X509Certificate> chain, bool tls_layer_verdict,
                                                      bool bootstrap_without_ca) {
  // A null certificate is refused before any trust file is read.
  if (server_certificate == nullptr) return false;
  // The fixed TLS verdict is wrapped as a callable so the shared check still consults it only in
  // the bootstrap case.
  return CheckServerCertificate(std::string(trust_ca_path), std::string(server_url), *server_certificate, chain,
                                [tls_layer_verdict] { return tls_layer_verdict; }, bootstrap_without_ca)
      .accepted;
}

std::optional<std::string> AgentVarnelHttpClient::TryGetServerHost(std::string_view server_url) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  return ParseUrlHost(server_url);
}

}  // namespace Varnel::Agent::Http
