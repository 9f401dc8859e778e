// The process the crash-safety tests kill: it rewrites files through the
// real code in an endless loop until it is killed.
//
//   varnel_crash_helper agent-conf <agent.conf>
//       enrollment patches and custody rewrites of agent.conf, alternating
//       between two complete settings ("https://a0.crash.test" / "a1").
//   varnel_crash_helper identity-renewal <agent.conf> <material dir>
//       the identity files of a renewal, alternating between
//       <material>/answer-0.json and answer-1.json (same key, its SPKI in
//       <material>/identity.spki).
//   varnel_crash_helper identity-rotation <agent.conf> <material dir>
//       key rotations of a TPM identity, alternating between the keys
//       "agent-rotate-crash0" and "agent-rotate-crash1" with the certificates
//       of <material>/answer-0.json and answer-1.json (their SPKIs in
//       <material>/key-0.spki and key-1.spki).
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/identity/agent_identity_credential_response.h"
#include "agent/identity/agent_identity_renewal_cycle_service.h"
#include "shared/keys/agent_private_key_reference.h"
#include "shared/configuration/client_config_enrollment_patcher.h"
#include "shared/configuration/client_config_loader.h"

namespace {

using namespace Varnel;
using Shared::Configuration::ClientConfigEnrollmentPatcher;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Tells the test once the first complete write is done, so its random kill
// delay falls on later writes whatever the start-up costs.
bool SignalLoopStart() { return ::write(STDOUT_FILENO, "r", 1) == 1; }

int RewriteAgentConf(const std::string& config_path) {
  for (unsigned long i = 0;; ++i) {
    if (i == 1 && !SignalLoopStart()) return 3;
    const std::string n = std::to_string(i % 2);
    ClientConfigEnrollmentPatcher::Apply(
        config_path, {"https://a" + n + ".crash.test", "/var/lib/varnel-crash/identity-" + n,
                      "/var/lib/varnel-crash/storage-" + n, i % 2 ? "software_sealed" : "tpm"});
    ClientConfigEnrollmentPatcher::ApplyKeyCustody(config_path, i % 2 ? "software_sealed" : "tpm");
  }
}

int RewriteIdentity(const std::string& config_path, const std::string& material) {
  const auto config = Shared::Configuration::ClientConfigLoader::Load(config_path);
  const std::string spki_text = ReadAll(material + "/identity.spki");
  const std::vector<std::uint8_t> spki(spki_text.begin(), spki_text.end());
  std::vector<Agent::Identity::VerifiedCredentialResponse> answers;
  for (int v = 0; v < 2; ++v) {
    answers.push_back(Agent::Identity::AgentIdentityCredentialWriter::Verify(
        Agent::Identity::AgentCredentialResponse::Parse(ReadAll(material + "/answer-" + std::to_string(v) + ".json")),
        spki));
  }
  const auto start = std::chrono::system_clock::now();
  for (unsigned long i = 0;; ++i) {
    if (i == 1 && !SignalLoopStart()) return 3;
    Agent::Identity::AgentIdentityCredentialWriter::WriteIdentityResponseAsync(config, answers[i % 2], std::nullopt,
                                                                         start + std::chrono::seconds(i));
  }
}

int RotateIdentity(const std::string& config_path, const std::string& material) {
  const auto config = Shared::Configuration::ClientConfigLoader::Load(config_path);
  std::vector<Agent::Identity::VerifiedCredentialResponse> answers;
  std::vector<Shared::Keys::AgentPrivateKeyReference> keys;
  for (int v = 0; v < 2; ++v) {
    const std::string spki_text = ReadAll(material + "/key-" + std::to_string(v) + ".spki");
    answers.push_back(Agent::Identity::AgentIdentityCredentialWriter::Verify(
        Agent::Identity::AgentCredentialResponse::Parse(ReadAll(material + "/answer-" + std::to_string(v) + ".json")),
        std::vector<std::uint8_t>(spki_text.begin(), spki_text.end())));
    Shared::Keys::AgentPrivateKeyReference key;
    key.TokenLabel = "varnel-agent";
    key.ObjectLabel = "agent-rotate-crash" + std::to_string(v);
    keys.push_back(key);
  }
  const auto start = std::chrono::system_clock::now();
  for (unsigned long i = 0;; ++i) {
    if (i == 1 && !SignalLoopStart()) return 3;
    Agent::Identity::AgentIdentityRenewalCycleService::CommitRotation(config, keys[i % 2], answers[i % 2],
                                                                      start + std::chrono::seconds(i));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "agent-conf") return RewriteAgentConf(args[1]);
  if (args.size() == 3 && args[0] == "identity-renewal") return RewriteIdentity(args[1], args[2]);
  if (args.size() == 3 && args[0] == "identity-rotation") return RotateIdentity(args[1], args[2]);
  return 2;
}
