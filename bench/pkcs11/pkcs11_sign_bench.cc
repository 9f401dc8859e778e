// Signatures per second through a PKCS#11 module: the agent's binding (one
// session and one login reused, CKM_RSA_PKCS over the SHA-256 DigestInfo, as
// the TPM signer signs) against pkcs11-tool doing the same signatures, on
// SoftHSM2 and on tpm2-pkcs11 over swtpm. See README.md.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/keys/tpm/pkcs11_exception.h"
#include "agent/keys/tpm/pkcs11_native_library.h"
#include "agent/keys/tpm/testing/pkcs11_test_rig.h"
#include "agent/keys/tpm/tpm_pkcs11_access_gate.h"
#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "shared/process/child_process.h"

namespace {

using Varnel::Agent::Tpm::Pkcs11NativeLibrary;
using Varnel::Agent::Tpm::TpmPkcs11AccessGate;
using Varnel::Shared::Process::ChildProcessSpec;
using Varnel::Shared::Process::RunChildProcess;
using Clock = std::chrono::steady_clock;
namespace Rigs = Varnel::Agent::Tpm::TestRigs;

// The fixed prefix is followed by the 32-byte SHA-256 of "request body i", 51 bytes in all. The
// index i makes each input differ, and the hash is computed inside the timed loop, so its cost is
// part of the agent's rate.
std::vector<std::uint8_t> DigestInfo(int i) {
  const std::string text = "request body " + std::to_string(i);
  std::vector<std::uint8_t> info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  std::vector<std::uint8_t> digest(32);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  info.insert(info.end(), digest.begin(), digest.end());
  return info;
}

// The first argument is the program. A non-empty store is exported as TPM2_PKCS11_STORE, each
// child gets up to three minutes, and any non-zero exit prints its stderr.
int Run(std::vector<std::string> arguments, const std::string& store = {}) {
  ChildProcessSpec child_launch;
  if (!store.empty()) child_launch.set_variables = {{"TPM2_PKCS11_STORE", store}};
  child_launch.program = arguments.front();
  child_launch.arguments.assign(arguments.begin() + 1, arguments.end());
  child_launch.timeout = std::chrono::minutes(3);
  const auto result = RunChildProcess(child_launch);
  if (result.exit_code != 0) std::fprintf(stderr, "%s failed: %s\n", arguments.front().c_str(), result.standard_error.c_str());
  return result.exit_code;
}

double AgentSignatures(const std::string& module, const std::string& store, const std::string& pin,
                       const std::string& label, int count) {
  // One library, session, login and key lookup serve every signature, and only the signing loop is
  // timed.
  Pkcs11NativeLibrary library(module, store, pin);
  library.Initialize();
  const auto session = library.OpenSession();
  library.LoginUser(session);
  const auto key = library.FindPrivateKeyByLabel(session, label);
  const auto started = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Each signature goes through TpmPkcs11AccessGate::Run, so the cost of the gate is measured
    // too.
    const auto signature = TpmPkcs11AccessGate::Run(
        [&] { return library.SignWithMechanism(session, key, Pkcs11NativeLibrary::kCkmRsaPkcs, DigestInfo(i)); });
    // A 2048-bit RSA key yields 256-byte signatures, so any other length aborts the run.
    if (signature.size() != 256) std::abort();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  library.CloseSession(session);
  return count / seconds;
}

double ToolSignatures(const std::string& module, const std::string& pin, const std::filesystem::path& dir,
                      int count, const std::string& id, const std::string& store = {}) {
  // Each signature is a new pkcs11-tool process that loads the module, opens a session and logs
  // in, and it hashes the fixed input itself under SHA256-RSA-PKCS. A failed run makes the rate 0.
  const auto input = dir / "input";
  std::ofstream(input) << "request body";
  std::vector<std::string> arguments = {"pkcs11-tool", "--module", module, "--login", "--pin", pin,
                                        "--sign", "--mechanism", "SHA256-RSA-PKCS", "--id", id,
                                        "--input-file", input.string(), "--output-file", (dir / "out").string()};
  const auto started = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (Run(arguments, store) != 0) return 0;
  }
  return count / std::chrono::duration<double>(Clock::now() - started).count();
}

void Report(const char* token, double agent, double tool) {
  // Flushing before and after keeps this line in order with the stderr output of child runs.
  std::fflush(stdout);
  // A tool rate of 0, from a failed run, prints ratio 0 instead of dividing by zero.
  std::printf("%-14s agent %8.1f sig/s   pkcs11-tool %8.1f sig/s   ratio %.1fx\n", token, agent, tool,
              tool > 0 ? agent / tool : 0.0);
  std::fflush(stdout);
}

}  // namespace

// The function-try-block turns a Pkcs11Exception thrown anywhere in main into exit code 1, after
// printing the operation and its return code.
int main(int argc, char** argv) try {
  // Signature counts come from argument 1 for SoftHSM2 (default 200) and argument 2 for the TPM
  // (default 20).
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  const int tpm_count = argc > 2 ? std::atoi(argv[2]) : 20;
  const auto root = std::filesystem::temp_directory_path() / ("pkcs11-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  {
    // Each rig lives in its own scope, so it is torn down before the next one starts. A non-empty
    // Start result counts as failure.
    Rigs::Pkcs11TestRig rig(root / "softhsm");
    if (!rig.StartSoftHsm("bench").empty()) return 1;
    // The key gets id 01 and label bench: the agent finds it by label, while pkcs11-tool finds it
    // by id.
    if (Run({"pkcs11-tool", "--module", Rigs::kSoftHsmModule, "--login", "--pin", Rigs::kSoftHsmUserPin,
             "--keypairgen", "--key-type", "rsa:2048", "--id", "01", "--label", "bench"}) != 0) {
      return 1;
    }
    const double agent =
        AgentSignatures(Rigs::kSoftHsmModule, (root / "store").string(), Rigs::kSoftHsmUserPin, "bench", count);
    Report("SoftHSM2", agent, ToolSignatures(Rigs::kSoftHsmModule, Rigs::kSoftHsmUserPin, root, count, "01"));
  }
  {
    Rigs::Pkcs11TestRig rig(root / "tpm");
    if (!rig.StartTpm().empty()) return 1;
    const std::string store = (root / "tpm-store").string();
    std::filesystem::create_directories(store);
    // The three tpm2_ptool steps run with the store exported, and || stops at the first failure.
    if (Run({"tpm2_ptool", "init"}, store) != 0 ||
        Run({"tpm2_ptool", "addtoken", "--pid", "1", "--sopin", "bench-so", "--userpin", "1234", "--label", "bench"},
            store) != 0 ||
        Run({"tpm2_ptool", "addkey", "--label", "bench", "--key-label", "bench", "--id", "01", "--algorithm",
             "rsa2048", "--userpin", "1234"},  // tpm2_ptool stores the id as text: bytes 30 31
            store) != 0) {
      return 1;
    }
    const double agent = AgentSignatures(Rigs::kTpm2Pkcs11Module, store, "1234", "bench", tpm_count);
    // pkcs11-tool needs the store exported as well, so every one of its runs gets it.
    Report("tpm2 on swtpm", agent, ToolSignatures(Rigs::kTpm2Pkcs11Module, "1234", root, tpm_count, "3031", store));
  }
  std::filesystem::remove_all(root);
  return 0;
} catch (const Varnel::Agent::Tpm::Pkcs11Exception& error) {
  std::fprintf(stderr, "PKCS#11 %s failed with CKR 0x%X\n", error.Operation().c_str(), error.ReturnCode());
  return 1;
}
