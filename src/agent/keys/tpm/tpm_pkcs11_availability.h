// Prepares the tpm2-pkcs11 token store the agent keeps its TPM keys in, and
// turns every PKCS#11 and TPM failure into one operator sentence.
//
// It finds the store directory, points the module and the tpm2_ptool tool at
// it (TPM2_PKCS11_STORE), checks that the TPM device opens, creates the store
// and the token with tpm2_ptool when they are missing, adds keys with the
// tool, and runs the optional runtime check through the module. Every
// TryPrepare probes again; nothing is cached.
//
// A store is never moved aside because a check could not run: only a
// directory without the database, or one whose primary-object listing ran
// and showed none, is emptied, and then by renaming its store files with a
// time stamp, never by deleting, and only when it holds nothing else.
//
// The host seams (device probe, mock switch, environment for PATH, the
// tool's path, clock) let tests drive it. Immutable after construction; the
// tool runs and the device probe take no lock, the runtime check holds
// TpmPkcs11AccessGate. Any thread.
#ifndef VARNEL_AGENT_KEYS_TPM_TPM_PKCS11_AVAILABILITY_H_
#define VARNEL_AGENT_KEYS_TPM_TPM_PKCS11_AVAILABILITY_H_

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/keys/tpm/tpm_device_probe.h"
#include "agent/keys/tpm/tpm_pkcs11_readiness.h"
#include "shared/configuration/client_config.h"

namespace Varnel::Agent::Tpm {

inline constexpr char kTpmStoreNotReadySentence[] =
    "TPM PKCS#11 token store is not ready. Install libtpm2-pkcs11-tools, then run tpm2_ptool init as a user with TPM "
    "access (see varnel-agent tpm status).";
inline constexpr char kTpmToolsMissingSentence[] =
    "TPM PKCS#11 tools are not installed. Install libtpm2-pkcs11-tools, then run tpm2_ptool init.";
inline constexpr char kTpmLoginFailedSentence[] =
    "TPM PKCS#11 login failed. Re-run tpm status and verify the token store.";

// What TpmPkcs11Availability reads from the host.
struct TpmPkcs11Host {
  std::shared_ptr<const ITpmDeviceProbe> Device;
  // Whether the in-memory token is selected (VARNEL_PKCS11_MOCK=1).
  std::function<bool(const Shared::Configuration::ClientConfig&)> UseMockModule;
  // The environment; PATH is read from it to find tpm2_ptool.
  Shared::Configuration::EnvironmentLookup Environment;
  // The tool's path; empty: looked up on PATH.
  std::string PtoolPath;
  // The os-release file the module-not-found hint is read from.
  std::string OsReleasePath = "/etc/os-release";
  // The time stamp of store files moved aside.
  std::function<std::chrono::system_clock::time_point()> Clock;
  // The user PIN of the runtime check's login (empty for tpm2-pkcs11).
  std::string UserPin;
  // The tool's time-outs.
  std::chrono::milliseconds ShortRunTimeout{5000};
  std::chrono::milliseconds AddTokenTimeout{30000};
  std::chrono::milliseconds AddKeyTimeout{120000};
};

class TpmPkcs11Availability final : public ITpmPkcs11Readiness {
 public:
  static constexpr std::string_view kStoreDatabase = "tpm2_pkcs11.sqlite3";
  static constexpr std::string_view kStoreVariable = "TPM2_PKCS11_STORE";

  explicit TpmPkcs11Availability(TpmPkcs11Host host);

  // The real host: /dev/tpmrm0 then /dev/tpm0, the process environment,
  // /etc/os-release, the system clock.
  static TpmPkcs11Host SystemHost(std::function<bool(const Shared::Configuration::ClientConfig&)> use_mock_module);

  // True when the store is ready for the agent-wide custody (or the custody
  // needs none, or the in-memory token is selected); else false with one
  // operator sentence in `operator_error`.
  bool TryPrepare(const Shared::Configuration::ClientConfig& config, std::string& operator_error) const override;
  std::optional<std::string> DescribeMissingModule(const Shared::Configuration::ClientConfig& config) const override;

  // TryPrepare without creating, repairing or moving anything: whether the
  // store directory, its database, the primary object and the token exist
  // (tool runs that only list), with the same sentences. For `tpm status`.
  bool TryCheckReady(const Shared::Configuration::ClientConfig& config, std::string& operator_error) const;

  // TpmPkcs11Store, else beside the identity or certificate directory, else
  // /var/lib/varnel-agent/tpm/pkcs11-store; always a full path.
  static std::string ResolveStorePath(const Shared::Configuration::ClientConfig& config);

  // Sets TPM2_PKCS11_STORE to the full path of `store_path` for this process
  // (and thereby for the module). The variable is written only when its
  // value changes: start-up sets it before any worker thread runs, and later
  // calls for the same configuration leave the environment untouched.
  // True when the variable was written.
  static bool ApplyStoreEnvironment(std::string_view store_path);

  TpmDeviceAccessKind ProbeTpmDeviceAccess() const;
  std::string DescribeTpmDeviceAccessFailure() const;

  // Runs "tpm2_ptool addkey"; false with a detail for MapStoreInitFailure.
  bool TryAddKeyWithPtool(std::string_view store_path, std::string_view token_label, std::string_view key_label,
                          int key_bits, std::string& detail) const;

  // Runs "tpm2_ptool import" of the RSA private key in the PEM file
  // `private_key_path`; false with a detail for MapStoreInitFailure.
  bool TryImportKeyWithPtool(std::string_view store_path, std::string_view token_label, std::string_view key_label,
                             std::string_view private_key_path, std::string& detail) const;

  // Opens, logs in and closes a session through a module instance of its own
  // (under the gate); false with an operator sentence in `detail`.
  bool TryVerifyPkcs11Runtime(const Shared::Configuration::ClientConfig& config, std::string_view store_path,
                              std::string& detail) const;

  static std::string MapStoreInitFailure(std::optional<std::string_view> detail);
  static std::string DescribePkcs11Failure(const std::exception& failure);
  static std::string ClassifyProcessFailure(std::string_view standard_output, std::string_view standard_error);

  const TpmPkcs11Host& Host() const { return host_; }

 private:
  enum class Check { kYes, kNo, kUnknown };
  struct ToolOutcome;

  ToolOutcome RunTool(std::string_view store_path, const std::vector<std::string>& arguments,
                      std::chrono::milliseconds timeout) const;
  std::optional<std::string> FindTool() const;
  Check StoreHasPrimaryObject(std::string_view store_path, std::string* failure_detail = nullptr) const;
  Check StoreHasToken(std::string_view store_path, std::string_view token_label,
                      std::string* failure_detail = nullptr) const;
  bool IsStoreBaseReady(std::string_view store_path) const;
  // The database, the primary object and the token, by the tool's listings.
  bool IsStoreInitialized(std::string_view store_path, std::string_view token_label) const;
  // Moves the store files aside when the store may be discarded; false (with
  // a detail) when it must be kept.
  bool TryResetStoreDirectory(std::string_view store_path, std::string& detail) const;
  bool TryPrepareStoreArtifacts(std::string_view store_path, std::string_view token_label,
                                std::string& operator_error) const;
  bool TryInitializeStoreWithPtool(std::string_view store_path, std::string& detail) const;
  // `known`: what a listing just answered (kUnknown: list again).
  bool TryEnsureTokenWithPtool(std::string_view store_path, std::string_view token_label, Check known,
                               std::string& detail) const;

  TpmPkcs11Host host_;
};

}  // namespace Varnel::Agent::Tpm

#endif  // VARNEL_AGENT_KEYS_TPM_TPM_PKCS11_AVAILABILITY_H_
