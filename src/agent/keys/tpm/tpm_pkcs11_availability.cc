/*
 * Prepares and checks the tpm2-pkcs11 store that "tpm" key custody depends on. It resolves the
 * store directory from configuration, puts it into the process environment, and runs tpm2_ptool as
 * a child process to list primaries and tokens, initialise the store, add a token, and add or
 * import keys. TryPrepare creates the directory, requires an openable TPM device, then calls
 * TryPrepareStoreArtifacts; when the listings still do not show the store ready, a PKCS#11 login
 * under the access gate decides, with at most one reset-and-retry pass. TryCheckReady runs the
 * same checks but creates nothing. Tool output and PKCS#11 errors are first reduced to short
 * detail strings, which MapStoreInitFailure and DescribePkcs11Failure then turn into operator
 * sentences.
 */
#include "agent/keys/tpm/tpm_pkcs11_availability.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "agent/keys/tpm/pkcs11_exception.h"
#include "agent/keys/tpm/pkcs11_native_library.h"
#include "agent/keys/tpm/tpm_pkcs11_access_gate.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/base/hex_text.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/base/ascii_text.h"
#include "shared/keys/secret_buffer.h"
#include "shared/keys/tpm_pkcs11_module_locator.h"
#include "shared/process/child_process.h"

namespace Varnel::Agent::Tpm {

namespace fs = std::filesystem;
using Shared::Configuration::ClientConfig;
using Shared::Diagnostics::ArgumentError;
using Shared::Diagnostics::Error;
using Shared::Diagnostics::InvalidStateError;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::AgentKeyCustodyResolver;

namespace {

// Used when neither TpmPkcs11Store nor the identity path nor the certificate storage path yields a
// usable parent directory.
constexpr char kDefaultStorePath[] = "/var/lib/varnel-agent/tpm/pkcs11-store";
constexpr char kToolName[] = "tpm2_ptool";
constexpr char kToolNotFound[] = "tpm2_ptool not found (install libtpm2-pkcs11-tools)";
constexpr char kCouldNotCreateStorePrefix[] = "Could not create TPM PKCS#11 store directory at ";
constexpr char kCouldNotCreateStoreSuffix[] = ". Check permissions or set TpmPkcs11Store in agent.conf.";
// Goes between a store file's name and its time stamp when the file is moved aside. Later resets
// skip names that start with the database name and contain this marker.
constexpr char kMovedAsideMarker[] = ".moved-";

// Makes the path absolute against the working directory, falling back to the path as given if that
// fails. It then removes "." and ".." lexically and drops trailing slashes, keeping a lone root.
// For example, "store/../tpm/" under /var becomes "/var/tpm".
std::string FullPath(std::string_view path) {
  std::error_code error;
  fs::path full = fs::absolute(fs::path(std::string(path)), error);
  if (error) full = fs::path(std::string(path));
  full = full.lexically_normal();
  std::string text = full.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The parent of a directory's full path plus "/tpm/pkcs11-store", or nothing.
std::optional<std::string> StoreBeside(const std::string& directory) {
  if (Shared::Base::IsBlank(directory)) return std::nullopt;
  const fs::path full(FullPath(Shared::Base::Trim(directory)));
  // The root is its own parent, so "/" yields nothing rather than "/tpm/pkcs11-store". For
  // example, "/etc/x/identity" yields "/etc/x/tpm/pkcs11-store".
  if (!full.has_parent_path() || full.parent_path() == full) return std::nullopt;
  return (full.parent_path() / "tpm" / "pkcs11-store").string();
}

// Creates the directory and its missing parents, each new one 0700.
bool CreateStoreDirectory(const std::string& path) {
  std::error_code error;
  // An existing directory is accepted as it is, and its mode is not checked.
  if (fs::is_directory(path, error)) return true;
  const fs::path target(path);
  fs::path current;
  // Builds the path one component at a time from the root, so each missing ancestor gets mode
  // 0700, less the umask. EEXIST is tolerated, even for a non-directory of that name, because the
  // final is_directory check rejects that case.
  for (const auto& part : target) {
    current /= part;
    if (fs::is_directory(current, error)) continue;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return fs::is_directory(path, error);
}

// Matches the database name itself, or that name followed by exactly "-journal", "-wal" or "-shm".
// Any other name in the directory makes a reset refuse.
bool IsStoreFile(std::string_view name) {
  const std::string_view database = TpmPkcs11Availability::kStoreDatabase;
  if (name == database) return true;
  return name.starts_with(database) && (name.substr(database.size()) == "-journal" ||
                                        name.substr(database.size()) == "-wal" ||
                                        name.substr(database.size()) == "-shm");
}

// Matches earlier moved-aside copies, which a reset neither moves again nor treats as foreign.
bool IsMovedAsideStoreFile(std::string_view name) {
  return name.starts_with(TpmPkcs11Availability::kStoreDatabase) &&
         name.find(kMovedAsideMarker) != std::string_view::npos;
}

// Formats the time in UTC as year, month and day, then "T", then hour, minute and second, then
// "Z". The result is 16 characters, well inside the 32-byte buffer, and has one-second resolution.
std::string TimeStamp(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// A fresh security-officer PIN for one token: the agent never needs it again.
Shared::Keys::SecretString NewSecurityOfficerPin() {
  // 16 random bytes become 32 lowercase hex characters. A failure of the random generator throws
  // the could-not-start error, so no PIN is produced.
  Shared::Keys::SecretBytes random(16);
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    throw InvalidStateError(kTpmCouldNotStartSentence);
  }
  return Shared::Keys::SecretString::Adopt(Shared::Base::ToLowerHex(random.span()));
}

// A denied permission and a TCTI load failure are both treated as lack of access to the TPM,
// compared without regard to case.
bool ContainsPermissionFailure(std::string_view text) {
  return Shared::Base::ContainsIgnoreCase(text, "Permission denied") || Shared::Base::ContainsIgnoreCase(text, "Could not load tcti");
}

}  // namespace

// DescribeRunFailure receives Kind cast to int, so the order kNotFound, kNotStarted, kFailed,
// kExited must stay 0 to 3. A default outcome is kFailed with exit code -1.
struct TpmPkcs11Availability::ToolOutcome {
  enum class Kind { kNotFound, kNotStarted, kFailed, kExited };
  Kind kind = Kind::kFailed;
  int exit_code = -1;
  std::string standard_output;
  std::string standard_error;

  // Success needs both a normal exit and exit code 0. A non-zero exit still carries its output for
  // classification.
  bool Succeeded() const { return kind == Kind::kExited && exit_code == 0; }
};

// Fills in a missing environment reader and clock so later code can call them without checks.
// Device, UseMockModule and the paths may stay empty and are checked where used.
TpmPkcs11Availability::TpmPkcs11Availability(TpmPkcs11Host host) : host_(std::move(host)) {
  if (!host_.Environment) host_.Environment = Shared::Configuration::ProcessEnvironment();
  if (!host_.Clock) host_.Clock = [] { return std::chrono::system_clock::now(); };
}

// The production host: real device paths, the process environment and the wall clock. Timeouts,
// the tool path, the user PIN and OsReleasePath keep whatever TpmPkcs11Host gives them by default.
TpmPkcs11Host TpmPkcs11Availability::SystemHost(std::function<bool(const ClientConfig&)> use_mock_module) {
  TpmPkcs11Host host;
  host.Device = std::make_shared<TpmDeviceProbe>();
  host.UseMockModule = std::move(use_mock_module);
  host.Environment = Shared::Configuration::ProcessEnvironment();
  host.Clock = [] { return std::chrono::system_clock::now(); };
  return host;
}

// Tries each source in order: an explicit TpmPkcs11Store (trimmed and made absolute), a store
// beside the identity path, a store beside the certificate storage path, then the fixed default.
// Only the first source that gives an answer is used.
std::string TpmPkcs11Availability::ResolveStorePath(const ClientConfig& config) {
  if (!Shared::Base::IsBlank(config.TpmPkcs11Store)) return FullPath(Shared::Base::Trim(config.TpmPkcs11Store));
  if (auto beside = StoreBeside(Shared::Configuration::AgentIdentityPathResolver::ResolveIdentityPath(config))) {
    return *beside;
  }
  if (auto beside =
          StoreBeside(Shared::Configuration::AgentIdentityPathResolver::ResolveCertificateStoragePath(config))) {
    return *beside;
  }
  return kDefaultStorePath;
}

bool TpmPkcs11Availability::ApplyStoreEnvironment(std::string_view store_path) {
  // A blank path is a caller error and throws before the environment is touched.
  if (Shared::Base::IsBlank(store_path)) throw ArgumentError("Store path is required.");
  const std::string value = FullPath(Shared::Base::Trim(store_path));
  const std::string name(kStoreVariable);
  const char* current = std::getenv(name.c_str());
  if (current != nullptr && value == current) return false;  // Unchanged: the environment is left alone.
  // The value is read back after setenv, and any mismatch throws. Callers can therefore rely on
  // the environment holding exactly this full path once the call returns true.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) throw InvalidStateError(kTpmCouldNotStartSentence);
  current = std::getenv(name.c_str());
  if (current == nullptr || value != current) throw InvalidStateError(kTpmCouldNotStartSentence);
  return true;
}

// A host without a device probe is treated as having no TPM.
TpmDeviceAccessKind TpmPkcs11Availability::ProbeTpmDeviceAccess() const {
  return host_.Device ? host_.Device->ProbeTpmDeviceAccess() : TpmDeviceAccessKind::Missing;
}

// AccessDenied gives the access sentence; Available and Missing both give the missing-device
// sentence.
std::string TpmPkcs11Availability::DescribeTpmDeviceAccessFailure() const {
  return ProbeTpmDeviceAccess() == TpmDeviceAccessKind::AccessDenied ? kTpmDeviceAccessDeniedSentence
                                                                      : kTpmDeviceMissingSentence;
}

// Returns nothing when the resolved module file exists. Otherwise it returns the locator's
// not-found message, which is given the host's OsReleasePath.
std::optional<std::string> TpmPkcs11Availability::DescribeMissingModule(const ClientConfig& config) const {
  const std::string path = Shared::Keys::TpmPkcs11ModuleLocator::ResolveModulePath(config);
  std::error_code error;
  if (fs::exists(path, error)) return std::nullopt;
  return Shared::Keys::TpmPkcs11ModuleLocator::FormatModuleNotFoundMessage(path, host_.OsReleasePath);
}

std::optional<std::string> TpmPkcs11Availability::FindTool() const {
  // A configured PtoolPath is final: if it is not a regular file, PATH is not searched.
  if (!host_.PtoolPath.empty()) {
    std::error_code error;
    if (fs::is_regular_file(host_.PtoolPath, error)) return host_.PtoolPath;
    return std::nullopt;
  }
  // Each PATH entry is tried in order, trimmed, and skipped when empty. For example, with PATH
  // "/opt/bin::/usr/bin" the search checks /opt/bin/tpm2_ptool and then /usr/bin/tpm2_ptool, and
  // the first regular file found wins.
  const std::optional<std::string> path = host_.Environment("PATH");
  if (!path || Shared::Base::IsBlank(*path)) return std::nullopt;
  std::string_view rest = *path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = Shared::Base::Trim(rest.substr(0, colon));
    // When no colon remains, the last entry is taken and rest becomes empty, which ends the loop.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (entry.empty()) continue;
    const fs::path candidate = fs::path(std::string(entry)) / kToolName;
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate.string();
  }
  return std::nullopt;
}

// Possible outcomes: kNotFound when no tool is found, kNotStarted when the run throws an IoError,
// and kFailed on a time-out or any other exception. Otherwise the result is kExited with the exit
// code and both outputs.
TpmPkcs11Availability::ToolOutcome TpmPkcs11Availability::RunTool(std::string_view store_path,
                                                                  const std::vector<std::string>& arguments,
                                                                  std::chrono::milliseconds timeout) const {
  ToolOutcome outcome;
  const auto tool = FindTool();
  if (!tool) {
    outcome.kind = ToolOutcome::Kind::kNotFound;
    return outcome;
  }
  Shared::Process::ChildProcessSpec child_launch;
  child_launch.program = *tool;
  child_launch.arguments = arguments;
  // The arguments may carry a PIN: this copy is wiped too.
  struct WipeOnExit {
    std::vector<std::string>& texts;
    // The destructor runs on every return and on exceptions, after RunChildProcess has finished
    // with the arguments.
    ~WipeOnExit() { Shared::Keys::SecureClear(texts); }
  } wipe_arguments{child_launch.arguments};
  // The child sees this store path whatever the agent's own environment currently holds.
  child_launch.set_variables = {{std::string(kStoreVariable), std::string(store_path)}};
  child_launch.own_process_group = true;  // A hung tool is killed with what it started.
  child_launch.read_output_to_end = true;
  child_launch.timeout = timeout;  // Covers reading the output too.
  try {
    auto result = Shared::Process::RunChildProcess(child_launch);
    // A timed-out run discards any output gathered, so its detail can only be the plain "failed"
    // sentence.
    if (result.timed_out) {
      outcome.kind = ToolOutcome::Kind::kFailed;
      return outcome;
    }
    outcome.kind = ToolOutcome::Kind::kExited;
    outcome.exit_code = result.exit_code;
    outcome.standard_output = std::move(result.standard_output);
    outcome.standard_error = std::move(result.standard_error);
  } catch (const Shared::Diagnostics::IoError&) {
    // An IoError is reported as kNotStarted, separately from every other exception.
    outcome.kind = ToolOutcome::Kind::kNotStarted;
  } catch (const std::exception&) {
    outcome.kind = ToolOutcome::Kind::kFailed;
  }
  return outcome;
}

namespace {

// The detail of a creating run that did not succeed; `run` is "init",
// "addtoken" or "addkey".
std::string DescribeRunFailure(int kind, std::string_view run, std::string_view standard_output,
                               std::string_view standard_error) {
  // kind is ToolOutcome::Kind as an int: 0 is not found, 1 is not started, 2 is failed, and
  // anything else classifies the output.
  switch (kind) {
    case 0:
      return kToolNotFound;
    case 1:
      return "tpm2_ptool " + std::string(run) + " could not start";
    case 2:
      return "tpm2_ptool " + std::string(run) + " failed";
    default: {
      std::string detail = TpmPkcs11Availability::ClassifyProcessFailure(standard_output, standard_error);
      // The generic classification names init, so it is renamed after the real run. This lets
      // MapStoreInitFailure match, for example, "tpm2_ptool addtoken failed".
      if (detail == "tpm2_ptool init failed") detail = "tpm2_ptool " + std::string(run) + " failed";
      return detail;
    }
  }
}

}  // namespace

// Returns kYes when listprimaries succeeds and its output contains "id:", and kNo when it succeeds
// without one. It returns kUnknown when the run does not succeed, and only then fills
// failure_detail, if given.
TpmPkcs11Availability::Check TpmPkcs11Availability::StoreHasPrimaryObject(std::string_view store_path,
                                                                         std::string* failure_detail) const {
  const ToolOutcome outcome = RunTool(store_path, {"listprimaries"}, host_.ShortRunTimeout);
  if (!outcome.Succeeded()) {
    if (failure_detail != nullptr) {
      *failure_detail = DescribeRunFailure(static_cast<int>(outcome.kind), "listprimaries", outcome.standard_output,
                                           outcome.standard_error);
    }
    return Check::kUnknown;
  }
  return outcome.standard_output.find("id:") != std::string::npos ? Check::kYes : Check::kNo;
}

// Lists the tokens under the primary object with id 1 and searches the output for "label: "
// followed by the token label. The three results and the failure detail follow the same rules as
// the primary listing.
TpmPkcs11Availability::Check TpmPkcs11Availability::StoreHasToken(std::string_view store_path,
                                                                  std::string_view token_label,
                                                                  std::string* failure_detail) const {
  const ToolOutcome outcome = RunTool(store_path, {"listtokens", "--pid", "1"}, host_.ShortRunTimeout);
  if (!outcome.Succeeded()) {
    if (failure_detail != nullptr) {
      *failure_detail = DescribeRunFailure(static_cast<int>(outcome.kind), "listtokens", outcome.standard_output,
                                           outcome.standard_error);
    }
    return Check::kUnknown;
  }
  return outcome.standard_output.find("label: " + std::string(token_label)) != std::string::npos ? Check::kYes
                                                                                                 : Check::kNo;
}

// The database file is checked first, so a store without one costs no tool run. An unknown listing
// counts as not ready.
bool TpmPkcs11Availability::IsStoreBaseReady(std::string_view store_path) const {
  std::error_code error;
  return fs::exists(fs::path(std::string(store_path)) / kStoreDatabase, error) &&
         StoreHasPrimaryObject(store_path) == Check::kYes;
}

// Runs the token listing only after the base check passes, so this costs at most two tool runs.
bool TpmPkcs11Availability::IsStoreInitialized(std::string_view store_path, std::string_view token_label) const {
  return IsStoreBaseReady(store_path) && StoreHasToken(store_path, token_label) == Check::kYes;
}

// Moves store files aside by renaming them to name + marker + stamp; nothing is deleted. Returns
// true when there is no directory or every file was renamed. Returns false when a listing could
// not run (detail is set only in this case), when the store has a primary object, when the
// directory holds anything but regular store files or earlier copies, or when listing or renaming
// fails.
bool TpmPkcs11Availability::TryResetStoreDirectory(std::string_view store_path, std::string& detail) const {
  detail.clear();
  const fs::path directory{std::string(store_path)};
  std::error_code error;
  // A missing path, or a path that is not a directory, leaves nothing to move.
  if (!fs::is_directory(directory, error)) return true;
  if (fs::exists(directory / kStoreDatabase, error)) {
    // A store with a database is discarded only when its primary-object
    // listing ran and showed none.
    std::string failure;
    const Check primary = StoreHasPrimaryObject(store_path, &failure);
    if (primary == Check::kUnknown) {
      detail = failure;
      return false;
    }
    // A store with a primary object is kept. This false return carries no detail.
    if (primary == Check::kYes) return false;
  }
  std::vector<fs::path> to_move;
  // Every entry is checked before anything is renamed, so one unexpected entry leaves the
  // directory untouched.
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (IsMovedAsideStoreFile(name)) continue;
    std::error_code type_error;
    if (!IsStoreFile(name) || !entry.is_regular_file(type_error)) return false;  // Not ours to move.
    to_move.push_back(entry.path());
  }
  if (error) return false;
  // One stamp is shared by every file in this reset, so the database and its side files stay
  // paired.
  const std::string stamp = kMovedAsideMarker + TimeStamp(host_.Clock());
  for (const fs::path& path : to_move) {
    std::error_code rename_error;
    fs::rename(path, fs::path(path.string() + stamp), rename_error);
    if (rename_error) return false;
  }
  return true;
}

bool TpmPkcs11Availability::TryInitializeStoreWithPtool(std::string_view store_path, std::string& detail) const {
  const ToolOutcome outcome = RunTool(store_path, {"init"}, host_.ShortRunTimeout);
  // A run that did not exit is described from its kind alone, without output.
  if (outcome.kind != ToolOutcome::Kind::kExited) {
    detail = DescribeRunFailure(static_cast<int>(outcome.kind), "init", {}, {});
    return false;
  }
  // Exit code 0 counts only if the database and a primary object then appear. Otherwise the output
  // is classified with 3, the kExited value, as an init failure.
  if (outcome.exit_code == 0 && IsStoreBaseReady(store_path)) return true;
  detail = DescribeRunFailure(3, "init", outcome.standard_output, outcome.standard_error);
  return false;
}

bool TpmPkcs11Availability::TryEnsureTokenWithPtool(std::string_view store_path, std::string_view token_label,
                                                    Check known, std::string& detail) const {
  // known lets a caller pass a listing it already has. kUnknown triggers a fresh listing, whose
  // failure detail is kept in detail.
  if (known == Check::kUnknown) known = StoreHasToken(store_path, token_label, &detail);
  if (known == Check::kYes) return true;
  if (known == Check::kUnknown) return false;  // The listing failed: nothing is added blindly.
  ToolOutcome outcome;
  {
    // The random security-officer PIN lives only in this block, and the user PIN is empty.
    Shared::Keys::SecretString pin = NewSecurityOfficerPin();
    std::vector<std::string> arguments = {"addtoken", "--pid", "1",       "--sopin", std::string(pin.view()),
                                          "--userpin", "",     "--label", std::string(token_label)};
    outcome = RunTool(store_path, arguments, host_.AddTokenTimeout);
    // Wipes this vector's copy of the PIN; RunTool wipes its own copy.
    Shared::Keys::SecureZero(arguments[4].data(), arguments[4].size());
  }
  if (outcome.kind != ToolOutcome::Kind::kExited) {
    detail = DescribeRunFailure(static_cast<int>(outcome.kind), "addtoken", {}, {});
    return false;
  }
  // Success also needs the token to appear in a fresh listing. A zero exit without it is
  // classified as an addtoken failure.
  if (outcome.exit_code == 0 && StoreHasToken(store_path, token_label) == Check::kYes) return true;
  detail = DescribeRunFailure(3, "addtoken", outcome.standard_output, outcome.standard_error);
  return false;
}

bool TpmPkcs11Availability::TryAddKeyWithPtool(std::string_view store_path, std::string_view token_label,
                                               std::string_view key_label, int key_bits, std::string& detail) const {
  detail.clear();
  // Sizes other than 1024, 3072 and 4096 fall back to 2048; for example, 0 or 8192 both give
  // rsa2048.
  const std::string algorithm = key_bits == 1024   ? "rsa1024"
                                : key_bits == 3072 ? "rsa3072"
                                : key_bits == 4096 ? "rsa4096"
                                                   : "rsa2048";
  // A blank token label means the resolver's default label.
  const std::string label =
      Shared::Base::IsBlank(token_label) ? std::string(AgentKeyCustodyResolver::kDefaultTokenLabel) : std::string(token_label);
  const ToolOutcome outcome = RunTool(store_path,
                                      {"addkey", "--label", label, "--key-label", std::string(key_label),
                                       "--algorithm", algorithm, "--userpin", ""},
                                      host_.AddKeyTimeout);
  // Here success is the exit status alone; no listing confirms the key.
  if (outcome.Succeeded()) return true;
  detail = DescribeRunFailure(static_cast<int>(outcome.kind), "addkey", outcome.standard_output,
                              outcome.standard_error);
  return false;
}

bool TpmPkcs11Availability::TryImportKeyWithPtool(std::string_view store_path, std::string_view token_label,
                                                  std::string_view key_label, std::string_view private_key_path,
                                                  std::string& detail) const {
  detail.clear();
  // The private key file is imported as RSA under the token label, with an empty user PIN.
  // Failures are classified under the name "import", which MapStoreInitFailure has no specific
  // sentence for.
  const std::string label =
      Shared::Base::IsBlank(token_label) ? std::string(AgentKeyCustodyResolver::kDefaultTokenLabel) : std::string(token_label);
  const ToolOutcome outcome = RunTool(store_path,
                                      {"import", "--label", label, "--key-label", std::string(key_label),
                                       "--algorithm", "rsa", "--userpin", "", "--privkey", std::string(private_key_path)},
                                      host_.AddKeyTimeout);
  if (outcome.Succeeded()) return true;
  detail = DescribeRunFailure(static_cast<int>(outcome.kind), "import", outcome.standard_output, outcome.standard_error);
  return false;
}

bool TpmPkcs11Availability::TryPrepareStoreArtifacts(std::string_view store_path, std::string_view token_label,
                                                     std::string& operator_error) const {
  // Each check runs once here and its answer is reused: a tool run costs
  // about half a second.
  std::error_code error;
  // Without a database no listing runs and the primary object counts as absent, so the store goes
  // straight to reset and init.
  const bool database = fs::exists(fs::path(std::string(store_path)) / kStoreDatabase, error);
  std::string primary_failure;
  const Check primary = database ? StoreHasPrimaryObject(store_path, &primary_failure) : Check::kNo;
  Check token = Check::kUnknown;
  std::string detail;
  // A store with its primary object is never reset. Either the token is already there, or only the
  // token is added.
  if (primary == Check::kYes) {
    token = StoreHasToken(store_path, token_label, &detail);
    if (token == Check::kYes) return true;
    if (token == Check::kUnknown) {
      operator_error = MapStoreInitFailure(detail);
      return false;
    }
  }
  if (primary != Check::kYes) {
    // A partial store (no database, or no primary object) starts afresh; a
    // store whose check could not run is left alone and the failure named.
    if (primary == Check::kUnknown) {
      operator_error = MapStoreInitFailure(primary_failure);
      return false;
    }
    // An empty detail means the reset refused for a reason other than a failed listing, for
    // example a foreign file or an existing primary object. That maps to the not-ready sentence.
    if (!TryResetStoreDirectory(store_path, detail)) {
      operator_error = MapStoreInitFailure(detail.empty() ? std::nullopt : std::optional<std::string_view>(detail));
      return false;
    }
    if (!TryInitializeStoreWithPtool(store_path, detail)) {
      operator_error = MapStoreInitFailure(detail);
      return false;
    }
    // The token listing is redone by TryEnsureTokenWithPtool because init has replaced the store.
    token = Check::kUnknown;
  }
  if (!TryEnsureTokenWithPtool(store_path, token_label, token, detail)) {
    operator_error = MapStoreInitFailure(detail);
    return false;
  }
  return true;
}

// Returns true at once for a mock module, or when global custody is not tpm. Otherwise the store
// directory is created and exported before the device is probed.
bool TpmPkcs11Availability::TryPrepare(const ClientConfig& config, std::string& operator_error) const {
  operator_error.clear();
  if ((host_.UseMockModule && host_.UseMockModule(config)) ||
      AgentKeyCustodyResolver::ResolveGlobal(config) != AgentKeyCustodyKind::Tpm) {
    return true;
  }
  const std::string store_path = ResolveStorePath(config);
  if (!CreateStoreDirectory(store_path)) {
    operator_error = kCouldNotCreateStorePrefix + store_path + kCouldNotCreateStoreSuffix;
    return false;
  }
  // The return value does not matter here; a failure to set the variable throws.
  ApplyStoreEnvironment(store_path);
  // Missing, as well as AccessDenied, yields the access-denied sentence here.
  if (ProbeTpmDeviceAccess() != TpmDeviceAccessKind::Available) {
    operator_error = kTpmDeviceAccessDeniedSentence;
    return false;
  }
  // When the tool's listings do not show the store ready after preparing it,
  // a login through the module decides; failing that the store is set aside
  // (only where that is safe) and prepared once more.
  const std::string token_label = AgentKeyCustodyResolver::ResolveTpmTokenLabel(config);
  // Pass 1 prepares the store. If the listings then show it ready, or a module login succeeds, the
  // call returns true. Otherwise the store is reset where allowed and pass 2 repeats the same
  // steps. On pass 2 a failed login ends the call with its detail.
  for (int pass = 1; pass <= 2; ++pass) {
    if (!TryPrepareStoreArtifacts(store_path, token_label, operator_error)) return false;
    if (IsStoreInitialized(store_path, token_label)) return true;
    std::string detail;
    if (TryVerifyPkcs11Runtime(config, store_path, detail)) return true;
    // A store that the listings now show as ready but that the login rejects is not reset. The
    // login detail, or the could-not-start sentence, is reported instead.
    if (pass == 2 || IsStoreInitialized(store_path, token_label)) {
      operator_error = Shared::Base::IsBlank(detail) ? std::string(kTpmCouldNotStartSentence) : detail;
      return false;
    }
    // Moved aside only by the safe rules: a store whose primary object the
    // listing showed, or whose listing could not run, stays as it is.
    std::string kept;
    (void)TryResetStoreDirectory(store_path, kept);
    // The error text from pass 1 is dropped so that pass 2 starts clean.
    operator_error.clear();
  }
  return false;
}

// Counterpart of TryPrepare that creates nothing and changes no store; only the environment
// variable may be set. The device probe runs first, and a missing database gives the not-ready
// sentence without a tool run.
bool TpmPkcs11Availability::TryCheckReady(const ClientConfig& config, std::string& operator_error) const {
  operator_error.clear();
  if ((host_.UseMockModule && host_.UseMockModule(config)) ||
      AgentKeyCustodyResolver::ResolveGlobal(config) != AgentKeyCustodyKind::Tpm) {
    return true;
  }
  if (ProbeTpmDeviceAccess() != TpmDeviceAccessKind::Available) {
    operator_error = kTpmDeviceAccessDeniedSentence;
    return false;
  }
  const std::string store_path = ResolveStorePath(config);
  std::error_code error;
  if (!fs::exists(fs::path(store_path) / kStoreDatabase, error)) {
    operator_error = kTpmStoreNotReadySentence;
    return false;
  }
  ApplyStoreEnvironment(store_path);
  std::string detail;
  const Check primary = StoreHasPrimaryObject(store_path, &detail);
  // When the primary listing gives kNo or kUnknown, that value stands for the token too and the
  // token listing is skipped. For example, kNo with an empty detail maps to the not-ready
  // sentence.
  const Check token = primary == Check::kYes
                          ? StoreHasToken(store_path, AgentKeyCustodyResolver::ResolveTpmTokenLabel(config), &detail)
                          : primary;
  if (token == Check::kYes) return true;
  operator_error = MapStoreInitFailure(detail.empty() ? std::nullopt : std::optional<std::string_view>(detail));
  return false;
}

// Under the access gate, it loads the module with this store path and the host's user PIN,
// initialises it, opens a session and logs in as user. The session is closed on both success and
// failure, and any failure becomes an operator sentence in detail.
bool TpmPkcs11Availability::TryVerifyPkcs11Runtime(const ClientConfig& config, std::string_view store_path,
                                                   std::string& detail) const {
  detail.clear();
  if (host_.UseMockModule && host_.UseMockModule(config)) return true;
  return TpmPkcs11AccessGate::Run([&]() -> bool {
    const std::string module_path = Shared::Keys::TpmPkcs11ModuleLocator::ResolveModulePath(config);
    std::error_code error;
    // The existence check runs inside the gate, before any module call.
    if (!fs::exists(module_path, error)) {
      detail = Shared::Keys::TpmPkcs11ModuleLocator::FormatModuleNotFoundMessage(module_path, host_.OsReleasePath);
      return false;
    }
    try {
      Pkcs11NativeLibrary library(module_path, store_path, host_.UserPin);
      library.Initialize();
      const Pkcs11Handle session = library.OpenSession();
      try {
        library.LoginUser(session);
      } catch (...) {
        // The session is closed before rethrowing, so the outer handlers describe the login
        // failure.
        library.CloseSession(session);
        throw;
      }
      library.CloseSession(session);
      return true;
    } catch (const Pkcs11Exception& failure) {
      // Pkcs11Exception is caught before InvalidStateError and the generic handler, so its return
      // value can pick the sentence.
      detail = DescribePkcs11Failure(failure);
    } catch (const InvalidStateError& failure) {
      detail = failure.Message();
    } catch (const std::exception&) {
      detail = kTpmCouldNotStartSentence;
    }
    return false;
  });
}

// Standard output and standard error are searched together, and the first match in this order
// wins: NV space full, a permission, TCTI or createprimary failure, then a missing store. For
// example, stderr with "Permission denied" gives "tpm permission denied". Anything else gives the
// generic init failure.
std::string TpmPkcs11Availability::ClassifyProcessFailure(std::string_view standard_output,
                                                          std::string_view standard_error) {
  const std::string text = std::string(standard_output) + "\n" + std::string(standard_error);
  if (Shared::Base::ContainsIgnoreCase(text, "insufficient space for NV allocation") ||
      Shared::Base::ContainsIgnoreCase(text, "Esys_EvictControl")) {
    return "tpm nv full";
  }
  if (ContainsPermissionFailure(text) || Shared::Base::ContainsIgnoreCase(text, "Could not execute tpm2_createprimary")) {
    return "tpm permission denied";
  }
  if (Shared::Base::ContainsIgnoreCase(text, "Could not find or create a pkcs11 store")) return "pkcs11 store missing";
  return "tpm2_ptool init failed";
}

// Matches details without regard to case. A classified "tpm permission denied" also contains
// "Permission denied", so it maps to the access-denied sentence. No detail, or an unmatched one
// such as "pkcs11 store missing", gives the not-ready sentence.
std::string TpmPkcs11Availability::MapStoreInitFailure(std::optional<std::string_view> detail) {
  if (!detail) return kTpmStoreNotReadySentence;
  if (Shared::Base::ContainsIgnoreCase(*detail, "tpm nv full")) {
    return "TPM non-volatile storage is full. Clear stale tpm2-pkcs11 persistent handles, then run varnel-agent tpm "
           "status again.";
  }
  if (Shared::Base::ContainsIgnoreCase(*detail, "Permission denied")) return kTpmDeviceAccessDeniedSentence;
  if (Shared::Base::ContainsIgnoreCase(*detail, "tpm2_ptool not found")) {
    return kTpmToolsMissingSentence;
  }
  if (Shared::Base::ContainsIgnoreCase(*detail, "tpm2_ptool addtoken failed")) {
    return "TPM PKCS#11 token could not be created. If TPM handles were cleared recently, remove the pkcs11 store "
           "directory and run enroll again.";
  }
  if (Shared::Base::ContainsIgnoreCase(*detail, "tpm2_ptool addkey failed")) {
    return "TPM PKCS#11 enrollment key could not be created. If TPM handles were cleared recently, remove the pkcs11 "
           "store directory and run enroll again.";
  }
  return kTpmStoreNotReadySentence;
}

std::string TpmPkcs11Availability::DescribePkcs11Failure(const std::exception& failure) {
  if (const auto* pkcs11 = dynamic_cast<const Shared::Diagnostics::Pkcs11Error*>(&failure)) {
    // The return value is checked before the operation. A login that fails with the general-error
    // or token-not-present code is therefore not reported as a login failure.
    if (pkcs11->ReturnValue() == kCkrGeneralError) return kTpmCouldNotStartSentence;
    if (pkcs11->ReturnValue() == kCkrTokenNotPresent) return kTpmDeviceAccessDeniedSentence;
    if (pkcs11->Operation() == "login") return kTpmLoginFailedSentence;
    return kTpmCouldNotStartSentence;
  }
  if (const auto* error = dynamic_cast<const Error*>(&failure)) {
    // Walks from the outermost error inward through Inner until it reaches null. A permission
    // failure at any level gives the access sentence.
    for (const Error* current = error; current != nullptr; current = current->Inner()) {
      if (ContainsPermissionFailure(current->Message())) return kTpmDeviceAccessDeniedSentence;
    }
    return kTpmCouldNotStartSentence;
  }
  // For any other exception, only its what() text is checked for a permission failure.
  return ContainsPermissionFailure(failure.what()) ? kTpmDeviceAccessDeniedSentence : kTpmCouldNotStartSentence;
}

}  // namespace Varnel::Agent::Tpm
