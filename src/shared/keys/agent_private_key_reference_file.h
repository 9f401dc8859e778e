// Reads and writes key-reference files (names ending ".keyref"): one JSON
// object with "version", "storage" (a number), "pkcs11_uri", "token_label",
// "object_label", "algorithm" and "is_identity_key" in that order, indented
// by two spaces, ending with one "\n".
//
// Writes go to a temporary file in the same directory (mode 0600, directory
// created 0700 when missing) and are renamed into place, so a reader never
// sees half a file. Stateless; any thread (concurrent writers of one file are
// not coordinated).
#ifndef VARNEL_SHARED_KEYS_AGENT_PRIVATE_KEY_REFERENCE_FILE_H_
#define VARNEL_SHARED_KEYS_AGENT_PRIVATE_KEY_REFERENCE_FILE_H_

#include <optional>
#include <string>
#include <string_view>

#include "shared/keys/agent_private_key_reference.h"

namespace Varnel::Shared::Keys {

class AgentPrivateKeyReferenceFile {
 public:
  // The operator sentence TryRead reports for every ordinary failure.
  static constexpr std::string_view kGenericFailure =
      "The operation could not be completed. Try again or contact support.";

  // Errors, in order: blank path -> ArgumentError "Path is required.";
  // no file -> IoError "Key reference file not found: <path>"; malformed JSON
  // or a wrong value type -> JsonError; the literal null -> InvalidStateError
  // "Key reference file is empty: <path>"; version other than 1 ->
  // InvalidStateError "Unsupported key reference version in <path>.";
  // blank object label -> InvalidStateError "Key reference file missing
  // object label: <path>.".
  static AgentPrivateKeyReference Read(std::string_view path);

  // Read(); an I/O, JSON or invalid-state failure gives false with
  // kGenericFailure in `error` (and `reference` untouched); a blank path
  // still throws. On success true and `error` cleared.
  static bool TryRead(std::string_view path, AgentPrivateKeyReference& reference, std::string& error);

  // The file text Write() produces.
  static std::string Serialize(const AgentPrivateKeyReference& reference);

  // Blank path -> ArgumentError "Path is required.". Creates the parent
  // directory and replaces an existing file atomically.
  static void Write(std::string_view path, const AgentPrivateKeyReference& reference);
};

}  // namespace Varnel::Shared::Keys

#endif  // VARNEL_SHARED_KEYS_AGENT_PRIVATE_KEY_REFERENCE_FILE_H_
