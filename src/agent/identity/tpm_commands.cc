/*
 * Implements the `tpm status` and `migrate-to-tpm` commands, both reading their options through
 * ParseOptions. Status loads agent.conf, resolves its relative paths against the file and prints
 * the configured paths; only for TPM custody does it go on to the store readiness check, the key
 * reference file and the token's capacity, through the host's readiness object and key host.
 * Migration does no TPM work itself: it checks its two required options and hands the enrollment
 * runner an argument list with custody tpm.
 */
#include "agent/identity/tpm_commands.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "agent/keys/tpm_capacity_probe.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/configuration/configured_path_resolver.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_kind.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "shared/base/ascii_text.h"
#include "shared/keys/tpm_pkcs11_module_locator.h"

namespace Varnel::Agent::Tpm {
namespace {

namespace fs = std::filesystem;
using Shared::Diagnostics::ErrorKind;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::AgentKeyCustodyResolver;

// The options of the two commands, read in one pass as the command line
// reads: a known option takes the argument after it as its value, whatever
// that holds (so a value is never read as an option itself); a later
// occurrence replaces an earlier one; an option at the end without a value,
// and every other argument, is ignored. --server and --token are known only
// to the migration.
struct CommandOptions {
  std::optional<std::string> ConfigPath;
  std::optional<std::string> Server;
  std::optional<std::string> Token;
};

// The loop stops one short of the end, so an option in the last position never consumes anything.
// Example: {"--server", "--token", "x"} gives Server the value "--token" at i=0 and jumps to i=2,
// where 3 < 3 fails and the loop ends, so Token stays unset.
CommandOptions ParseOptions(std::span<const std::string> args, bool migration) {
  CommandOptions options;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    std::optional<std::string>* slot = nullptr;
    if (args[i] == "--config-path" || args[i] == "--ConfigPath") {
      slot = &options.ConfigPath;
    } else if (migration && args[i] == "--server") {
      slot = &options.Server;
    } else if (migration && args[i] == "--token") {
      slot = &options.Token;
    }
    // The pre-increment moves i onto the consumed value and the loop's own ++i steps past it, so a
    // value is never itself matched as an option.
    if (slot != nullptr) *slot = args[++i];
  }
  return options;
}

// Lower-case words without separators, as the status output prints them; the return after the
// switch covers a value outside the three enumerators, which also prints as tpm.
std::string CustodyWord(AgentKeyCustodyKind custody) {
  switch (custody) {
    case AgentKeyCustodyKind::SoftwareSealed:
      return "softwaresealed";
    case AgentKeyCustodyKind::TpmWrappedDisk:
      return "tpmwrappeddisk";
    case AgentKeyCustodyKind::Tpm:
      return "tpm";
  }
  return "tpm";
}

std::string Amount(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : std::string("n/a");
}

}  // namespace

void TpmStatusCommand::ResolveConfiguredPaths(Shared::Configuration::ClientConfig& config,
                                              std::string_view config_path) {
  // Blank settings stay blank; any other value goes through ConfiguredPathResolver with the
  // configuration file path, which turns IdentityPath id in conf/agent.conf into conf/id.
  for (std::string* value : {&config.IdentityPath, &config.CertificateStoragePath, &config.TpmPkcs11Store}) {
    if (!Shared::Base::IsBlank(*value)) *value = Shared::Configuration::ConfiguredPathResolver::Resolve(*value, config_path);
  }
}

int TpmStatusCommand::Run(std::span<const std::string> args, const Configuration::AgentConfigurationHost& host) {
  const auto& console = host.console;
  const auto given = ParseOptions(args, false).ConfigPath;
  const auto resolver = host.PathResolver();
  // A --config-path that is given but blank falls back to the default path, the same as no option
  // at all.
  const std::string config_path =
      given && !Shared::Base::IsBlank(*given) ? resolver.Resolve(*given) : resolver.ResolveDefaultPath();
  Shared::Configuration::ClientConfig config;
  try {
    config = host.LoadConfig(config_path);
    ResolveConfiguredPaths(config, config_path);
  } catch (const Shared::Diagnostics::Error& error) {
    if (error.Kind() != ErrorKind::kFormat && error.Kind() != ErrorKind::kInvalidState &&
        error.Kind() != ErrorKind::kIo) {
      throw;
    }
    console.ErrorLine("Could not read agent config: " + error.Message());
    return 1;
  }
  const AgentKeyCustodyKind custody = AgentKeyCustodyResolver::ResolveGlobal(config);
  const fs::path identity(Shared::Configuration::AgentIdentityPathResolver::ResolveIdentityPath(config));
  const std::string module_path = Shared::Keys::TpmPkcs11ModuleLocator::ResolveModulePath(config);
  // These eight lines are printed for every custody before any TPM access, so a non-TPM
  // configuration exits 0 right after them.
  console.OutLine("IdentityPath: " + identity.string());
  console.OutLine("AgentCertPath: " + (identity / "agent.crt").string());
  console.OutLine("AgentKeyRefPath: " + (identity / "client.keyref").string());
  console.OutLine("AgentKeyEncPath: " + (identity / "agent.key.enc").string());
  console.OutLine("KeyCustody: " + CustodyWord(custody));
  console.OutLine("TpmPkcs11Module: " + module_path);
  console.OutLine("TpmPkcs11Store: " + TpmPkcs11Availability::ResolveStorePath(config));
  console.OutLine("TpmTokenLabel: " + AgentKeyCustodyResolver::ResolveTpmTokenLabel(config));
  if (custody != AgentKeyCustodyKind::Tpm) return 0;

  std::string error;
  // The availability class gets the read-only TryCheckReady, so status never creates or repairs
  // the store; any other readiness implementation is asked through TryPrepare. A store that is not
  // ready prints the reason on standard output and exits 1.
  const auto* availability = dynamic_cast<const TpmPkcs11Availability*>(host.tpm_readiness.get());
  if (availability == nullptr ? !host.tpm_readiness->TryPrepare(config, error)
                              : !availability->TryCheckReady(config, error)) {
    console.OutLine("TPM store: not ready (" + error + ")");
    return 1;
  }
  console.OutLine("TPM store: ready");
  if (Keys::AgentPrivateKeyStoreFactory::ShouldUseMockModule(config, host.key_host)) {
    console.OutLine("PKCS#11 backend: mock (VARNEL_PKCS11_MOCK=1)");
  }
  std::error_code missing;
  console.OutLine(std::string("PKCS#11 module: ") + (fs::exists(module_path, missing) ? "present" : "missing"));
  Shared::Keys::AgentPrivateKeyReference reference;
  std::string read_error;
  const std::string keyref = (identity / "client.keyref").string();
  // The key lines appear only when client.keyref exists and parses; a failed read prints nothing
  // and read_error is dropped.
  if (fs::exists(keyref, missing) && Shared::Keys::AgentPrivateKeyReferenceFile::TryRead(keyref, reference, read_error)) {
    console.OutLine("Identity key: " + reference.ObjectLabel);
    console.OutLine("Identity URI: " + reference.BuildPkcs11Uri());
  }
  // Any exception from the probe is reduced to one unavailable line, and the command still exits 0
  // because readiness has already passed.
  try {
    const TpmCapacitySnapshot snapshot = TpmCapacityProbe::Capture(config, host.key_host);
    console.OutLine("Capacity:");
    console.OutLine("  Private key objects: " + std::to_string(snapshot.PrivateKeyObjectCount));
    console.OutLine("  Free private memory (bytes): " + Amount(snapshot.FreePrivateMemoryBytes));
    console.OutLine("  Total private memory (bytes): " + Amount(snapshot.TotalPrivateMemoryBytes));
    console.OutLine("  Used private memory (bytes): " + Amount(snapshot.UsedPrivateMemoryBytes()));
    console.OutLine("  Measurement source: " + snapshot.MeasurementSource);
    const int warn = TpmCapacityProbe::ResolveWarnFreePercent(config);
    if (snapshot.HasNoFreePrivateMemory() || snapshot.IsBelowFreePercentThreshold(warn)) {
      console.OutLine("  Warning: TPM free space is below " + std::to_string(warn) + "%.");
    }
  } catch (const std::exception&) {
    console.OutLine("Capacity: unavailable (TPM PKCS#11 could not be queried).");
  }
  return 0;
}

int MigrateToTpmCommand::RunAsync(std::span<const std::string> args, const Identity::AgentEnrollmentRunner& runner,
                                  const Configuration::AgentConfigurationHost& host, std::stop_token stop) {
  const CommandOptions options = ParseOptions(args, true);
  const auto& server = options.Server;
  const auto& token = options.Token;
  // Both options must be present and non-blank; otherwise nothing is enrolled and the runner is
  // never called.
  if (!server || Shared::Base::IsBlank(*server) || !token || Shared::Base::IsBlank(*token)) {
    host.console.ErrorLine("migrate-to-tpm requires --server and --token for re-enrollment.");
    return 1;
  }
  // Unlike status, a given --config-path is passed on to enrollment exactly as written, without
  // resolution; only its absence falls back to the default path.
  const std::string config_path = options.ConfigPath ? *options.ConfigPath : host.PathResolver().ResolveDefaultPath();
  host.console.OutLine("Generating a new TPM identity key and re-enrolling...");
  const std::vector<std::string> enroll = {"--server", *server, "--token", *token, "--key-custody", "tpm",
                                           "--config-path", config_path};
  return runner.RunAsync(enroll, stop);
}

}  // namespace Varnel::Agent::Tpm
