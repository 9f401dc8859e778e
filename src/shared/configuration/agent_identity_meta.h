// The identity.meta.json record: how the identity key is held and when the
// identity was enrolled and last rotated.
//
// Enrollment writes it for a new identity; renewal and rotation read it and
// write it again. The file is one JSON object in snake_case, indented by two
// spaces, nulls written, no final line feed. The reader also accepts an older
// camelCase form. Plain value; the static functions are stateless and may be
// called from any thread (callers serialise writes to one file).
#ifndef VARNEL_SHARED_CONFIGURATION_AGENT_IDENTITY_META_H_
#define VARNEL_SHARED_CONFIGURATION_AGENT_IDENTITY_META_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/keys/agent_identity_custody_profile_kind.h"

namespace Varnel::Shared::Configuration {

struct AgentIdentityMeta {
  using TimePoint = std::chrono::system_clock::time_point;
  using CustodyProfileKind = Keys::AgentIdentityCustodyProfileKind;

  std::int32_t Version = 1;
  CustodyProfileKind CustodyProfile = CustodyProfileKind::TpmBacked;
  std::string HardwareProtection;
  std::string Risk;
  std::optional<TimePoint> EnrolledAtUtc;
  std::optional<TimePoint> LastRotationAtUtc;
  std::optional<std::string> PublicKeyFingerprint;

  bool operator==(const AgentIdentityMeta&) const = default;

  // A new record for `profile` with its fixed descriptions, enrolled now
  // (`now` is truncated to the file's 100-ns resolution).
  static AgentIdentityMeta ForCustody(CustodyProfileKind profile, std::optional<std::string> fingerprint);
  static AgentIdentityMeta ForCustody(CustodyProfileKind profile, std::optional<std::string> fingerprint,
                                      TimePoint now);

  // Creates the directory when missing and writes the file in place.
  // File-system failures propagate as IoError.
  static void Write(const std::string& path, const AgentIdentityMeta& meta);

  // False for a missing file or content neither reader accepts; a read
  // failure of the first read propagates.
  static bool TryRead(const std::string& path, std::optional<AgentIdentityMeta>& meta);
  static bool TryReadLegacyCamelCase(std::string_view json, std::optional<AgentIdentityMeta>& meta);

  // The exact file text Write produces.
  static std::string Serialize(const AgentIdentityMeta& meta);
  // Parses the file format strictly; throws JsonError. A document without
  // "custody_profile" is refused (it is left to the legacy reader) rather
  // than read as tpm_backed; other missing properties keep their defaults.
  static AgentIdentityMeta Deserialize(std::string_view json);

  // "2026-03-01T10:15:30.1234567Z"; trailing zero digits of the fraction
  // omitted, a whole second without fraction.
  static std::string FormatUtc(TimePoint time);
  // An ISO 8601 date-time ("Z", an offset or none, read as UTC); nullopt
  // when the text is no such date-time or lies outside what TimePoint can
  // hold (before 1678 or after April 2262).
  static std::optional<TimePoint> ParseDateTime(std::string_view text);
};

}  // namespace Varnel::Shared::Configuration

#endif  // VARNEL_SHARED_CONFIGURATION_AGENT_IDENTITY_META_H_
