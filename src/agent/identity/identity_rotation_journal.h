// Makes an identity key rotation safe against a crash at any point.
//
// Before the rotation touches the identity directory it records, in one file
// written by temporary file and rename, everything the switch needs: the new
// identity key files' bytes (a key reference, a sealed blob or a TPM-wrapped
// blob with its sidecar, never a clear key) and the server's verified answer. The switch then writes the key file
// and the identity files and removes the record. A crash in between leaves
// the record behind, and Replay (run at start-up before the identity is
// checked, and at the start of every renewal cycle) finishes the switch from
// it, so the key and agent.crt always end up belonging together.
//
// Static; callers serialise use of one identity directory (the renewal
// worker and start-up never run at once).
#ifndef VARNEL_AGENT_IDENTITY_IDENTITY_ROTATION_JOURNAL_H_
#define VARNEL_AGENT_IDENTITY_IDENTITY_ROTATION_JOURNAL_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/identity/agent_identity_credential_response.h"
#include "shared/configuration/client_config.h"

namespace Varnel::Agent::Identity {

class IdentityRotationJournal {
 public:
  static constexpr std::string_view kFileName = "identity.rotation.json";

  struct Record {
    // The identity key files by their names in the identity directory
    // ("client.keyref"; "agent.key.enc"; the TPM-wrapped blob, then its
    // sidecar), each with what it is to hold, written in this order.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> KeyFiles;
    AgentCredentialResponse Answer;
    std::chrono::system_clock::time_point RotatedAt;
  };

  // Records a switch about to happen (file mode 0600). IoError on failure.
  static void Write(const Shared::Configuration::ClientConfig& config, const Record& record);

  // Finishes a recorded switch and removes the record; false when there is
  // none. A record that cannot be read is removed (it was never complete,
  // since it is written by rename). Failures while writing the identity
  // files propagate and leave the record for the next replay.
  static bool Replay(const Shared::Configuration::ClientConfig& config, std::chrono::system_clock::time_point now);

  static void Remove(const Shared::Configuration::ClientConfig& config);
};

}  // namespace Varnel::Agent::Identity

#endif  // VARNEL_AGENT_IDENTITY_IDENTITY_ROTATION_JOURNAL_H_
