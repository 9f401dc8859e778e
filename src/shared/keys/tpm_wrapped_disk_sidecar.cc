/*
 * Reads and writes the TPM-wrapped disk sidecar as a JSON object. Serialize emits the fields in a
 * fixed order and Write hands that text to KeyFileWriter. TryRead stats the file, parses it,
 * type-checks each known property and maps each failure to one of the three fixed error sentences.
 * Property values of the wrong JSON type are signalled with the local WrongType exception, so one
 * catch covers them all.
 */
#include "shared/keys/tpm_wrapped_disk_sidecar.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "shared/diagnostics/errors.h"
#include "shared/keys/key_file_writer.h"

namespace Varnel::Shared::Keys {
namespace {

using nlohmann::ordered_json;

// The value's type is wrong for the record: the file counts as unreadable.
struct WrongType {};

// An absent or null property reads as an empty string. Any other non-string type throws WrongType,
// which TryRead reports as unreadable.
std::string Text(const ordered_json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) throw WrongType{};
  return it->get<std::string>();
}

}  // namespace

std::string TpmWrappedDiskSidecar::Serialize(const TpmWrappedDiskSidecar& sidecar) {
  // ordered_json keeps insertion order, which is what gives the fixed property order.
  ordered_json document = ordered_json::object();
  document["version"] = sidecar.Version;
  document["storage"] = sidecar.Storage;
  document["object_label"] = sidecar.ObjectLabel;
  document["wrap_key_label"] = sidecar.WrapKeyLabel;
  document["wrapped_dek"] = sidecar.WrappedDekBase64;
  document["algorithm"] = sidecar.Algorithm;
  document["is_identity_key"] = sidecar.IsIdentityKey;
  // Indent -1 gives compact output with no trailing newline, and invalid UTF-8 in a field is
  // replaced instead of throwing.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void TpmWrappedDiskSidecar::Write(std::string_view path, const TpmWrappedDiskSidecar& sidecar) {
  KeyFileWriter::WriteAtomically(std::filesystem::path(std::string(path)), Serialize(sidecar));
}

bool TpmWrappedDiskSidecar::TryRead(std::string_view path, TpmWrappedDiskSidecar& sidecar, std::string& error) {
  const std::string file(path);
  struct stat st {};
  // A stat failure of any kind, not only a missing file, is reported as kMissing.
  if (file.empty() || ::stat(file.c_str(), &st) != 0) {
    error = std::string(kMissing);
    return false;
  }
  ordered_json document;
  try {
    const std::vector<std::uint8_t> bytes = KeyFileWriter::ReadAll(file);
    document = ordered_json::parse(bytes.begin(), bytes.end());
  } catch (const Diagnostics::IoError&) {
    error = std::string(kUnreadable);
    return false;
  } catch (const nlohmann::json::exception&) {
    error = std::string(kUnreadable);
    return false;
  }
  // Valid JSON that is not an object, including the literal null or an array, is reported as
  // invalid rather than unreadable.
  if (!document.is_object()) {
    error = std::string(kInvalid);
    return false;
  }
  TpmWrappedDiskSidecar parsed;
  try {
    auto version = document.find("version");
    if (version == document.end() || version->is_null()) {
      parsed.Version = 0;
    } else if (version->is_number_integer()) {
      const auto value = version->get<std::int64_t>();
      // A version outside the int32 range reads as 0 and so fails the version check below. A
      // non-integer such as the string "1" or 1.5 is a type error.
      parsed.Version = (value < INT32_MIN || value > INT32_MAX) ? 0 : static_cast<std::int32_t>(value);
    } else {
      throw WrongType{};
    }
    parsed.Storage = Text(document, "storage");
    parsed.ObjectLabel = Text(document, "object_label");
    parsed.WrapKeyLabel = Text(document, "wrap_key_label");
    parsed.WrappedDekBase64 = Text(document, "wrapped_dek");
    parsed.Algorithm = Text(document, "algorithm");
    auto identity = document.find("is_identity_key");
    if (identity == document.end() || identity->is_null()) {
      parsed.IsIdentityKey = false;
    } else if (identity->is_boolean()) {
      parsed.IsIdentityKey = identity->get<bool>();
    } else {
      throw WrongType{};
    }
  } catch (const WrongType&) {
    error = std::string(kUnreadable);
    return false;
  }
  // Assigned before the version check so a caller can inspect what an invalid file held; unknown
  // properties are ignored.
  sidecar = parsed;
  if (parsed.Version != 1) {
    error = std::string(kInvalid);
    return false;
  }
  error.clear();
  return true;
}

}  // namespace Varnel::Shared::Keys
