#include "shared/keys/agent_private_key_reference_file.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "shared/diagnostics/errors.h"
#include "shared/keys/key_file_writer.h"
#include "shared/base/ascii_text.h"

namespace Varnel::Shared::Keys {
namespace {

using Diagnostics::InvalidStateError;
using Diagnostics::IoError;
using Diagnostics::JsonError;
using nlohmann::ordered_json;

// A missing or null property reads as the zero value of its type.
std::string ReadText(const ordered_json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) throw JsonError(std::string("The key reference property \"") + name + "\" must be a string.");
  return it->get<std::string>();
}

std::int32_t ReadInt(const ordered_json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) {
    throw JsonError(std::string("The key reference property \"") + name + "\" must be a whole number.");
  }
  const auto value = it->get<std::int64_t>();
  if (value < INT32_MIN || value > INT32_MAX) {
    throw JsonError(std::string("The key reference property \"") + name + "\" is out of range.");
  }
  return static_cast<std::int32_t>(value);
}

bool ReadBool(const ordered_json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw JsonError(std::string("The key reference property \"") + name + "\" must be true or false.");
  return it->get<bool>();
}

}  // namespace

AgentPrivateKeyReference AgentPrivateKeyReferenceFile::Read(std::string_view path) {
  if (Base::IsBlank(path)) throw Diagnostics::ArgumentError("Path is required.");
  const std::string file(path);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) throw IoError("Key reference file not found: " + file);
  const std::vector<std::uint8_t> bytes = KeyFileWriter::ReadAll(file);
  ordered_json document;
  try {
    document = ordered_json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& e) {
    throw JsonError("The key reference file " + file + " is not valid JSON.");
  }
  if (document.is_null()) throw InvalidStateError("Key reference file is empty: " + file);
  if (!document.is_object()) throw JsonError("The key reference file " + file + " does not hold a JSON object.");

  AgentPrivateKeyReference reference;
  reference.Version = ReadInt(document, "version");
  const std::int32_t storage = ReadInt(document, "storage");
  reference.Storage = static_cast<AgentKeyCustodyKind>(storage);
  reference.Pkcs11Uri = ReadText(document, "pkcs11_uri");
  reference.TokenLabel = ReadText(document, "token_label");
  reference.ObjectLabel = ReadText(document, "object_label");
  reference.Algorithm = ReadText(document, "algorithm");
  reference.IsIdentityKey = ReadBool(document, "is_identity_key");

  if (reference.Version != 1) throw InvalidStateError("Unsupported key reference version in " + file + ".");
  if (Base::IsBlank(reference.ObjectLabel)) {
    throw InvalidStateError("Key reference file missing object label: " + file + ".");
  }
  if (storage < 0 || storage > 2) {
    throw InvalidStateError("Key reference file " + file + " names an unknown key storage (" +
                            std::to_string(storage) + ").");
  }
  return reference;
}

bool AgentPrivateKeyReferenceFile::TryRead(std::string_view path, AgentPrivateKeyReference& reference,
                                           std::string& error) {
  try {
    reference = Read(path);
    error.clear();
    return true;
  } catch (const IoError&) {
  } catch (const JsonError&) {
  } catch (const InvalidStateError&) {
  }
  error = std::string(kGenericFailure);
  return false;
}

std::string AgentPrivateKeyReferenceFile::Serialize(const AgentPrivateKeyReference& reference) {
  ordered_json document = ordered_json::object();
  document["version"] = reference.Version;
  document["storage"] = static_cast<std::int32_t>(reference.Storage);
  document["pkcs11_uri"] = reference.Pkcs11Uri;
  document["token_label"] = reference.TokenLabel;
  document["object_label"] = reference.ObjectLabel;
  document["algorithm"] = reference.Algorithm;
  document["is_identity_key"] = reference.IsIdentityKey;
  std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  while (!text.empty() && Base::IsAsciiSpace(text.back())) text.pop_back();
  text.push_back('\n');
  return text;
}

void AgentPrivateKeyReferenceFile::Write(std::string_view path, const AgentPrivateKeyReference& reference) {
  if (Base::IsBlank(path)) throw Diagnostics::ArgumentError("Path is required.");
  KeyFileWriter::WriteAtomically(std::filesystem::path(std::string(path)), Serialize(reference));
}

}  // namespace Varnel::Shared::Keys
