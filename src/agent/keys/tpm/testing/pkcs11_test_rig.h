// Test-only: starts the PKCS#11 rigs of testing/tpm/pkcs11_rig.sh in a
// temporary directory and puts their variables into this test process's
// environment (each test runs in a process of its own). SoftHSM2 holds one
// token with a user PIN; the TPM rig is swtpm behind tpm2-abrmd on a private
// session bus. The destructor stops every daemon it started.
#ifndef VARNEL_AGENT_KEYS_TPM_TESTING_PKCS11_TEST_RIG_H_
#define VARNEL_AGENT_KEYS_TPM_TESTING_PKCS11_TEST_RIG_H_

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/process/child_process.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Tpm::TestRigs {

inline constexpr char kSoftHsmModule[] = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr char kTpm2Pkcs11Module[] = "/usr/lib/x86_64-linux-gnu/pkcs11/libtpm2_pkcs11.so";
inline constexpr char kSoftHsmUserPin[] = "4321";

class Pkcs11TestRig {
 public:
  explicit Pkcs11TestRig(std::filesystem::path directory) : directory_(std::move(directory)) {}
  ~Pkcs11TestRig() {
    if (started_) Run({"stop", directory_.string()});
  }
  Pkcs11TestRig(const Pkcs11TestRig&) = delete;
  Pkcs11TestRig& operator=(const Pkcs11TestRig&) = delete;

  // Empty on success, else what went wrong.
  std::string StartTpm() {
    started_ = true;
    return RunAndApply({"tpm-start", directory_.string()});
  }
  std::string StartSoftHsm(const std::string& label) {
    return RunAndApply({"softhsm", directory_.string(), kSoftHsmUserPin, "87654321", label});
  }

 private:
  static std::string Script() { return std::string(VARNEL_SOURCE_DIR) + "/testing/tpm/pkcs11_rig.sh"; }

  static Shared::Process::ChildProcessResult Run(std::vector<std::string> arguments) {
    Shared::Process::ChildProcessSpec child_launch;
    child_launch.program = "/bin/bash";
    child_launch.arguments = {Script()};
    child_launch.arguments.insert(child_launch.arguments.end(), arguments.begin(), arguments.end());
    child_launch.timeout = Varnel::Testing::Scaled(std::chrono::seconds(60));
    return Shared::Process::RunChildProcess(child_launch);
  }

  std::string RunAndApply(std::vector<std::string> arguments) {
    const auto result = Run(std::move(arguments));
    if (result.exit_code != 0) return "rig failed: " + result.standard_error;
    std::ifstream env(directory_ / "rig.env");
    std::string line;
    while (std::getline(env, line)) {
      const auto equals = line.find('=');
      if (equals != std::string::npos) ::setenv(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str(), 1);
    }
    return {};
  }

  std::filesystem::path directory_;
  bool started_ = false;
};

}  // namespace Varnel::Agent::Tpm::TestRigs

#endif  // VARNEL_AGENT_KEYS_TPM_TESTING_PKCS11_TEST_RIG_H_
