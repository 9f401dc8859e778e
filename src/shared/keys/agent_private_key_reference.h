// The pointer to a private key that the agent does not keep as a PEM file: a
// TPM object, a TPM-wrapped blob or a software-sealed blob. A plain value;
// AgentPrivateKeyReferenceFile is the only reader and writer of its file form.
//
// Text fields hold "" where nothing is known (an absent JSON value reads as
// ""). Any thread may use a copy it owns.
#ifndef VARNEL_SHARED_KEYS_AGENT_PRIVATE_KEY_REFERENCE_H_
#define VARNEL_SHARED_KEYS_AGENT_PRIVATE_KEY_REFERENCE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/keys/agent_key_custody_kind.h"

namespace Varnel::Shared::Keys {

struct AgentPrivateKeyReference {
  // Format version; only 1 is accepted on reading.
  std::int32_t Version = 1;
  // Where the key lives; written as the JSON number 0, 1 or 2.
  AgentKeyCustodyKind Storage = AgentKeyCustodyKind::Tpm;
  // Full PKCS#11 URI of a TPM-held key (may carry object handles).
  std::string Pkcs11Uri;
  std::string TokenLabel;
  // The key's label in its store; never blank in a file.
  std::string ObjectLabel;
  // Key algorithm word ("rsa_2048", "rsa_4096", "ecdsa_p256", ...).
  std::string Algorithm = "rsa_2048";
  bool IsIdentityKey = false;

  // The stored Pkcs11Uri when not blank; otherwise
  // "pkcs11:token=<token>;object=<object>;type=private" with the labels
  // percent-encoded outside the RFC 7512 unreserved set.
  std::string BuildPkcs11Uri() const;

  // The URI for the OpenSSL PKCS#11 provider or engine, which must not carry
  // object handles: with both labels set, the label form above (the stored URI
  // ignored); otherwise BuildPkcs11Uri() split at ";" with empty parts
  // dropped, parts trimmed, parts beginning "handle=" or "public=" (any case;
  // after the scheme for the first part) removed, joined with ";".
  std::string BuildOpenSslPkcs11Uri() const;

  // Not blank, at least 7 characters, ends with ".keyref" in any case.
  static bool IsKeyReferencePath(std::string_view path) noexcept;

  // False for a blank path, a path that names no existing regular file, and a
  // key-reference path; otherwise whether the file's first line contains (any
  // case) "BEGIN PRIVATE KEY", "BEGIN RSA PRIVATE KEY" or "BEGIN EC PRIVATE
  // KEY". A read error gives false; a denied open throws IoError.
  static bool LooksLikePemPrivateKeyFile(std::string_view path);

  // Percent-encodes every byte outside the RFC 7512 unreserved set
  // (ALPHA / DIGIT / "-" / "." / "_" / "~") for a path attribute value.
  static std::string PercentEncodePkcs11Value(std::string_view value);

  friend bool operator==(const AgentPrivateKeyReference&, const AgentPrivateKeyReference&) = default;
};

// The file name under which a key reference is stored when a caller names a
// key output path.
class AgentPrivateKeyReferencePath {
 public:
  // Blank: ArgumentError "Key output path is required."; a key-reference path
  // unchanged; a path ending ".key" (letters in any case) gets ".keyref" in
  // place of those four characters; any other path gets ".keyref" appended.
  static std::string Normalize(std::string_view key_output_path);
};

}  // namespace Varnel::Shared::Keys

#endif  // VARNEL_SHARED_KEYS_AGENT_PRIVATE_KEY_REFERENCE_H_
