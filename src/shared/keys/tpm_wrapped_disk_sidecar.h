// The JSON sidecar beside a TPM-wrapped key blob (names ending
// ".tpmwrap.json"): the TPM-sealed data key and the labels that open the
// blob. Compact JSON, seven properties in a fixed order, no final newline.
// Plain value plus its only reader and writer; any thread (one file per call).
#ifndef VARNEL_SHARED_KEYS_TPM_WRAPPED_DISK_SIDECAR_H_
#define VARNEL_SHARED_KEYS_TPM_WRAPPED_DISK_SIDECAR_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace Varnel::Shared::Keys {

struct TpmWrappedDiskSidecar {
  static constexpr std::string_view kMissing = "TPM-wrapped disk sidecar is missing.";
  static constexpr std::string_view kUnreadable = "TPM-wrapped disk sidecar could not be read.";
  static constexpr std::string_view kInvalid = "TPM-wrapped disk sidecar is invalid.";

  std::int32_t Version = 1;
  std::string Storage = "tpm_wrapped_disk";
  std::string ObjectLabel;
  std::string WrapKeyLabel = "varnel-dek-wrap";
  // The 32-byte data key as sealed by the TPM, standard Base64.
  std::string WrappedDekBase64;
  std::string Algorithm = "rsa_2048";
  bool IsIdentityKey = false;

  // {"version":1,"storage":...,"is_identity_key":false} exactly.
  static std::string Serialize(const TpmWrappedDiskSidecar& sidecar);

  // Writes Serialize() through a temporary file and a rename (mode 0600).
  // The caller creates the directory. File-system failures throw IoError.
  static void Write(std::string_view path, const TpmWrappedDiskSidecar& sidecar);

  // No file: false, kMissing. Unreadable or not JSON (or a wrongly typed
  // value): false, kUnreadable. An object with version 1: true, `error`
  // cleared. Otherwise (another version, the literal null, a non-object):
  // false, kInvalid, with `sidecar` set to what was parsed when it was an
  // object. Absent properties read as 0 / "" / false.
  static bool TryRead(std::string_view path, TpmWrappedDiskSidecar& sidecar, std::string& error);

  friend bool operator==(const TpmWrappedDiskSidecar&, const TpmWrappedDiskSidecar&) = default;
};

}  // namespace Varnel::Shared::Keys

#endif  // VARNEL_SHARED_KEYS_TPM_WRAPPED_DISK_SIDECAR_H_
