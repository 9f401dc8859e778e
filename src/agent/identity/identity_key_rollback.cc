/*
 * Records the identity key file and the certificate at construction. Restore writes the old key
 * bytes back only when a key existed before and the certificate on disk still equals the recorded
 * one.
 */
#include "agent/identity/identity_key_rollback.h"

#include <system_error>
#include <utility>

#include "shared/keys/key_file_writer.h"

namespace Varnel::Agent::Identity {

using Shared::Keys::KeyFileWriter;

IdentityKeyRollback::IdentityKeyRollback(std::filesystem::path key_file, std::filesystem::path certificate_file)
    : key_file_(std::move(key_file)),
      certificate_file_(std::move(certificate_file)),
      previous_key_(TryRead(key_file_)),
      previous_certificate_(TryRead(certificate_file_)) {}

std::optional<std::vector<std::uint8_t>> IdentityKeyRollback::TryRead(const std::filesystem::path& path) {
  std::error_code error;
  // A missing file, a non-regular file or an error while checking all become nullopt, so "absent
  // before" compares equal to "absent now".
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return KeyFileWriter::ReadAll(path);
}

void IdentityKeyRollback::Restore() const noexcept {
  // With no previous key there is nothing to put back, and the new key is left in place.
  if (!previous_key_.has_value()) return;
  try {
    // Also true when both readings are absent: no certificate before and none now still restores
    // the key.
    if (TryRead(certificate_file_) != previous_certificate_) return;  // the new certificate is in place
    KeyFileWriter::WriteAtomically(key_file_, *previous_key_);
  } catch (...) {
    // The original failure is what the caller reports.
  }
}

}  // namespace Varnel::Agent::Identity
