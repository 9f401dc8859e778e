// Guards the switch of the identity to a new key (re-enrollment, rotation).
// It remembers the identity key file and agent.crt as they were before the
// new key is put in place. Should writing the new identity files then fail
// while agent.crt still holds the previous certificate, Restore puts the
// previous key file back, so that certificate keeps its key. Once agent.crt
// holds the new certificate the new key stays, since it belongs to it.
//
// Used on the caller's thread for one switch; holds the previous key file's
// bytes (a sealed blob or a key reference, never a clear key) until it dies.
#ifndef VARNEL_AGENT_IDENTITY_IDENTITY_KEY_ROLLBACK_H_
#define VARNEL_AGENT_IDENTITY_IDENTITY_KEY_ROLLBACK_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace Varnel::Agent::Identity {

class IdentityKeyRollback {
 public:
  // Reads both files as they are now (an absent file is remembered as absent).
  IdentityKeyRollback(std::filesystem::path key_file, std::filesystem::path certificate_file);

  // Puts the previous key file back when agent.crt is unchanged; never throws
  // (call it from a catch block before rethrowing).
  void Restore() const noexcept;

 private:
  static std::optional<std::vector<std::uint8_t>> TryRead(const std::filesystem::path& path);

  std::filesystem::path key_file_;
  std::filesystem::path certificate_file_;
  std::optional<std::vector<std::uint8_t>> previous_key_;
  std::optional<std::vector<std::uint8_t>> previous_certificate_;
};

}  // namespace Varnel::Agent::Identity

#endif  // VARNEL_AGENT_IDENTITY_IDENTITY_KEY_ROLLBACK_H_
