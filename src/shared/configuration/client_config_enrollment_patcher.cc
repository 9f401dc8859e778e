/*
 * Rewrites agent.conf for enrollment. Apply first checks every patch value, then reads the file
 * into lines and runs one shared walk, RewriteGlobalDirectives. That walk keeps certificate blocks
 * and unrelated lines, replaces patched global keys in place and drops EnrollmentToken lines. Keys
 * the walk did not meet are built by BuildMissingLines and placed before the first certificate
 * block by InsertGlobalLines. WithKeyCustody and RemoveEnrollmentToken reuse the same walk with
 * their own edit callbacks. Every write goes through WriteAtomically, which joins the lines with
 * LF after a byte-order mark and hands the bytes to an AtomicFileReplacer under a random temporary
 * name.
 */
#include "shared/configuration/client_config_enrollment_patcher.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <random>
#include <system_error>

#include "shared/base/ascii_text.h"
#include "shared/configuration/atomic_file_replacer.h"
#include "shared/configuration/client_config_parser.h"
#include "shared/configuration/file_bytes.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Configuration {
namespace {

namespace fs = std::filesystem;
using Diagnostics::ArgumentError;
using Diagnostics::InvalidStateError;

// Stripped from the front on read and written at the start of every non-empty output, so a file
// that is read and rewritten carries exactly one mark.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// The keys the patcher owns, in canonical spelling. CanonicalKey maps any casing onto these, and
// Apply pre-checks them in this order, so the first bad value in this order is the one reported.
constexpr std::array<std::string_view, 4> kPatchedKeys = {"ServerUrl", "IdentityPath", "CertificateStoragePath",
                                                          "KeyCustody"};

// ^\s*<Certificate\s+ in any case, on a logical line.
bool IsBlockStart(std::string_view logical) {
  constexpr std::string_view kTag = "<certificate";
  // The tag needs at least one more character, and that character must be ASCII space. So
  // "<Certificate \"a\">" opens a block (space at index 12), while "<Certificate>" or
  // "<CertificateX" does not. The input is already trimmed, so leading blanks were allowed.
  if (logical.size() <= kTag.size() || !Base::EqualsIgnoreCase(logical.substr(0, kTag.size()), kTag)) return false;
  return Base::IsAsciiSpace(logical[kTag.size()]);
}

// ^\s*</Certificate\s*>\s*$ in any case, on a logical line.
bool IsBlockEnd(std::string_view logical) {
  constexpr std::string_view kTag = "</certificate";
  if (logical.size() < kTag.size() || !Base::EqualsIgnoreCase(logical.substr(0, kTag.size()), kTag)) return false;
  // Only blanks may sit between the tag name and ">". Both "</Certificate >" and "</Certificate>
  // # end" (comment already stripped) close a block, while "</Certificate> x" does not.
  const std::string_view rest = Base::Trim(logical.substr(kTag.size()));
  return rest == ">";
}

// The comment is removed first, then blanks are trimmed, so "  ServerUrl x  # old" becomes
// "ServerUrl x". Tags and keys are matched on this form, while the raw text is what gets kept.
std::string_view LogicalLine(std::string_view raw) {
  return Base::Trim(ClientConfigEnrollmentPatcher::StripComment(raw));
}

// What a rewrite does with one global directive line.
enum class LineEdit { kKeep, kDrop, kReplace };

// Result of one walk; first_block lets a later insertion land before the first certificate block
// without scanning again.
struct RewrittenLines {
  std::vector<std::string> lines;
  // Where the first certificate block starts in `lines`, if any.
  std::optional<size_t> first_block;
};

// The one walk over agent.conf lines shared by every rewrite: certificate
// blocks, blank lines and comments are kept byte for byte; each global
// directive is shown to `edit` (its key as written), which keeps it, drops it
// or puts `replacement` in its place.
template <typename Edit>
RewrittenLines RewriteGlobalDirectives(const std::vector<std::string>& input, Edit&& edit) {
  RewrittenLines output;
  output.lines.reserve(input.size() + 4);
  // Lines from a start tag up to and including its end tag are copied unchanged and never shown to
  // `edit`, so a block-scoped EnrollmentToken or ServerUrl survives every rewrite.
  bool in_block = false;
  for (const std::string& raw : input) {
    const std::string_view logical = LogicalLine(raw);
    if (in_block) {
      output.lines.push_back(raw);
      if (IsBlockEnd(logical)) in_block = false;
      continue;
    }
    if (IsBlockStart(logical)) {
      // Recorded as the output index before the tag is pushed, so it already accounts for lines
      // dropped or replaced above it.
      if (!output.first_block.has_value()) output.first_block = output.lines.size();
      output.lines.push_back(raw);
      in_block = true;
      continue;
    }
    std::string key;
    // Any non-empty logical line outside a block yields a key, including Include lines and unknown
    // keys; these fall through to the raw copy when `edit` keeps them.
    if (ClientConfigEnrollmentPatcher::TryParseGlobalDirective(logical, key)) {
      std::string replacement;
      switch (edit(std::string_view(key), replacement)) {
        case LineEdit::kDrop:
          continue;
        case LineEdit::kReplace:
          // The replacement is a freshly built line, so the original spacing, casing and trailing
          // comment of a replaced directive are not carried over.
          output.lines.push_back(std::move(replacement));
          continue;
        case LineEdit::kKeep:
          break;
      }
    }
    // Blank lines, comment-only lines and kept directives are pushed in their raw form, bytes
    // unchanged.
    output.lines.push_back(raw);
  }
  return output;
}

// Inserts `lines` before the first certificate block, or at the end.
std::vector<std::string> InsertGlobalLines(RewrittenLines rewritten, const std::vector<std::string>& lines) {
  // With no block, the lines go at the end. For example, first_block 2 puts the new lines at
  // indexes 2 onward and pushes the start tag after them.
  const size_t insert_at = rewritten.first_block.value_or(rewritten.lines.size());
  rewritten.lines.insert(rewritten.lines.begin() + static_cast<std::ptrdiff_t>(insert_at), lines.begin(),
                         lines.end());
  return std::move(rewritten.lines);
}

// The file's lines as bytes (a byte-order mark dropped), split at CR LF, LF
// or CR; a final line break makes no extra line.
std::vector<std::string> ReadLines(const std::string& path) {
  // Bytes are not decoded, so non-UTF-8 bytes in kept lines pass through untouched.
  std::string content = ReadFileBytes(path);
  std::string_view text(content);
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    // CR LF counts as one break, as does a lone CR or LF, so "a\r\nb\rc\n" gives "a", "b", "c". An
    // empty file gives no lines, and "a\n\n" gives "a" and one empty line.
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  return lines;
}

// Four 32-bit draws, each written as eight hex digits from the top nibble down, give the 32
// lowercase digits of the temporary file suffix.
std::string RandomHex32() {
  std::random_device device;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t value = device();
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
  }
  return out;
}

// The text written after a key so that the parser reads back exactly
// `value`. Quotes the value when it holds "#", a double quote or blanks at
// its ends; refuses what no line can carry.
std::string EncodeValue(std::string_view key, std::string_view value) {
  // Checked first because a line break would end the directive and let the rest of the value be
  // read as further lines.
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    throw ArgumentError(std::string(key) + " must not contain a line break.");
  }
  std::string encoded(value);
  // For example, "/opt/my id/#1" holds "#" and is written quoted so the comment stripper keeps it,
  // while "/var/lib/id" is written bare.
  const bool needs_quotes = value.find_first_of("#\"") != std::string_view::npos ||
                            (!value.empty() && (Base::IsAsciiSpace(value.front()) || Base::IsAsciiSpace(value.back())));
  if (needs_quotes) encoded = "\"" + encoded + "\"";
  const std::string line = std::string(key) + " " + encoded;
  // The candidate line goes back through the same stripper and parser the loader uses. The value
  // is accepted only when it comes back identical, which rejects a value such as a"#b whose round
  // trip differs.
  const auto [parsed_key, parsed_value] =
      ClientConfigParser::ParseDirective(Base::Trim(ClientConfigParser::StripComment(line)));
  if (parsed_value != value) {
    throw ArgumentError(std::string(key) + " value '" + std::string(value) +
                        "' cannot be written to agent.conf: it mixes double quotes and \"#\".");
  }
  return encoded;
}

std::string PatchLine(std::string_view canonical_key, std::string_view value) {
  // Always writes the canonical key spelling, whatever casing the file had.
  return std::string(canonical_key) + " " + EncodeValue(canonical_key, value);
}

std::string TrimTrailingSlashes(std::string_view value) {
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  return std::string(value);
}

bool HasCustody(const ClientConfigEnrollmentPatcher::EnrollmentPatch& patch) {
  // An absent or blank custody means the file's KeyCustody lines are left alone and none is added.
  return patch.KeyCustody.has_value() && !Base::IsBlank(*patch.KeyCustody);
}

}  // namespace

std::string_view ClientConfigEnrollmentPatcher::StripComment(std::string_view line) {
  // Delegates to the parser so the patcher and the loader agree on where a comment starts.
  return ClientConfigParser::StripComment(line);
}

bool ClientConfigEnrollmentPatcher::TryParseGlobalDirective(std::string_view logical_line, std::string& key) {
  // Every non-empty logical line counts as a directive, and the key is the text before the first
  // ASCII space. So "IdentityPath /old" gives "IdentityPath", and an Include line gives "Include".
  if (logical_line.empty()) return false;
  size_t blank = 0;
  while (blank < logical_line.size() && !Base::IsAsciiSpace(logical_line[blank])) ++blank;
  key = std::string(logical_line.substr(0, blank));
  return true;
}

std::string ClientConfigEnrollmentPatcher::CanonicalKey(std::string_view key) {
  for (std::string_view canonical : kPatchedKeys) {
    // Matched without regard to case, so "serverurl" becomes "ServerUrl"; any other key comes back
    // as given.
    if (Base::EqualsIgnoreCase(key, canonical)) return std::string(canonical);
  }
  return std::string(key);
}

bool ClientConfigEnrollmentPatcher::TryGetPatchValue(const EnrollmentPatch& patch, std::string_view key,
                                                     std::string& value) {
  if (Base::EqualsIgnoreCase(key, "ServerUrl")) {
    // A ServerUrl replaced in place loses its trailing slashes, while one inserted by
    // BuildMissingLines keeps them.
    value = TrimTrailingSlashes(patch.ServerUrl);
    return true;
  }
  if (Base::EqualsIgnoreCase(key, "IdentityPath")) {
    value = patch.IdentityPath;
    return true;
  }
  if (Base::EqualsIgnoreCase(key, "CertificateStoragePath")) {
    value = patch.CertificateStoragePath;
    return true;
  }
  // KeyCustody counts as a patch key only when the patch carries a non-blank custody; otherwise
  // this returns false and the line is kept. The custody is trimmed here and in BuildMissingLines
  // alike.
  if (Base::EqualsIgnoreCase(key, "KeyCustody") && HasCustody(patch)) {
    value = std::string(Base::Trim(*patch.KeyCustody));
    return true;
  }
  return false;
}

std::vector<std::string> ClientConfigEnrollmentPatcher::BuildMissingLines(const EnrollmentPatch& patch,
                                                                          const KeySet& updated_keys) {
  std::vector<std::string> lines;
  // `updated_keys` compares without case and holds canonical names, so a replaced "serverurl" line
  // suppresses the insertion. Missing keys are emitted in this fixed order, with custody last.
  if (!updated_keys.contains("ServerUrl")) lines.push_back(PatchLine("ServerUrl", patch.ServerUrl));
  if (!updated_keys.contains("IdentityPath")) lines.push_back(PatchLine("IdentityPath", patch.IdentityPath));
  if (!updated_keys.contains("CertificateStoragePath")) {
    lines.push_back(PatchLine("CertificateStoragePath", patch.CertificateStoragePath));
  }
  if (HasCustody(patch) && !updated_keys.contains("KeyCustody")) {
    lines.push_back(PatchLine("KeyCustody", Base::Trim(*patch.KeyCustody)));
  }
  return lines;
}

void ClientConfigEnrollmentPatcher::Apply(std::string_view config_path, const EnrollmentPatch& patch) {
  if (Base::IsBlank(config_path)) throw ArgumentError("Config path is required.");
  if (Base::IsBlank(patch.ServerUrl)) throw ArgumentError("ServerUrl is required.");
  if (Base::IsBlank(patch.IdentityPath)) throw ArgumentError("IdentityPath is required.");
  if (Base::IsBlank(patch.CertificateStoragePath)) throw ArgumentError("CertificateStoragePath is required.");
  // Every value is checked before the file is touched.
  for (std::string_view key : kPatchedKeys) {
    std::string value;
    if (TryGetPatchValue(patch, key, value)) EncodeValue(key, value);
  }
  // The server URL with its slashes is checked as well, because an inserted ServerUrl line writes
  // it that way.
  EncodeValue("ServerUrl", patch.ServerUrl);

  // Blanks around the path are trimmed before it is made absolute and normalised. The directory
  // chain is then created so a first enrollment can write a new file.
  const fs::path full_path = fs::absolute(fs::path(std::string(Base::Trim(config_path)))).lexically_normal();
  std::error_code error;
  if (full_path.has_parent_path()) fs::create_directories(full_path.parent_path(), error);
  if (error) {
    throw Diagnostics::IoError("Could not create directory " + full_path.parent_path().string() + ": " +
                               error.message() + ".");
  }
  // A missing file reads as no lines, so the result holds only the inserted keys.
  const std::vector<std::string> input =
      fs::exists(full_path, error) ? ReadLines(full_path.string()) : std::vector<std::string>();

  KeySet updated;
  RewrittenLines rewritten = RewriteGlobalDirectives(input, [&](std::string_view key, std::string& replacement) {
    // Every global EnrollmentToken line is dropped during the patch, whatever its casing.
    if (Base::EqualsIgnoreCase(key, "EnrollmentToken")) return LineEdit::kDrop;
    std::string value;
    if (!TryGetPatchValue(patch, key, value)) return LineEdit::kKeep;
    const std::string canonical = CanonicalKey(key);
    replacement = PatchLine(canonical, value);
    // Records the canonical key so BuildMissingLines adds only keys that had no line; two lines
    // for the same key are both replaced.
    updated.insert(canonical);
    return LineEdit::kReplace;
  });
  // BuildMissingLines must run only after the walk has filled `updated`, which this single
  // expression guarantees.
  WriteAtomically(full_path.string(), InsertGlobalLines(std::move(rewritten), BuildMissingLines(patch, updated)));
}

std::vector<std::string> ClientConfigEnrollmentPatcher::WithKeyCustody(const std::vector<std::string>& lines,
                                                                       std::string_view custody) {
  // Built and encoded once before the walk, so a custody holding a line break throws before any
  // rewriting.
  const std::string line = PatchLine("KeyCustody", Base::Trim(custody));
  bool replaced = false;
  RewrittenLines rewritten = RewriteGlobalDirectives(lines, [&](std::string_view key, std::string& replacement) {
    if (!Base::EqualsIgnoreCase(key, "KeyCustody")) return LineEdit::kKeep;
    replacement = line;
    replaced = true;
    return LineEdit::kReplace;
  });
  // When at least one global line was replaced, no new line is added.
  if (replaced) return std::move(rewritten.lines);
  return InsertGlobalLines(std::move(rewritten), {line});
}

void ClientConfigEnrollmentPatcher::ApplyKeyCustody(const std::string& config_path, std::string_view custody) {
  // Blank custody is refused here; WithKeyCustody itself does not check it.
  if (Base::IsBlank(custody)) throw ArgumentError("KeyCustody is required.");
  WriteAtomically(config_path, WithKeyCustody(ReadLines(config_path), custody));
}

bool ClientConfigEnrollmentPatcher::RemoveEnrollmentToken(std::string_view config_path) {
  if (Base::IsBlank(config_path)) throw ArgumentError("Config path is required.");
  const fs::path full_path = fs::absolute(fs::path(std::string(Base::Trim(config_path)))).lexically_normal();
  std::error_code error;
  // A missing path, or one that is not a regular file, returns false without writing or creating
  // anything.
  if (!fs::is_regular_file(full_path, error)) return false;

  bool dropped = false;
  RewrittenLines rewritten =
      RewriteGlobalDirectives(ReadLines(full_path.string()), [&](std::string_view key, std::string&) {
        if (!Base::EqualsIgnoreCase(key, "EnrollmentToken")) return LineEdit::kKeep;
        dropped = true;
        return LineEdit::kDrop;
      });
  // With nothing dropped the file is not rewritten, so its line endings and lack of a byte-order
  // mark stay as they were.
  if (!dropped) return false;
  WriteAtomically(full_path.string(), rewritten.lines);
  return true;
}

void ClientConfigEnrollmentPatcher::WriteAtomically(const std::string& path, const std::vector<std::string>& lines) {
  // Uses a default-constructed replacer; the three-argument overload lets a replacer be injected.
  WriteAtomically(path, lines, AtomicFileReplacer());
}

void ClientConfigEnrollmentPatcher::WriteAtomically(const std::string& path, const std::vector<std::string>& lines,
                                                    const AtomicFileReplacer& replacer) {
  const fs::path target(path);
  const std::string name = target.filename().string();
  // A bare name such as "agent.conf" has no parent path and is refused; Apply and
  // RemoveEnrollmentToken pass absolute paths, which always have one.
  if (!target.has_parent_path() || name.empty()) throw InvalidStateError("Could not resolve config file directory.");

  std::string content;
  // Zero lines produce an empty file with no byte-order mark, for example when the only line was a
  // dropped token.
  if (!lines.empty()) {
    // Sized exactly as the mark plus each line and its LF. For example, lines of 10 and 4 bytes
    // need 3 + 11 + 5 = 19 bytes.
    size_t size = kBom.size();
    for (const std::string& line : lines) size += line.size() + 1;
    content.reserve(size);
    content += kBom;
    for (const std::string& line : lines) {
      content += line;
      content += '\n';
    }
  }
  // The temporary name is the target name with a leading dot and a random suffix, for example
  // ".agent.conf.enroll-" plus 32 hex digits.
  replacer.Replace(path, "." + name + ".enroll-" + RandomHex32(), content);
}

}  // namespace Varnel::Shared::Configuration
