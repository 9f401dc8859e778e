/*
 * Tests TpmPkcs11Availability by pointing its host at a temporary directory: a bash script named
 * tpm2_ptool answers the tool's commands there, keeping its state and a call log beside itself,
 * and the fixture sets PATH, the device probe, os-release and a fixed clock to match. Each test
 * shapes the script through its "mode", "primary", "tokens" and "listings" files, then checks the
 * returned sentence, the tool commands logged and the files left in the store. One test drives the
 * real tool and module on a software TPM from the test rig. The static tests cover the sentence
 * mapping, store path resolution and the store variable.
 */
#include "agent/keys/tpm/tpm_pkcs11_availability.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "agent/keys/tpm/pkcs11_exception.h"
#include "agent/keys/tpm/testing/pkcs11_test_rig.h"
#include "shared/diagnostics/errors.h"
#include "shared/process/child_process.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Tpm {
namespace {

namespace fs = std::filesystem;
using Shared::Configuration::ClientConfig;

// The sentence expected when the script's "nvfull" mode makes init fail with an NV allocation
// error.
constexpr char kNvFullSentence[] =
    "TPM non-volatile storage is full. Clear stale tpm2-pkcs11 persistent handles, then run varnel-agent tpm status "
    "again.";
constexpr char kToolsMissingSentence[] =
    "TPM PKCS#11 tools are not installed. Install libtpm2-pkcs11-tools, then run tpm2_ptool init.";
// Keeps this copy equal to the header's constant, so a change to either sentence fails the build
// instead of only this test.
static_assert(std::string_view(kToolsMissingSentence) == kTpmToolsMissingSentence);

// A missing file yields an empty string, so Calls() returns "" when the script was never run and
// no call log exists.
std::string ReadFile(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A stand-in tpm2_ptool that keeps its state beside itself (never in the
// store directory), logs each command word, and misbehaves as "mode" says.
constexpr char kFakeTool[] = R"TOOL(#!/bin/bash
fake="$(dirname "$0")"
echo "$1" >>"$fake/calls.log"
case "$(cat "$fake/mode" 2>/dev/null)" in
  fail) echo "ERROR: Permission denied" >&2; exit 1 ;;
  hang) exec sleep 30 ;;
  linger) sleep 30 & echo "id: 1"; exit 0 ;;
  nvfull) [ "$1" = init ] && { echo "ERROR: insufficient space for NV allocation" >&2; exit 1; } ;;
esac
store="$TPM2_PKCS11_STORE"
case "$1" in
  init) touch "$store/tpm2_pkcs11.sqlite3" "$fake/primary"; echo "action: Created"; echo "id: 1" ;;
  listprimaries) [ -f "$fake/primary" ] && echo "- id: 1"; true ;;
  listtokens)
    # "listings", when present, answers the nth listing from its nth line
    # (the last line from then on): "hide" lists no token.
    if [ -f "$fake/listings" ]; then
      n=$(( $(cat "$fake/listed" 2>/dev/null || echo 0) + 1 )); echo "$n" >"$fake/listed"
      answer=$(sed -n "${n}p" "$fake/listings"); [ -n "$answer" ] || answer=$(tail -n 1 "$fake/listings")
      [ "$answer" = hide ] && exit 0
    fi
    cat "$fake/tokens" 2>/dev/null; true ;;
  addtoken)
    while [ $# -gt 0 ]; do
      case "$1" in
        --label) echo "  label: $2" >>"$fake/tokens"; shift ;;
        --sopin) [ -n "$2" ] && echo sopin-given >>"$fake/calls.log"; shift ;;
        --userpin) echo "userpin=[$2]" >>"$fake/calls.log"; shift ;;
      esac
      shift
    done ;;
  addkey) echo "$*" >>"$fake/calls.log" ;;
esac
)TOOL";

// Each test gets a fresh temporary directory holding bin/ (script, mode, call log, token list),
// the device file and state/store.
class TpmPkcs11AvailabilityTest : public ::testing::Test {
 protected:
  // Only the paths are created here; the store directory is left absent so the tests see
  // TryPrepare create it.
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    Varnel::Testing::WriteFile(dir_ / "bin/tpm2_ptool", kFakeTool);
    // The script needs the execute bit to run as the tool.
    fs::permissions(dir_ / "bin/tpm2_ptool", fs::perms::owner_all);
    // An empty regular file at the probed path is enough for the device check to pass; tests
    // remove it to get the access sentence.
    Varnel::Testing::WriteFile(Device(), "");
    host_.Device = std::make_shared<TpmDeviceProbe>(std::vector<std::string>{Device().string()});
    // Reads mock_ at call time through the captured fixture, so a test can switch it after SetUp.
    host_.UseMockModule = [this](const ClientConfig&) { return mock_; };
    // Only PATH is answered; every other variable looks unset to the code under test.
    host_.Environment = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "PATH") return path_;
      return std::nullopt;
    };
    host_.OsReleasePath = (dir_ / "os-release").string();
    // A fixed clock, so the suffix of files moved aside is the exact one
    // APartialStoreIsMovedAsideNotDeleted expects.
    host_.Clock = [] { return std::chrono::system_clock::from_time_t(1700000000); };
    // Blank entries, padding spaces and a directory that does not exist precede bin, so the tool
    // is found only if the PATH search skips them.
    path_ = " :" + (dir_ / "nothing").string() + ": " + (dir_ / "bin").string() + " ";
    config_.KeyCustody = "tpm";
    config_.TpmPkcs11Store = Store().string();
    // This module file is never created, so any test reaching the runtime login gets the
    // module-not-found sentence.
    config_.TpmPkcs11Module = (dir_ / "no-module.so").string();
  }

  fs::path Device() const { return dir_ / "tpm0"; }
  fs::path Store() const { return dir_ / "state/store"; }
  fs::path Database() const { return Store() / "tpm2_pkcs11.sqlite3"; }
  // The script reads the mode before each command; a word it does not know, such as "other",
  // leaves it behaving normally.
  void Mode(const std::string& mode) { Varnel::Testing::WriteFile(dir_ / "bin/mode", mode); }
  std::string Calls() const { return ReadFile(dir_ / "bin/calls.log"); }
  // Builds a new instance each time so changes to host_ made by the test are picked up; the
  // sentence lands in error_.
  bool Prepare() {
    TpmPkcs11Availability availability(host_);
    return availability.TryPrepare(config_, error_);
  }
  // An existing store: database and primary object, token "other".
  void ExistingStore() {
    fs::create_directories(Store());
    Varnel::Testing::WriteFile(Database(), "database");
    Varnel::Testing::WriteFile(dir_ / "bin/primary", "");
    // Only "other" is listed, so the default label varnel-agent is absent and must be added.
    Varnel::Testing::WriteFile(dir_ / "bin/tokens", "  label: other\n");
  }

  Varnel::Testing::TempDir dir_;
  TpmPkcs11Host host_;
  std::string path_;
  bool mock_ = false;
  ClientConfig config_;
  // Starts non-empty so a check for "" shows TryPrepare cleared the sentence on success.
  std::string error_ = "stale";
};

TEST_F(TpmPkcs11AvailabilityTest, OtherCustodiesAndTheMockNeedNoStore) {
  // With the device gone, success shows these custodies and the mock module never probe the
  // device.
  fs::remove(Device());
  for (const char* custody : {"software_sealed", "tpm_wrapped_disk"}) {
    config_.KeyCustody = custody;
    EXPECT_TRUE(Prepare()) << custody;
    EXPECT_EQ(error_, "");
  }
  config_.KeyCustody = "tpm";
  mock_ = true;
  EXPECT_TRUE(Prepare());
  // The mock leaves no store directory and runs no tool (empty call log).
  EXPECT_FALSE(fs::exists(Store()));
  EXPECT_EQ(Calls(), "");
}

TEST_F(TpmPkcs11AvailabilityTest, NoUsableDeviceGivesTheAccessSentence) {
  fs::remove(Device());
  EXPECT_FALSE(Prepare());
  // The device check fails before any tool run, as the empty call log shows.
  EXPECT_EQ(error_, kTpmDeviceAccessDeniedSentence);
  EXPECT_EQ(Calls(), "");
}

TEST_F(TpmPkcs11AvailabilityTest, CreatesStoreAndTokenFromAnEmptyDirectory) {
  EXPECT_TRUE(Prepare()) << error_;
  EXPECT_EQ(error_, "");
  EXPECT_TRUE(fs::exists(Database()));
  struct stat info {};
  ASSERT_EQ(::stat(Store().c_str(), &info), 0);
  // Both the store and its parent must end up with owner-only permissions, 0700.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(Store().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const std::string calls = Calls();
  EXPECT_NE(calls.find("init\n"), std::string::npos);
  // The script logs "sopin-given" only for a non-empty SO PIN and echoes the user PIN, so this
  // shows a generated SO PIN and an empty user PIN.
  EXPECT_NE(calls.find("addtoken\nsopin-given\nuserpin=[]\n"), std::string::npos) << calls;
  EXPECT_EQ(ReadFile(dir_ / "bin/tokens"), "  label: varnel-agent\n");
  // Preparing also sets the store variable for this process to the resolved store path.
  EXPECT_EQ(std::getenv("TPM2_PKCS11_STORE"), Store().string());
}

TEST_F(TpmPkcs11AvailabilityTest, AnotherTokenLabelAddsOnlyAToken) {
  ExistingStore();
  config_.TpmTokenLabel = "second";
  EXPECT_TRUE(Prepare()) << error_;
  // The primary object already lists, so init must not run and the database keeps its contents.
  EXPECT_EQ(Calls().find("init"), std::string::npos) << Calls();
  EXPECT_NE(Calls().find("addtoken"), std::string::npos);
  EXPECT_EQ(ReadFile(Database()), "database");
  EXPECT_EQ(ReadFile(dir_ / "bin/tokens"), "  label: other\n  label: second\n");
}

// A store whose checks cannot run is never moved aside: the failing, hanging
// or output-holding tool is reported and the database stays where it is.
TEST_F(TpmPkcs11AvailabilityTest, AFailingOrHangingToolLeavesAnExistingStoreAlone) {
  const struct {
    const char* mode;
    const char* sentence;
  } cases[] = {
      {"fail", kTpmDeviceAccessDeniedSentence},
      {"hang", kTpmStoreNotReadySentence},
      {"linger", kTpmStoreNotReadySentence},
  };
  // Short enough that "hang" (sleep 30) and "linger" (a background sleep holding the output) hit
  // the time-out; the 20-second bound shows the run did not wait for the sleep.
  host_.ShortRunTimeout = std::chrono::milliseconds(1500);
  for (const auto& c : cases) {
    ExistingStore();
    Mode(c.mode);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(Prepare()) << c.mode;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.mode;
    EXPECT_EQ(error_, c.sentence) << c.mode;
    // The database, alone in the directory, is untouched in all three modes, so nothing was
    // renamed aside.
    EXPECT_EQ(ReadFile(Database()), "database") << c.mode;
    EXPECT_EQ(std::distance(fs::directory_iterator(Store()), fs::directory_iterator()), 1) << c.mode;
  }
}

TEST_F(TpmPkcs11AvailabilityTest, ToolFailuresGiveTheirSentences) {
  // No PATH entry holds the tool, giving the tools-missing sentence.
  path_ = (dir_ / "nothing").string();
  EXPECT_FALSE(Prepare());
  EXPECT_EQ(error_, kToolsMissingSentence);

  path_ = (dir_ / "bin").string();
  // The script fails only init in this mode, so the NV sentence comes from the init step.
  Mode("nvfull");
  EXPECT_FALSE(Prepare());
  EXPECT_EQ(error_, kNvFullSentence);

  // An empty store directory and a tool that fails for want of TPM access.
  Mode("fail");
  EXPECT_FALSE(Prepare());
  EXPECT_EQ(error_, kTpmDeviceAccessDeniedSentence);
}

TEST_F(TpmPkcs11AvailabilityTest, APartialStoreIsMovedAsideNotDeleted) {
  fs::create_directories(Store());
  // No bin/primary file exists, so the primary listing runs and shows none: the store may be
  // emptied.
  Varnel::Testing::WriteFile(Database(), "no primary behind it");
  Varnel::Testing::WriteFile(Store() / "tpm2_pkcs11.sqlite3-journal", "journal");
  EXPECT_TRUE(Prepare()) << error_;
  // Both store files are renamed with the suffix from the fixed clock rather than deleted.
  EXPECT_EQ(ReadFile(Store() / "tpm2_pkcs11.sqlite3.moved-20231114T221320Z"), "no primary behind it");
  EXPECT_EQ(ReadFile(Store() / "tpm2_pkcs11.sqlite3-journal.moved-20231114T221320Z"), "journal");
  // The script's init creates the database with touch, so an empty file is the new one.
  EXPECT_EQ(ReadFile(Database()), "");  // the fresh one

  // A directory holding anything else is not ours to empty.
  fs::remove(dir_ / "bin/primary");
  // With the primary listing empty again, the extra file alone keeps the directory from being
  // emptied.
  Varnel::Testing::WriteFile(Store() / "notes.txt", "operator notes");
  Varnel::Testing::WriteFile(Database(), "kept");
  EXPECT_FALSE(Prepare());
  EXPECT_EQ(error_, kTpmStoreNotReadySentence);
  EXPECT_EQ(ReadFile(Database()), "kept");
}

// The read-only check never creates, repairs or moves anything.
TEST_F(TpmPkcs11AvailabilityTest, CheckReadyOnlyReads) {
  TpmPkcs11Availability availability(host_);
  // Without a store directory the check fails and must not create one.
  EXPECT_FALSE(availability.TryCheckReady(config_, error_));
  EXPECT_EQ(error_, kTpmStoreNotReadySentence);
  EXPECT_FALSE(fs::exists(Store()));

  ExistingStore();  // token "other" only
  // Database and primary exist but the default token label is not listed.
  EXPECT_FALSE(availability.TryCheckReady(config_, error_));
  EXPECT_EQ(error_, kTpmStoreNotReadySentence);
  config_.TpmTokenLabel = "other";
  EXPECT_TRUE(availability.TryCheckReady(config_, error_)) << error_;
  Mode("fail");
  // A failing listing is reported with the access sentence, and the database stays as it was.
  EXPECT_FALSE(availability.TryCheckReady(config_, error_));
  EXPECT_EQ(error_, kTpmDeviceAccessDeniedSentence);
  EXPECT_EQ(ReadFile(Database()), "database");
  const std::string calls = Calls();
  // None of the creating commands appears in the log after all four checks.
  for (const char* creating : {"init", "addtoken", "addkey"}) {
    EXPECT_EQ(calls.find(creating), std::string::npos) << calls;
  }
}

// A store the listings show ready while preparing it but not when looked at
// again is left to a login through the module; without one that works it is
// set aside (where that is safe) and prepared once more, and the login's
// sentence is the answer.
TEST_F(TpmPkcs11AvailabilityTest, AStoreTheListingsDoNotShowReadyIsDecidedByTheModule) {
  // Each line of "listings" answers one token listing in order, the last line repeating. Case one:
  // shown while preparing, hidden in the check after it, the login fails, the third listing shows
  // it, so it stops. Case two: hidden again at the third, so a second pass lists twice more.
  const struct {
    const char* listings;
    int listed;  // listings the preparation ran
  } cases[] = {
      // Shown again right after the login failed: no second pass.
      {"show\nhide\nshow\n", 3},
      // Still hidden: the store is kept (its primary object shows) and
      // prepared a second time.
      {"show\nhide\nhide\nshow\nhide\n", 5},
  };
  // The os-release written below names debian with a release codename, which selects this install
  // hint.
  const std::string module_missing = "TPM PKCS#11 module not found at " + config_.TpmPkcs11Module +
                                     ". Install libtpm2-pkcs11-1 (Debian bookworm or newer) or set TpmPkcs11Module.";
  Varnel::Testing::WriteFile(dir_ / "os-release", "ID=debian\nVERSION_CODENAME=\"trixie\"\n");
  for (const auto& c : cases) {
    ExistingStore();
    Varnel::Testing::WriteFile(dir_ / "bin/tokens", "  label: varnel-agent\n");
    Varnel::Testing::WriteFile(dir_ / "bin/listings", c.listings);
    // Resets the script's listing counter between cases.
    fs::remove(dir_ / "bin/listed");
    EXPECT_FALSE(Prepare()) << c.listings;
    EXPECT_EQ(error_, module_missing) << c.listings;
    EXPECT_EQ(ReadFile(dir_ / "bin/listed"), std::to_string(c.listed) + "\n") << c.listings;
    EXPECT_EQ(ReadFile(Database()), "database") << c.listings;
    // No init in either case: the store keeps its database and is never rebuilt.
    EXPECT_EQ(Calls().find("init"), std::string::npos) << Calls();
  }
}

TEST_F(TpmPkcs11AvailabilityTest, AStoreDirectoryThatCannotBeCreatedIsNamed) {
  // A regular file at state/ makes creating state/store fail, and the sentence must name the full
  // store path.
  Varnel::Testing::WriteFile(dir_ / "state", "a file where a directory should be");
  EXPECT_FALSE(Prepare());
  EXPECT_EQ(error_, "Could not create TPM PKCS#11 store directory at " + Store().string() +
                        ". Check permissions or set TpmPkcs11Store in agent.conf.");
}

TEST_F(TpmPkcs11AvailabilityTest, AddKeyRunsWithTheAlgorithmForTheSize) {
  ExistingStore();
  TpmPkcs11Availability availability(host_);
  std::string detail;
  // 1024, 3072 and 4096 keep their own algorithm names; 2048 and the unsupported 512 both become
  // rsa2048.
  const std::pair<int, const char*> sizes[] = {{1024, "rsa1024"}, {3072, "rsa3072"}, {4096, "rsa4096"}, {2048, "rsa2048"}, {512, "rsa2048"}};
  for (const auto& [bits, algorithm] : sizes) {
    EXPECT_TRUE(availability.TryAddKeyWithPtool(Store().string(), "", "k", bits, detail));
    // The empty token label falls back to varnel-agent, and the user PIN is passed empty.
    EXPECT_NE(Calls().find(std::string("addkey --label varnel-agent --key-label k --algorithm ") + algorithm +
                           " --userpin \n"),
              std::string::npos)
        << Calls();
  }
  Mode("fail");
  EXPECT_FALSE(availability.TryAddKeyWithPtool(Store().string(), "t", "k", 2048, detail));
  // The script's "Permission denied" output is reduced to this detail, ready for
  // MapStoreInitFailure.
  EXPECT_EQ(detail, "tpm permission denied");
  Mode("other");
  path_ = (dir_ / "nothing").string();
  EXPECT_FALSE(TpmPkcs11Availability(host_).TryAddKeyWithPtool(Store().string(), "t", "k", 2048, detail));
  // A missing tool leaves a detail that maps to the tools-missing sentence.
  EXPECT_EQ(TpmPkcs11Availability::MapStoreInitFailure(detail), kToolsMissingSentence);
}

TEST_F(TpmPkcs11AvailabilityTest, RuntimeCheckNamesTheMissingModuleWithTheInstallHint) {
  TpmPkcs11Availability availability(host_);
  std::string detail;
  Varnel::Testing::WriteFile(dir_ / "os-release", "PRETTY_NAME=\"Debian\"\nID=debian\nVERSION_CODENAME=\"trixie\"\n");
  EXPECT_FALSE(availability.TryVerifyPkcs11Runtime(config_, Store().string(), detail));
  EXPECT_EQ(detail, "TPM PKCS#11 module not found at " + config_.TpmPkcs11Module +
                        ". Install libtpm2-pkcs11-1 (Debian bookworm or newer) or set TpmPkcs11Module.");
  // DescribeMissingModule must give the very sentence the runtime check reported.
  EXPECT_EQ(availability.DescribeMissingModule(config_), detail);
  mock_ = true;
  // With the mock selected the check passes even though no module file exists.
  EXPECT_TRUE(availability.TryVerifyPkcs11Runtime(config_, Store().string(), detail));
}

// tpm2-pkcs11 on swtpm: the real tool, whose token listing comes back empty
// once the store was prepared, and the real module, whose login finds the
// store ready.
TEST(TpmPkcs11AvailabilitySwtpmTest, TheModuleLoginDecidesWhenTheListingsDoNotShowTheStore) {
  Varnel::Testing::TempDir dir;
  TestRigs::Pkcs11TestRig rig(dir / "rig");
  ASSERT_EQ(rig.StartTpm(), "");
  Varnel::Testing::WriteFile(dir / "tpmrm0", "");
  fs::create_directories(dir / "bin");
  // Counts token listings and from the third on answers with empty output; every other command
  // goes to the installed tpm2_ptool.
  Varnel::Testing::WriteFile(dir / "bin/tpm2_ptool", R"TOOL(#!/bin/bash
fake="$(dirname "$0")"
if [ "$1" = listtokens ]; then
  n=$(( $(cat "$fake/listed" 2>/dev/null || echo 0) + 1 )); echo "$n" >"$fake/listed"
  [ "$n" -gt 2 ] && exit 0
fi
exec /usr/bin/tpm2_ptool "$@"
)TOOL");
  fs::permissions(dir / "bin/tpm2_ptool", fs::perms::owner_all);
  // The system host with the mock off, then the device path and tool path pointed at this
  // directory.
  TpmPkcs11Host host = TpmPkcs11Availability::SystemHost([](const ClientConfig&) { return false; });
  host.Device = std::make_shared<TpmDeviceProbe>(std::vector<std::string>{(dir / "tpmrm0").string()});
  host.PtoolPath = (dir / "bin/tpm2_ptool").string();
  // Real TPM operations are slower, so both time-outs are 60 seconds scaled for the test
  // environment.
  host.ShortRunTimeout = host.AddTokenTimeout = Varnel::Testing::Scaled(std::chrono::seconds(60));
  ClientConfig config;
  config.KeyCustody = "tpm";
  config.TpmPkcs11Store = (dir / "store").string();
  config.TpmPkcs11Module = TestRigs::kTpm2Pkcs11Module;
  std::string error;
  // Listings: before adding the token (none), after it (shown), the check
  // after preparing (empty), then the module's login.
  EXPECT_TRUE(TpmPkcs11Availability(host).TryPrepare(config, error)) << error;
  EXPECT_EQ(error, "");
  // Exactly three listings ran, so the module login, not a repeat pass, decided success.
  EXPECT_EQ(ReadFile(dir / "bin/listed"), "3\n");
  // The store directory holds a single entry, so nothing was moved aside.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "store"), fs::directory_iterator()), 1);
}

TEST(TpmPkcs11AvailabilitySentencesTest, ClassifiesToolOutput) {
  const std::pair<const char*, const char*> cases[] = {
      {"Esys_EvictControl(0x902)", "tpm nv full"},
      {"ERROR: INSUFFICIENT SPACE FOR NV ALLOCATION", "tpm nv full"},
      {"Could not load tcti", "tpm permission denied"},
      {"could not execute tpm2_createprimary", "tpm permission denied"},
      {"Could not find or create a pkcs11 store", "pkcs11 store missing"},
      {"something else", "tpm2_ptool init failed"},
  };
  for (const auto& [output, detail] : cases) {
    // Each output must classify the same on standard output and standard error, and case does not
    // matter.
    EXPECT_EQ(TpmPkcs11Availability::ClassifyProcessFailure("", output), detail) << output;
    EXPECT_EQ(TpmPkcs11Availability::ClassifyProcessFailure(output, ""), detail) << output;
  }
}

TEST(TpmPkcs11AvailabilitySentencesTest, MapsDetailsAndFailuresToSentences) {
  // No detail and a plain init failure both give the not-ready sentence; details match regardless
  // of case.
  EXPECT_EQ(TpmPkcs11Availability::MapStoreInitFailure(std::nullopt), kTpmStoreNotReadySentence);
  EXPECT_EQ(TpmPkcs11Availability::MapStoreInitFailure("TPM PERMISSION DENIED"), kTpmDeviceAccessDeniedSentence);
  EXPECT_EQ(TpmPkcs11Availability::MapStoreInitFailure("tpm2_ptool addtoken failed"),
            "TPM PKCS#11 token could not be created. If TPM handles were cleared recently, remove the pkcs11 store "
            "directory and run enroll again.");
  EXPECT_EQ(TpmPkcs11Availability::MapStoreInitFailure("tpm2_ptool addkey failed"),
            "TPM PKCS#11 enrollment key could not be created. If TPM handles were cleared recently, remove the "
            "pkcs11 store directory and run enroll again.");
  EXPECT_EQ(TpmPkcs11Availability::MapStoreInitFailure("tpm2_ptool init failed"), kTpmStoreNotReadySentence);

  // The return value picks the sentence, not the operation: 0x5 and 0x6 both give could-not-start
  // whether from login or sign.
  EXPECT_EQ(TpmPkcs11Availability::DescribePkcs11Failure(Pkcs11Exception("login", 0x5)), kTpmCouldNotStartSentence);
  EXPECT_EQ(TpmPkcs11Availability::DescribePkcs11Failure(Pkcs11Exception("open_session", 0xE0)),
            kTpmDeviceAccessDeniedSentence);
  EXPECT_EQ(TpmPkcs11Availability::DescribePkcs11Failure(Pkcs11Exception("login", 0xA0)), kTpmLoginFailedSentence);
  EXPECT_EQ(TpmPkcs11Availability::DescribePkcs11Failure(Pkcs11Exception("sign", 0x6)), kTpmCouldNotStartSentence);
  const Shared::Diagnostics::InvalidStateError wrapped(
      "outer", std::make_shared<Shared::Diagnostics::IoError>("open /dev/tpmrm0: permission denied"));
  // The nested I/O error's permission-denied message is found through the outer error.
  EXPECT_EQ(TpmPkcs11Availability::DescribePkcs11Failure(wrapped), kTpmDeviceAccessDeniedSentence);
  // Any other exception falls back to the could-not-start sentence.
  EXPECT_EQ(TpmPkcs11Availability::DescribePkcs11Failure(std::runtime_error("x")), kTpmCouldNotStartSentence);
}

TEST(TpmPkcs11AvailabilityStoreTest, ResolvesTheStorePathInOrder) {
  ClientConfig config;
  config.TpmPkcs11Store = "  relative/store/ ";
  // Spaces are trimmed, the trailing slash dropped and the relative path made absolute against the
  // working directory.
  EXPECT_EQ(TpmPkcs11Availability::ResolveStorePath(config), (fs::current_path() / "relative/store").string());
  config.TpmPkcs11Store = "";
  config.IdentityPath = "/srv/agent/identity";
  // With no store set, the store goes beside the identity's directory: /srv/agent/identity gives
  // /srv/agent/tpm/pkcs11-store.
  EXPECT_EQ(TpmPkcs11Availability::ResolveStorePath(config), "/srv/agent/tpm/pkcs11-store");
  // A path that is blank after trimming is rejected instead of setting an empty variable.
  EXPECT_THROW(TpmPkcs11Availability::ApplyStoreEnvironment("  "), Shared::Diagnostics::ArgumentError);
}

// The store path reaches the module (this process) and tpm2_ptool, and no
// other child.
TEST(TpmPkcs11AvailabilityStoreTest, StoreVariableReachesOnlyTheToolRuns) {
  // The ".." component is collapsed and the spaces trimmed before the value is written.
  EXPECT_TRUE(TpmPkcs11Availability::ApplyStoreEnvironment(" /var/lib/varnel-test/../varnel-agent/store "));
  EXPECT_STREQ(std::getenv("TPM2_PKCS11_STORE"), "/var/lib/varnel-agent/store");
  // The same value again leaves the environment as it is: other threads may
  // be reading it.
  EXPECT_FALSE(TpmPkcs11Availability::ApplyStoreEnvironment("/var/lib/varnel-agent/store"));
  Shared::Process::ChildProcessSpec child_launch;
  child_launch.program = "/bin/sh";
  child_launch.arguments = {"-c", "echo \"${TPM2_PKCS11_STORE-unset}\""};
  // Although this process has the variable set, this child, not launched as the tool, sees it
  // unset.
  EXPECT_EQ(Shared::Process::RunChildProcess(child_launch).standard_output, "unset\n");
}

}  // namespace
}  // namespace Varnel::Agent::Tpm
