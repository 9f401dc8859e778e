/*
 * Builds the plan of one enrollment run. It loads agent.conf when it exists, takes each value from
 * the command line first and the loaded file second, then fixes the key custody, falling back to
 * the sealed custody when a TPM from the configuration is unusable. Paths and file names are
 * resolved only after the custody is final, because the key file name depends on it. Later the
 * runner asks TryDescribeEnrollmentSkip whether a usable identity already exists. If a TPM step
 * fails during generation it calls TryFallBackToSoftwareSealedIdentity again, which changes this
 * plan in place.
 */
#include "agent/identity/agent_enrollment_plan.h"

#include <system_error>

#include "agent/configuration/agent_config_bootstrap.h"
#include "shared/base/ascii_text.h"
#include "agent/identity/agent_tpm_identity_probe.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"

namespace Varnel::Agent::Identity {
namespace {

namespace fs = std::filesystem;
using Shared::Base::EqualsIgnoreCase;
using Shared::Base::IsBlank;
using Shared::Base::Trim;
using Shared::Base::TrimEnd;
using Shared::Configuration::AgentIdentityPathResolver;
using Shared::Configuration::ClientConfig;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::AgentKeyCustodyResolver;

// The configuration text for the sealed custody, written into Working.KeyCustody.
constexpr std::string_view kSealedCustody = "software_sealed";
// Appended to the TPM failure reason in the warning line of a fall-back.
constexpr std::string_view kUseSealedInstead = " Using software_sealed identity key custody instead.";

std::string WithoutTrailingSlashes(std::string_view url) { return std::string(TrimEnd(url, "/")); }

bool IsFile(const fs::path& path) {
  std::error_code error;
  // The error_code overload makes a failed status check count as "not a file" instead of throwing.
  return fs::is_regular_file(path, error);
}

// A path from the command line, trimmed and made absolute against the working
// directory, so that what is written into agent.conf means the same place
// when it is read back relative to agent.conf.
std::string CommandLinePath(std::string_view raw) {
  // For example, "  ./ids/../id\n" run from /srv becomes "/srv/id".
  return fs::absolute(fs::path(NormalizeOutputPath(raw))).lexically_normal().string();
}

}  // namespace

void WriteEnrollmentWarning(const Configuration::CommandConsole& console, std::string_view text) {
  // Written to standard output, not standard error, because the run goes on.
  console.OutLine("WARNING: " + std::string(text));
}

AgentEnrollmentPlan AgentEnrollmentPlan::Resolve(const AgentEnrollmentOptions& options,
                                                 const Configuration::AgentConfigurationHost& host) {
  const auto given = [](const std::optional<std::string>& option) { return AgentEnrollmentOptions::IsGiven(option); };
  AgentEnrollmentPlan plan;

  // Configuration file and its fall-backs.
  plan.ConfigPath = given(options.ConfigPath) ? std::string(Trim(*options.ConfigPath)) : host.system_config_path;
  plan.ConfigExists = IsFile(plan.ConfigPath);
  if (plan.ConfigExists) {
    try {
      // Leaves Loaded empty on a FormatError. ConfigExists stays true, so PatchConfig still
      // rewrites the file.
      plan.Loaded = host.LoadConfig(plan.ConfigPath);
    } catch (const Shared::Diagnostics::FormatError&) {
      // A malformed file is read as if it were absent (and still patched).
    }
    if (plan.Loaded) {
      const std::string full_config_path = fs::absolute(plan.ConfigPath).lexically_normal().string();
      // Relative paths in the file are resolved against agent.conf's own absolute location, not
      // the working directory.
      Configuration::AgentConfigBootstrap::ResolveConfiguredPaths(*plan.Loaded, full_config_path, *host.directories);
    }
  }
  const std::optional<ClientConfig>& loaded = plan.Loaded;

  if (given(options.Server)) plan.ServerBase = WithoutTrailingSlashes(Trim(*options.Server));
  // The file's ServerUrl applies only when --server was blank or absent.
  if (plan.ServerBase.empty() && loaded) plan.ServerBase = WithoutTrailingSlashes(Trim(loaded->ServerUrl));
  plan.TokenGiven = given(options.Token);
  // A given token is used as typed, while a token from the file is trimmed.
  if (plan.TokenGiven) plan.Token = *options.Token;
  if (plan.Token.empty() && loaded) plan.Token = std::string(Trim(loaded->EnrollmentToken));
  // Working starts as a copy of the loaded model, or a default one, and collects the run's custody
  // and paths.
  plan.Working = loaded.value_or(ClientConfig());

  // Custody.
  plan.CustodyGiven = given(options.KeyCustody);
  if (plan.CustodyGiven) {
    const AgentKeyCustodyKind requested = *AgentKeyCustodyResolver::ParseKeyCustody(*options.KeyCustody);
    // Tpm maps to "tpm" and TpmWrappedDisk to its own configuration value. Any other parsed kind
    // becomes software_sealed.
    plan.Working.KeyCustody = requested == AgentKeyCustodyKind::Tpm ? "tpm"
                              : requested == AgentKeyCustodyKind::TpmWrappedDisk
                                  ? AgentKeyCustodyResolver::ToConfigValue(requested)
                                  : std::string(kSealedCustody);
  }
  plan.Custody = AgentKeyCustodyResolver::ResolveGlobal(plan.Working);
  // Runs only when the custody came from the file or the default and resolves to Tpm. The device
  // probe comes first and the readiness preparation second. An empty preparation error is replaced
  // with the standard sentence.
  if (plan.Custody == AgentKeyCustodyKind::Tpm && !plan.CustodyGiven) {
    std::string prepare_error;
    // The custody was not given here, so the fall-back always happens.
    if (host.tpm_device->ProbeTpmDeviceAccess() != Tpm::TpmDeviceAccessKind::Available) {
      plan.TryFallBackToSoftwareSealedIdentity(host.console, "TPM device is not available on this host.");
    } else if (!host.tpm_readiness->TryPrepare(plan.Working, prepare_error)) {
      plan.TryFallBackToSoftwareSealedIdentity(
          host.console, prepare_error.empty() ? std::string(Tpm::kTpmCouldNotStartSentence) : prepare_error);
    }
  }

  // Paths.
  if (given(options.IdentityPath)) {
    // Order of precedence: --identity-path, then the loaded IdentityPath as it stands, then the
    // directory of the first output option, then the default.
    plan.IdentityDir = CommandLinePath(*options.IdentityPath);
  } else if (loaded && !IsBlank(loaded->IdentityPath)) {
    plan.IdentityDir = loaded->IdentityPath;
  } else if (auto output_dir = options.OutputDirectory()) {
    plan.IdentityDir = CommandLinePath(*output_dir);
  } else {
    plan.IdentityDir = std::string(AgentIdentityPathResolver::kDefaultIdentityPath);
  }
  if (given(options.CertificateStoragePath)) {
    // Order of precedence: --certificate-storage-path, then the file's value, then --storage-path,
    // then the default. A --storage-path is therefore ignored whenever the file names a storage
    // path.
    plan.StorageDir = CommandLinePath(*options.CertificateStoragePath);
  } else if (loaded && !IsBlank(loaded->CertificateStoragePath)) {
    plan.StorageDir = std::string(Trim(loaded->CertificateStoragePath));
  } else if (given(options.StoragePath)) {
    plan.StorageDir = CommandLinePath(*options.StoragePath);
  } else {
    plan.StorageDir = std::string(AgentIdentityPathResolver::kDefaultCertificateStoragePath);
  }
  // Working carries the resolved directories, so the probe, the key store and the agent.conf patch
  // all see the same paths.
  plan.Working.IdentityPath = plan.IdentityDir;
  plan.Working.CertificateStoragePath = plan.StorageDir;
  plan.CertificateFile = fs::path(plan.IdentityDir) / "agent.crt";
  plan.TrustFile = fs::path(plan.IdentityDir) / "varnel-ca.crt";
  // Evaluated after any fall-back above, so a downgraded run gets "agent.key.enc".
  plan.KeyFile = fs::path(plan.IdentityDir) / (plan.Custody == AgentKeyCustodyKind::Tpm              ? "client.keyref"
                                                : plan.Custody == AgentKeyCustodyKind::TpmWrappedDisk ? "agent.tpmwrap.enc"
                                                                                                      : "agent.key.enc");

  // --server and --token alone do not set this. Without an agent.conf and without any of these
  // options, no file is written.
  plan.PatchConfig = given(options.IdentityPath) || given(options.CertificateStoragePath) || given(options.CertOut) ||
                     given(options.KeyOut) || given(options.CaOut) || plan.CustodyGiven ||
                     given(options.ConfigPath) || plan.ConfigExists;
  return plan;
}

bool AgentEnrollmentPlan::TryFallBackToSoftwareSealedIdentity(const Configuration::CommandConsole& console,
                                                              std::string_view reason) {
  // A custody chosen on the command line is never changed. The plan stays as it was, and the
  // caller ends the run.
  if (CustodyGiven) {
    console.ErrorLine(reason);
    return false;
  }
  WriteEnrollmentWarning(console, std::string(reason) + std::string(kUseSealedInstead));
  Custody = AgentKeyCustodyKind::SoftwareSealed;
  Working.KeyCustody = kSealedCustody;
  // During Resolve the fall-back runs before IdentityDir is set, so KeyFile is derived later from
  // the new Custody. Only a fall-back after Resolve has to rename it here.
  if (!IdentityDir.empty()) KeyFile = fs::path(IdentityDir) / "agent.key.enc";
  return true;
}

// Only custody, storage, TPM and install-secret settings are copied. The identity path is the
// directory of CertificateFile, which is IdentityDir.
ClientConfig AgentEnrollmentPlan::BuildProbeConfig() const {
  ClientConfig probe;
  probe.KeyCustody = Working.KeyCustody;
  probe.CertificateStoragePath = Working.CertificateStoragePath;
  probe.TpmPkcs11Store = Working.TpmPkcs11Store;
  probe.TpmTokenLabel = Working.TpmTokenLabel;
  probe.TpmPkcs11Module = Working.TpmPkcs11Module;
  // The sealed key opens only with the install secret agent.conf names.
  probe.IdentityInstallSecretPath = Working.IdentityInstallSecretPath;
  probe.IdentityPath = CertificateFile.parent_path().string();
  return probe;
}

std::optional<std::string> AgentEnrollmentPlan::TryDescribeEnrollmentSkip(
    const Keys::AgentKeyStoreHost& key_host) const {
  constexpr std::string_view kSkipped = "Enrollment skipped: identity files already exist at ";
  // The chosen identity directory is checked first.
  if (AgentTpmIdentityProbe::IsClientIdentityUsable(BuildProbeConfig(), key_host)) {
    return std::string(kSkipped) + CertificateFile.string() + " and " + KeyFile.string() + ".";
  }
  // Without a loaded agent.conf there is no second place to look.
  if (!Loaded) return std::nullopt;
  const std::string own_cert = AgentTpmIdentityProbe::CertificatePath(*Loaded);
  const std::string own_key = AgentTpmIdentityProbe::KeyPath(*Loaded);
  const std::string own_server = WithoutTrailingSlashes(Trim(Loaded->ServerUrl));
  const bool same_server = ServerBase.empty() || own_server.empty() || EqualsIgnoreCase(ServerBase, own_server);
  // The file's identity is checked only when both of its paths differ from the ones already
  // probed, so the same files are never reported twice.
  if (own_cert != CertificateFile.string() && own_key != KeyFile.string() && same_server &&
      AgentTpmIdentityProbe::IsClientIdentityUsable(*Loaded, key_host)) {
    return std::string(kSkipped) + own_cert + " and " + own_key + " (from agent config).";
  }
  return std::nullopt;
}

}  // namespace Varnel::Agent::Identity
