#include "agent/keys/key_store_files.h"

#include <sys/stat.h>

#include <system_error>

#include "shared/diagnostics/errors.h"
#include "shared/keys/reserved_key_labels.h"

namespace Varnel::Agent::Keys::KeyStoreFiles {

bool IsIdentityKey(std::string_view label, bool is_identity_key) {
  return is_identity_key || label == Shared::Keys::ReservedKeyLabels::kIdentityLabel;
}

bool RegularFileExists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void RemoveIfPresent(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::remove(path, error) && error && error != std::errc::no_such_file_or_directory) {
    throw Shared::Diagnostics::IoError("Could not delete the key file " + path.string() + ": " + error.message() + ".");
  }
}

std::shared_ptr<const Shared::Keys::AgentPrivateKeyReference> MakeReference(Shared::Keys::AgentKeyCustodyKind storage,
                                                                           std::string_view label,
                                                                           std::string algorithm,
                                                                           bool is_identity_key) {
  auto reference = std::make_shared<Shared::Keys::AgentPrivateKeyReference>();
  reference->Version = 1;
  reference->Storage = storage;
  reference->ObjectLabel = std::string(label);
  reference->Algorithm = std::move(algorithm);
  reference->IsIdentityKey = is_identity_key;
  return reference;
}

}  // namespace Varnel::Agent::Keys::KeyStoreFiles
