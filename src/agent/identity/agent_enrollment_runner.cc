#include "agent/identity/agent_enrollment_runner.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "agent/configuration/agent_config_bootstrap.h"
#include "agent/configuration/text_util.h"
#include "agent/http/agent_varnel_http_client.h"
#include "agent/identity/agent_enrollment_diagnostics.h"
#include "agent/identity/agent_enrollment_formats.h"
#include "agent/identity/agent_enrollment_options.h"
#include "agent/identity/agent_tpm_identity_probe.h"
#include "agent/keys/agent_client_certificate_loader.h"
#include "agent/keys/agent_private_key_store_factory.h"
#include "shared/api/agent_http_contracts.h"
#include "shared/api/agent_json_context.h"
#include "shared/api/varnel_api_routes.h"
#include "shared/configuration/agent_identity_meta.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/configuration/client_config_enrollment_patcher.h"
#include "shared/configuration/configured_path_resolver.h"
#include "shared/crypto/platform_ca_crypto.h"
#include "shared/crypto/x509_certificate.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "shared/keys/key_file_writer.h"
#include "shared/keys/software_sealed_key_crypto.h"

namespace Varnel::Agent::Identity {
namespace {

namespace fs = std::filesystem;
using Configuration::CommandConsole;
using Configuration::EqualsIgnoreCase;
using Configuration::IsBlank;
using Configuration::Trim;
using Configuration::TrimEnd;
using Shared::Configuration::AgentIdentityMeta;
using Shared::Configuration::AgentIdentityPathResolver;
using Shared::Configuration::ClientConfig;
using Shared::Configuration::ClientConfigEnrollmentPatcher;
using Shared::Diagnostics::Error;
using Shared::Diagnostics::ErrorKind;
using Shared::Diagnostics::InvalidStateError;
using Shared::Keys::AgentIdentityCustodyProfileKind;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::AgentKeyCustodyResolver;
using Shared::Keys::KeyFileWriter;

constexpr std::string_view kCertificateFile = "agent.crt";
constexpr std::string_view kTrustFile = "varnel-ca.crt";
constexpr std::string_view kAgentIdFile = "agent-id";
constexpr std::string_view kPublicKeyFile = "identity.pub";
constexpr std::string_view kMetaFile = "identity.meta.json";
constexpr std::string_view kKeyReferenceFile = "client.keyref";
constexpr std::string_view kSealedKeyFile = "agent.key.enc";
constexpr std::string_view kUseSealedInstead = " Using software_sealed identity key custody instead.";
constexpr std::string_view kLoginFailedSentence = "TPM PKCS#11 login failed. Re-run tpm status and verify the token store.";
constexpr unsigned long kCkrTokenNotPresent = 0xE0;

std::string WithoutTrailingSlashes(std::string_view url) { return std::string(TrimEnd(url, "/")); }

bool IsFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// A path from the command line, trimmed and made absolute against the working
// directory, so that what is written into agent.conf means the same place
// when it is read back relative to agent.conf.
std::string CommandLinePath(std::string_view raw) {
  const fs::path path(NormalizeOutputPath(raw));
  return fs::absolute(path).lexically_normal().string();
}

void WriteEnrollmentWarning(const CommandConsole& console, std::string_view text) {
  console.OutLine("WARNING: " + std::string(text));
}

// The operator sentence of a failure inside the TPM while generating the key.
std::string DescribeTpmKeyFailure(const std::exception& failure) {
  if (const auto* pkcs11 = dynamic_cast<const Shared::Diagnostics::Pkcs11Error*>(&failure)) {
    if (pkcs11->ReturnValue() == kCkrTokenNotPresent) return Tpm::kTpmDeviceAccessDeniedSentence;
    if (pkcs11->Operation() == "login") return std::string(kLoginFailedSentence);
    return Tpm::kTpmCouldNotStartSentence;
  }
  if (const auto* error = dynamic_cast<const Error*>(&failure)) {
    if (error->Kind() == ErrorKind::kInvalidState || error->Kind() == ErrorKind::kNotSupported) {
      return error->Message();
    }
  }
  return Tpm::kTpmCouldNotStartSentence;
}

// True when no answer came in time: the request was cancelled or timed out.
bool IsNoResponse(const Error& error) {
  for (const Error* current = &error; current != nullptr; current = current->Inner()) {
    if (current->Kind() == ErrorKind::kCanceled || current->Kind() == ErrorKind::kTimeout) return true;
    if (current->Kind() != ErrorKind::kHttpRequest) return false;
  }
  return false;
}

// Removes a staged key unless it was promoted.
class StagedKeyGuard {
 public:
  StagedKeyGuard(Keys::IAgentPrivateKeyStore* store, Shared::Keys::AgentPrivateKeyReference reference)
      : store_(store), reference_(std::move(reference)) {}
  ~StagedKeyGuard() {
    if (store_ == nullptr) return;
    try {
      store_->DiscardStagedKey(reference_);
    } catch (...) {
      // A staged file that cannot be removed is replaced by the next run.
    }
  }
  StagedKeyGuard(const StagedKeyGuard&) = delete;
  StagedKeyGuard& operator=(const StagedKeyGuard&) = delete;

  void Promote() {
    store_->PromoteStagedKey(reference_);
    store_ = nullptr;
  }

 private:
  Keys::IAgentPrivateKeyStore* store_;
  Shared::Keys::AgentPrivateKeyReference reference_;
};

}  // namespace

AgentEnrollmentRunner::AgentEnrollmentRunner(Configuration::AgentConfigurationHost host,
                                             EnrollmentClientFactory client_factory, UsageWriter usage)
    : host_(std::move(host)), client_factory_(std::move(client_factory)), usage_(std::move(usage)) {
  if (!client_factory_) {
    client_factory_ = [](std::string_view server_base) {
      return Http::AgentVarnelHttpClient::CreateForEnrollment("", server_base);
    };
  }
}

int AgentEnrollmentRunner::RunAsync(std::span<const std::string> args, std::stop_token stop) const {
  const CommandConsole& console = host_.console;
  const AgentEnrollmentOptions options = AgentEnrollmentOptions::Parse(args);
  const auto given = [](const std::optional<std::string>& option) { return AgentEnrollmentOptions::IsGiven(option); };

  // Configuration file and its fall-backs.
  const std::string config_path = given(options.ConfigPath) ? std::string(Trim(*options.ConfigPath))
                                                            : host_.system_config_path;
  const bool config_exists = IsFile(config_path);
  std::optional<ClientConfig> loaded;
  if (config_exists) {
    try {
      loaded = host_.LoadConfig(config_path);
    } catch (const Shared::Diagnostics::FormatError&) {
      // A malformed file is read as if it were absent (and still patched).
    }
    if (loaded) {
      const std::string full_config_path = fs::absolute(config_path).lexically_normal().string();
      Configuration::AgentConfigBootstrap::ResolveConfiguredPaths(*loaded, full_config_path, *host_.directories);
    }
  }

  std::string server_url = given(options.Server) ? WithoutTrailingSlashes(Trim(*options.Server)) : std::string();
  if (server_url.empty() && loaded) server_url = WithoutTrailingSlashes(Trim(loaded->ServerUrl));
  std::string token = given(options.Token) ? *options.Token : std::string();
  if (token.empty() && loaded) token = std::string(Trim(loaded->EnrollmentToken));

  ClientConfig working = loaded.value_or(ClientConfig());

  // Custody.
  const bool custody_given = given(options.KeyCustody);
  if (custody_given) {
    const AgentKeyCustodyKind requested = *AgentKeyCustodyResolver::ParseKeyCustody(*options.KeyCustody);
    working.KeyCustody = requested == AgentKeyCustodyKind::Tpm ? "tpm" : "software_sealed";
  }
  AgentKeyCustodyKind custody = AgentKeyCustodyResolver::ResolveGlobal(working);
  if (custody == AgentKeyCustodyKind::TpmWrappedDisk) {
    // The identity key has two custodies: the TPM, or sealed on disk as
    // agent.key.enc, which is where the identity is looked for afterwards.
    custody = AgentKeyCustodyKind::SoftwareSealed;
    working.KeyCustody = "software_sealed";
  }
  const auto fall_back_to_sealed = [&](std::string_view reason) {
    WriteEnrollmentWarning(console, std::string(reason) + std::string(kUseSealedInstead));
    custody = AgentKeyCustodyKind::SoftwareSealed;
    working.KeyCustody = "software_sealed";
  };
  if (custody == AgentKeyCustodyKind::Tpm && !custody_given) {
    std::string prepare_error;
    if (host_.tpm_device->ProbeTpmDeviceAccess() != Tpm::TpmDeviceAccessKind::kAvailable) {
      WriteEnrollmentWarning(console,
                             "TPM device is not available on this host. Using software_sealed identity key custody "
                             "instead.");
      custody = AgentKeyCustodyKind::SoftwareSealed;
      working.KeyCustody = "software_sealed";
    } else if (!host_.tpm_readiness->TryPrepare(working, prepare_error)) {
      fall_back_to_sealed(prepare_error.empty() ? std::string(Tpm::kTpmCouldNotStartSentence) : prepare_error);
    }
  }

  // Paths.
  std::string identity_dir;
  if (given(options.IdentityPath)) {
    identity_dir = CommandLinePath(*options.IdentityPath);
  } else if (loaded && !IsBlank(loaded->IdentityPath)) {
    identity_dir = loaded->IdentityPath;
  } else if (auto output_dir = options.OutputDirectory()) {
    identity_dir = CommandLinePath(*output_dir);
  } else {
    identity_dir = std::string(AgentIdentityPathResolver::kDefaultIdentityPath);
  }
  std::string storage_dir;
  if (given(options.CertificateStoragePath)) {
    storage_dir = CommandLinePath(*options.CertificateStoragePath);
  } else if (loaded && !IsBlank(loaded->CertificateStoragePath)) {
    storage_dir = std::string(Trim(loaded->CertificateStoragePath));
  } else if (given(options.StoragePath)) {
    storage_dir = CommandLinePath(*options.StoragePath);
  } else {
    storage_dir = std::string(AgentIdentityPathResolver::kDefaultCertificateStoragePath);
  }
  working.IdentityPath = identity_dir;
  working.CertificateStoragePath = storage_dir;
  const fs::path cert_file = fs::path(identity_dir) / kCertificateFile;
  const fs::path trust_file = fs::path(identity_dir) / kTrustFile;
  fs::path key_file =
      fs::path(identity_dir) / (custody == AgentKeyCustodyKind::Tpm ? kKeyReferenceFile : kSealedKeyFile);
  const std::string server_base = server_url;

  // Already enrolled?
  if (!given(options.Token)) {
    std::optional<std::string> skip;
    ClientConfig probe;
    probe.KeyCustody = working.KeyCustody;
    probe.CertificateStoragePath = working.CertificateStoragePath;
    probe.TpmPkcs11Store = working.TpmPkcs11Store;
    probe.TpmTokenLabel = working.TpmTokenLabel;
    probe.TpmPkcs11Module = working.TpmPkcs11Module;
    // The sealed key opens only with the install secret agent.conf names.
    probe.IdentityInstallSecretPath = working.IdentityInstallSecretPath;
    probe.IdentityPath = cert_file.parent_path().string();
    if (AgentTpmIdentityProbe::IsClientIdentityUsable(probe, host_.key_host)) {
      skip = "Enrollment skipped: identity files already exist at " + cert_file.string() + " and " +
             key_file.string() + ".";
    } else if (loaded) {
      const std::string own_cert = AgentTpmIdentityProbe::CertificatePath(*loaded);
      const std::string own_key = AgentTpmIdentityProbe::KeyPath(*loaded);
      const std::string own_server = WithoutTrailingSlashes(Trim(loaded->ServerUrl));
      const bool same_server =
          server_base.empty() || own_server.empty() || EqualsIgnoreCase(server_base, own_server);
      if (own_cert != cert_file.string() && own_key != key_file.string() && same_server &&
          AgentTpmIdentityProbe::IsClientIdentityUsable(*loaded, host_.key_host)) {
        skip = "Enrollment skipped: identity files already exist at " + own_cert + " and " + own_key +
               " (from agent config).";
      }
    }
    if (skip) {
      if (loaded && !IsBlank(loaded->EnrollmentToken) && IsFile(config_path)) {
        ClientConfigEnrollmentPatcher::RemoveEnrollmentToken(config_path);
      }
      console.OutLine(*skip);
      return 0;
    }
  }

  if (server_base.empty() || IsBlank(token)) {
    console.ErrorLine(kMissingOptions);
    console.ErrorLine("");
    if (usage_) usage_(console);
    return 1;
  }

  // The one-time token never travels in the clear.
  if (!Configuration::AgentConfigBootstrap::IsHttpsServerUrl(server_base)) {
    console.ErrorLine(Configuration::AgentConfigBootstrap::kHttpsRequired);
    return 1;
  }

  KeyFileWriter::CreatePrivateDirectories(identity_dir);
  KeyFileWriter::CreatePrivateDirectories(storage_dir);

  // Key and certificate signing request.
  std::unique_ptr<Keys::IAgentPrivateKeyStore> store;
  std::optional<Shared::Keys::AgentKeyGenerationResult> generated;
  AgentIdentityCustodyProfileKind profile = AgentIdentityCustodyProfileKind::SoftwareSealed;
  if (custody == AgentKeyCustodyKind::Tpm) {
    std::string failure;
    try {
      if (!host_.tpm_readiness->TryPrepare(working, failure)) {
        if (failure.empty()) failure = Tpm::kTpmCouldNotStartSentence;
      } else {
        store = Keys::AgentPrivateKeyStoreFactory::CreateForCustody(working, nullptr, AgentKeyCustodyKind::Tpm,
                                                                   host_.key_host);
        generated = store->GenerateEnrollmentKey(kSubject, key_file.string());
        profile = AgentIdentityCustodyProfileKind::TpmBacked;
      }
    } catch (const std::exception& error) {
      failure = DescribeTpmKeyFailure(error);
      generated.reset();
      store.reset();
    }
    if (!generated) {
      if (custody_given) {
        console.ErrorLine(failure);
        return 1;
      }
      fall_back_to_sealed(failure);
      key_file = fs::path(identity_dir) / kSealedKeyFile;
    }
  }
  if (custody != AgentKeyCustodyKind::Tpm) {
    store = Keys::AgentPrivateKeyStoreFactory::CreateForCustody(working, nullptr, AgentKeyCustodyKind::SoftwareSealed,
                                                               host_.key_host);
    generated = store->GenerateEnrollmentKey(kSubject, key_file.string());
    profile = AgentIdentityCustodyProfileKind::SoftwareSealed;
  }
  StagedKeyGuard staged(store.get(), generated->Reference());

  const bool patch_config = given(options.IdentityPath) || given(options.CertificateStoragePath) ||
                            given(options.CertOut) || given(options.KeyOut) || given(options.CaOut) ||
                            custody_given || given(options.ConfigPath) || config_exists;

  // Send.
  const std::vector<std::uint8_t> csr_der = AgentEnrollmentFormats::ParseCsrDer(generated->CsrPem());
  const std::string key_fingerprint = Shared::Crypto::PlatformCaCrypto::ComputePublicKeyFingerprintSha256FromCsr(csr_der);
  const Http::AgentEnrollRequest enroll_request{
      .Token = token,
      .CsrPem = generated->CsrPem(),
      .CustodyProfile = profile,
      .PublicKeyFingerprintSha256 = key_fingerprint,
      .NodeFingerprint = AgentEnrollmentFormats::ComputeNodeFingerprint(
          [this] { return host_.key_host.Identity.ReadMachineId(); }),
  };
  Http::HttpRequest request;
  request.method = "POST";
  request.url = server_base + Shared::Api::VarnelApiRoutes::Route(Shared::Api::VarnelApiRoutes::kEnroll);
  request.body = Json::AgentJsonContext::Serialize(enroll_request);
  request.content_type = std::string(Json::AgentJsonContext::kContentType);

  Http::HttpResponse response;
  try {
    std::unique_ptr<Http::IHttpClient> client = client_factory_(server_base);
    response = client->Send(request, stop);
  } catch (const Error& error) {
    if (IsNoResponse(error)) {
      console.ErrorLine(kNoResponse);
      return 1;
    }
    if (error.Kind() == ErrorKind::kHttpRequest || error.Kind() == ErrorKind::kTls) {
      console.ErrorLine(AgentEnrollmentDiagnostics::DescribeConnectionFailure(server_base, error));
      return 1;
    }
    throw;
  }

  if (!response.IsSuccess()) {
    const std::optional<std::string> message = AgentEnrollmentFormats::TryReadApiErrorFromBody(response.body);
    console.ErrorLine(message.value_or("Enrollment failed (HTTP " + std::to_string(response.status) +
                                       "). Check the token and server URL, or contact your administrator."));
    return 1;
  }

  // The answer must carry a certificate for the new key before anything of
  // the working identity is replaced.
  const AgentEnrollResponse answer = AgentEnrollmentFormats::ParseEnrollResponse(response.body);
  const std::string certificate_pem(Trim(answer.ClientCertificatePem));
  const std::string trust_pem(Trim(answer.CaChainPem));
  const Shared::Crypto::X509Certificate certificate = Shared::Crypto::X509Certificate::FromPem(certificate_pem);
  const std::vector<std::uint8_t> spki = certificate.PublicKeySpkiDer();
  if (AgentEnrollmentFormats::Sha256Hex(spki) != key_fingerprint) {
    console.ErrorLine(
        "Enrollment failed: the server's certificate does not belong to the new identity key. The existing identity "
        "files were left unchanged.");
    return 1;
  }
  std::optional<std::string> client_id = answer.ClientId;
  if (!client_id) client_id = Shared::Crypto::PlatformCaCrypto::TryGetClientIdFromCertificate(certificate);

  if (custody == AgentKeyCustodyKind::Tpm && generated->Reference().ObjectLabel.empty() &&
      generated->Reference().Pkcs11Uri.empty()) {
    console.ErrorLine("Enrollment succeeded but the TPM identity key reference was missing.");
    return 1;
  }

  const std::string spki_fingerprint = Shared::Keys::SoftwareSealedKeyCrypto::ComputePublicKeyFingerprintSha256(spki);
  const AgentIdentityMeta meta = AgentIdentityMeta::ForCustody(profile, spki_fingerprint);
  const fs::path dir(identity_dir);

  // Switch: the new key first, then each file by temporary file and rename.
  staged.Promote();
  KeyFileWriter::WriteAtomically(cert_file, certificate_pem + "\n");
  KeyFileWriter::WriteAtomically(trust_file, trust_pem + "\n");
  if (client_id) {
    KeyFileWriter::WriteAtomically(dir / kAgentIdFile, *client_id + "\n");
  } else {
    // An agent id left from an earlier identity would name the wrong agent.
    std::error_code ignored;
    fs::remove(dir / kAgentIdFile, ignored);
  }
  if (custody == AgentKeyCustodyKind::Tpm) {
    Shared::Keys::AgentPrivateKeyReferenceFile::Write(
        Shared::Keys::AgentPrivateKeyReferencePath::Normalize(key_file.string()), generated->Reference());
  }
  KeyFileWriter::WriteAtomically(dir / kPublicKeyFile, AgentEnrollmentFormats::ToPem(spki, "PUBLIC KEY") + "\n");
  KeyFileWriter::WriteAtomically(dir / kMetaFile, AgentIdentityMeta::Serialize(meta));
  store.reset();

  if (custody == AgentKeyCustodyKind::Tpm) {
    try {
      (void)Keys::AgentClientCertificateLoader::LoadClientLeafCertificate(
          working, cert_file.string(), key_file.string(), Keys::AgentIdentityCertificateLoadPurpose::StartupValidation,
          host_.key_host);
    } catch (const InvalidStateError& error) {
      console.ErrorLine(error.Message());
      return 1;
    }
  }

  console.OutLine("Wrote identity files under " + identity_dir + " (agent.crt, varnel-ca.crt, " +
                  key_file.filename().string() + ", agent-id, identity.meta.json, identity.pub).");

  if (patch_config) {
    try {
      ClientConfigEnrollmentPatcher::Apply(
          config_path, ClientConfigEnrollmentPatcher::EnrollmentPatch{
                           .ServerUrl = server_base,
                           .IdentityPath = identity_dir,
                           .CertificateStoragePath = storage_dir,
                           .KeyCustody = custody == AgentKeyCustodyKind::Tpm ? "tpm" : "software_sealed",
                       });
      console.OutLine("Updated " + config_path +
                      " (ServerUrl, IdentityPath, CertificateStoragePath, KeyCustody; EnrollmentToken removed).");
    } catch (const Error& error) {
      if (error.Kind() != ErrorKind::kIo && error.Kind() != ErrorKind::kInvalidState) throw;
      console.ErrorLine("Enrollment succeeded but agent.conf could not be updated at " + config_path +
                        ". Check permissions and try again.");
      return 1;
    } catch (const std::system_error&) {
      console.ErrorLine("Enrollment succeeded but agent.conf could not be updated at " + config_path +
                        ". Check permissions and try again.");
      return 1;
    }
  }

  console.OutLine("Enrollment completed successfully.");
  return 0;
}

}  // namespace Varnel::Agent::Identity
