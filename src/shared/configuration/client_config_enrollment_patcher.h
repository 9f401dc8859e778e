// The only writer of agent.conf: sets the server URL, identity and storage
// paths and optionally the key custody after an enrollment or a custody
// fall-back (or only the custody), and drops the one-time EnrollmentToken.
//
// Edits the main file line by line; certificate blocks, comments, Include
// lines and unknown lines are written back byte for byte, and included files
// are never written. The file is replaced through a temporary file in the
// same directory and a rename, keeping its mode and owner. Stateless; any
// thread (two racing writers each produce a complete file; the last wins).
#ifndef VARNEL_SHARED_CONFIGURATION_CLIENT_CONFIG_ENROLLMENT_PATCHER_H_
#define VARNEL_SHARED_CONFIGURATION_CLIENT_CONFIG_ENROLLMENT_PATCHER_H_

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shared/configuration/atomic_file_replacer.h"
#include "shared/base/ascii_text.h"

namespace Varnel::Shared::Configuration {

class ClientConfigEnrollmentPatcher {
 public:
  struct EnrollmentPatch {
    std::string ServerUrl;
    std::string IdentityPath;
    std::string CertificateStoragePath;
    std::optional<std::string> KeyCustody;
  };

  // Throws ArgumentError for a blank path or a patch without server URL,
  // identity path or storage path, or with a value holding CR or LF.
  static void Apply(std::string_view config_path, const EnrollmentPatch& patch);

  // True when a global EnrollmentToken line was dropped and the file
  // rewritten; false when the file is missing or holds no token.
  static bool RemoveEnrollmentToken(std::string_view config_path);

  // The custody-only patch: every global KeyCustody line becomes
  // "KeyCustody <custody>", or one such line goes before the first
  // certificate block (at the end when there is none). Nothing else changes.
  static std::vector<std::string> WithKeyCustody(const std::vector<std::string>& lines, std::string_view custody);
  // Rewrites the existing file at `config_path` with WithKeyCustody(); a
  // missing file is an IoError, a blank or multi-line custody an
  // ArgumentError.
  static void ApplyKeyCustody(const std::string& config_path, std::string_view custody);

  // Replaces `path` with `lines` joined by "\n", one final "\n", as UTF-8 with
  // a byte-order mark, through ".<name>.enroll-<32 hex>" and a rename. On
  // failure the original is untouched and no temporary file remains.
  static void WriteAtomically(const std::string& path, const std::vector<std::string>& lines);
  // Same, through `replacer` (tests make its rename fail).
  static void WriteAtomically(const std::string& path, const std::vector<std::string>& lines,
                              const AtomicFileReplacer& replacer);

  using KeySet = std::set<std::string, Base::CaseInsensitiveLess>;
  static std::vector<std::string> BuildMissingLines(const EnrollmentPatch& patch, const KeySet& updated_keys);
  static bool TryGetPatchValue(const EnrollmentPatch& patch, std::string_view key, std::string& value);
  static std::string CanonicalKey(std::string_view key);
  static bool TryParseGlobalDirective(std::string_view logical_line, std::string& key);
  static std::string_view StripComment(std::string_view line);
};

}  // namespace Varnel::Shared::Configuration

#endif  // VARNEL_SHARED_CONFIGURATION_CLIENT_CONFIG_ENROLLMENT_PATCHER_H_
