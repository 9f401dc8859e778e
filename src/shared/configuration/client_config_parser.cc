/*
 * Builds a ClientConfig from lines that have already been collected, in two passes. The first pass
 * counts lines that begin like a start tag so the rule list can be sized. The second pass strips
 * comments and trims each line, then either opens or closes a Certificate block or splits the line
 * into a key and value. The value goes to the open rule when inside a block and to the global
 * config otherwise. Keys are matched without regard to case, and later lines overwrite fields set
 * by earlier ones. Helper parsers check and normalize values, and each failure throws an error
 * that starts with FormatLoc's "path:line".
 */
#include "shared/configuration/client_config_parser.h"

#include <charconv>
#include <iostream>
#include <limits>
#include <optional>
#include <ostream>

#include "shared/base/ascii_text.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_kind.h"
#include "shared/keys/certificate_key_algorithm_kind.h"

namespace Varnel::Shared::Configuration {
namespace {

using Diagnostics::FormatError;
using Diagnostics::InvalidStateError;

// Tags are matched with starts_with, so tag case matters even though directive keys do not.
constexpr std::string_view kStartTag = "<Certificate";
constexpr std::string_view kEndTag = "</Certificate";

// Matches a trimmed line against ^\s*<Certificate\s+"([^"]+)"\s*>\s*$ and
// returns the quoted name.
std::optional<std::string_view> MatchStartTag(std::string_view line) {
  if (!line.starts_with(kStartTag)) return std::nullopt;
  size_t pos = kStartTag.size();
  const size_t blanks_from = pos;
  while (pos < line.size() && Base::IsAsciiSpace(line[pos])) ++pos;
  // At least one blank must separate the tag from the quote, so "<Certificate\"a\">" is not a
  // start tag.
  if (pos == blanks_from || pos >= line.size() || line[pos] != '"') return std::nullopt;
  const size_t name_begin = ++pos;
  while (pos < line.size() && line[pos] != '"') ++pos;
  // An empty name ("") makes this return nullopt. The line then goes to ParseDirective and fails
  // as an unknown directive "<Certificate".
  if (pos >= line.size() || pos == name_begin) return std::nullopt;
  const std::string_view name = line.substr(name_begin, pos - name_begin);
  ++pos;
  while (pos < line.size() && Base::IsAsciiSpace(line[pos])) ++pos;
  if (pos >= line.size() || line[pos] != '>') return std::nullopt;
  ++pos;
  while (pos < line.size() && Base::IsAsciiSpace(line[pos])) ++pos;
  // Any text after '>' rejects the line, for example `<Certificate "a"> x`.
  if (pos != line.size()) return std::nullopt;
  return name;
}

// Matches a trimmed line against ^\s*</Certificate\s*>\s*$.
bool MatchEndTag(std::string_view line) {
  // Blanks are allowed between "</Certificate" and '>'; nothing may follow '>' except blanks.
  if (!line.starts_with(kEndTag)) return false;
  size_t pos = kEndTag.size();
  while (pos < line.size() && Base::IsAsciiSpace(line[pos])) ++pos;
  if (pos >= line.size() || line[pos] != '>') return false;
  ++pos;
  while (pos < line.size() && Base::IsAsciiSpace(line[pos])) ++pos;
  return pos == line.size();
}

// A decimal 32-bit integer with an optional sign; blanks around it allowed.
std::optional<std::int32_t> ParseInt32(std::string_view value) {
  // Digits are read by hand rather than with from_chars, so a sign is handled here and "+-5" fails
  // on the '-'.
  std::string_view text = Base::Trim(value);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    // The magnitude is capped at 2147483648, one above INT32_MAX, so a long digit string cannot
    // overflow int64. "-2147483648" then passes the range check, while "2147483648" fails it.
    if (magnitude > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
  }
  const std::int64_t result = negative ? -magnitude : magnitude;
  if (result > std::numeric_limits<std::int32_t>::max() || result < std::numeric_limits<std::int32_t>::min()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(result);
}

std::optional<std::int32_t> ParsePositive(std::string_view value, std::string_view key, const std::string& location) {
  const std::optional<std::int32_t> number = ParseInt32(value);
  // Zero, negative numbers and text that is not a number all throw the same message, which names
  // the directive as `key`.
  if (!number.has_value() || *number <= 0) {
    throw FormatError(location + ": " + std::string(key) + " must be a positive integer.");
  }
  return number;
}

// StoragePath is valid inside a Certificate block because ApplyCertificateDirective handles it
// first. At top level it is treated as retired.
bool IsRetiredDirective(std::string_view lower_key) {
  return lower_key == "clientcertpath" || lower_key == "clientkeypath" || lower_key == "storagepath" ||
         lower_key == "trustcapath";
}

std::string CustodyOrFail(std::string_view value, const std::string& location) {
  // A blank value is an InvalidStateError here, not a FormatError, and it never reaches
  // CanonicalKeyCustody.
  if (Base::IsBlank(value)) {
    throw InvalidStateError(location +
                            ": KeyCustody needs a value: use tpm, tpm_wrapped_disk, or software_sealed.");
  }
  return ClientConfigParser::CanonicalKeyCustody(value);
}

// The pieces of `value` between `separator`s, trimmed, empty ones dropped.
std::vector<std::string_view> SplitTrimmed(std::string_view value, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Using <= visits the empty piece after a trailing separator before start moves past the end.
  // "a,,b ," gives "a" and "b", and an empty value gives no pieces.
  while (start <= value.size()) {
    size_t end = value.find(separator, start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view piece = Base::Trim(value.substr(start, end - start));
    if (!piece.empty()) pieces.push_back(piece);
    start = end + 1;
  }
  return pieces;
}

}  // namespace

// Each quote flips in_quotes, so an unbalanced quote hides every later '#'. `Name "a#b" # c` keeps
// `Name "a#b" `.
std::string_view ClientConfigParser::StripComment(std::string_view line) {
  bool in_quotes = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') {
      in_quotes = !in_quotes;
    } else if (line[i] == '#' && !in_quotes) {
      return line.substr(0, i);
    }
  }
  return line;
}

std::pair<std::string_view, std::string_view> ClientConfigParser::ParseDirective(std::string_view line) {
  size_t blank = 0;
  while (blank < line.size() && !Base::IsAsciiSpace(line[blank])) ++blank;
  // A line with no blank is all key, so a bare "Include" gives an empty value.
  if (blank == line.size()) return {line, std::string_view()};
  const std::string_view key = line.substr(0, blank);
  std::string_view value = Base::Trim(line.substr(blank));
  // Only one enclosing pair is removed, and a value that is a single '"' stays as it is.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return {key, value};
}

ClientConfig ClientConfigParser::ParseLines(const std::vector<ConfigLine>& lines) {
  return ParseLines(lines, std::cerr);
}

ClientConfig ClientConfigParser::ParseLines(const std::vector<ConfigLine>& lines, std::ostream& standard_error) {
  ClientConfig config;
  // Rules are large; size the list once instead of growing it by doubling.
  size_t start_tags = 0;
  for (const ConfigLine& line : lines) {
    const std::string_view text = Base::Trim(line.Text);
    if (text.starts_with(kStartTag)) ++start_tags;
  }
  config.CertificateRules.reserve(start_tags);
  // Holds the block being filled; having a value means the current line is inside a Certificate
  // block.
  std::optional<ClientCertificateRule> open_rule;
  for (const ConfigLine& line : lines) {
    // Comments are stripped before trimming, so blanks before a '#' are dropped. Trim also removes
    // the carriage return that collected CRLF lines keep.
    const std::string_view text = Base::Trim(StripComment(line.Text));
    if (text.empty()) continue;

    if (const std::optional<std::string_view> dns = MatchStartTag(text)) {
      if (open_rule.has_value()) {
        // Start tags are checked before directives, so a second start tag before an end tag is
        // reported as nesting.
        throw FormatError(FormatLoc(line) + ": nested <Certificate> blocks are not supported.");
      }
      const std::string_view name = Base::Trim(*dns);
      if (name.empty()) throw FormatError(FormatLoc(line) + ": Certificate primary DNS name is required.");
      open_rule.emplace();
      open_rule->PrimaryDNSName = std::string(name);
      continue;
    }
    if (MatchEndTag(text)) {
      if (!open_rule.has_value()) {
        throw FormatError(FormatLoc(line) + ": unexpected </Certificate> without a matching start tag.");
      }
      // A rule is added only when its end tag is seen. Because blocks cannot nest,
      // CertificateRules keeps the order in which the blocks appear.
      config.CertificateRules.push_back(std::move(*open_rule));
      open_rule.reset();
      continue;
    }
    const auto [key, value] = ParseDirective(text);
    if (open_rule.has_value()) {
      ApplyCertificateDirective(*open_rule, key, value, line);
    } else {
      ApplyGlobalDirective(config, key, value, line, standard_error);
    }
  }
  // This error has no location because no single line is to blame once all lines are read.
  if (open_rule.has_value()) throw FormatError("Unterminated <Certificate> block (missing </Certificate>).");
  return config;
}

void ClientConfigParser::ApplyGlobalDirective(ClientConfig& config, std::string_view key, std::string_view value,
                                              const ConfigLine& line, std::ostream& standard_error) {
  // Only the key is lowercased; values are stored as written, apart from the parsing done in the
  // helpers.
  const std::string lower = Base::ToLowerAscii(key);
  if (lower == "serverurl") {
    config.ServerUrl = std::string(value);
  } else if (lower == "identitypath") {
    config.IdentityPath = std::string(value);
  } else if (lower == "certificatestoragepath") {
    config.CertificateStoragePath = std::string(value);
  } else if (lower == "identityinstallsecretpath") {
    config.IdentityInstallSecretPath = std::string(value);
  } else if (lower == "posthookscript") {
    config.PostHookScript = std::string(value);
  } else if (lower == "enrollmenttoken") {
    config.EnrollmentToken = std::string(value);
  } else if (lower == "identityrenewbeforedays") {
    config.IdentityRenewBeforeDays = ParsePositive(value, "IdentityRenewBeforeDays", FormatLoc(line));
  } else if (lower == "identitykeyrotationdays") {
    config.IdentityKeyRotationDays = ParsePositive(value, "IdentityKeyRotationDays", FormatLoc(line));
  } else if (lower == "defaultdownloadtypes") {
    // A repeated DefaultDownloadTypes replaces the earlier list rather than adding to it.
    config.DefaultDownloadTypes = SplitCsv(value);
  } else if (lower == "tovrinmeshenabled") {
    config.TovrinMeshEnabled = ParseBool(value, FormatLoc(line));
  } else if (lower == "reachabilitymeshenabled") {
    const std::string location = FormatLoc(line);
    // The warning is written before the value is parsed, so an invalid value still logs it and
    // then throws. This directive and TovrinMeshEnabled set the same field, so whichever comes
    // later wins.
    LogDeprecatedDirective(location, "ReachabilityMeshEnabled", "TovrinMeshEnabled", standard_error);
    config.TovrinMeshEnabled = ParseBool(value, location);
  } else if (lower == "publicegressprobeurl") {
    config.PublicEgressProbeUrl = std::string(value);
  } else if (lower == "keycustody") {
    config.KeyCustody = CustodyOrFail(value, FormatLoc(line));
  } else if (lower == "tpmpkcs11module") {
    config.TpmPkcs11Module = std::string(value);
  } else if (lower == "tpmpkcs11store") {
    config.TpmPkcs11Store = std::string(value);
  } else if (lower == "tpmtokenlabel") {
    config.TpmTokenLabel = std::string(value);
  } else if (lower == "tpmcapacitywarnfreepercent") {
    const std::optional<std::int32_t> number = ParseInt32(value);
    // The bounds are inclusive: 1 and 99 pass, 0 and 100 throw.
    if (!number.has_value() || *number < 1 || *number > 99) {
      throw FormatError(FormatLoc(line) + ": TpmCapacityWarnFreePercent must be an integer from 1 to 99.");
    }
    config.TpmCapacityWarnFreePercent = number;
  } else if (IsRetiredDirective(lower)) {
    throw FormatError(FormatLoc(line) + ": '" + std::string(key) +
                      "' is no longer supported. Use IdentityPath, CertificateStoragePath, and KeyCustody "
                      "tpm|tpm_wrapped_disk|software_sealed.");
  } else {
    throw FormatError(FormatLoc(line) + ": unknown directive '" + std::string(key) + "'.");
  }
}

void ClientConfigParser::ApplyCertificateDirective(ClientCertificateRule& rule, std::string_view key,
                                                   std::string_view value, const ConfigLine& line) {
  const std::string lower = Base::ToLowerAscii(key);
  if (lower == "storagepath") {
    rule.StoragePath = std::string(value);
  } else if (lower == "downloadtypes") {
    rule.DownloadTypes = SplitCsv(value);
  } else if (lower == "filename") {
    // Runs of spaces collapse. The first piece is the type and the rest are joined with single
    // spaces: "cert  my  cert.pem" gives type "cert" and name "my cert.pem".
    const std::vector<std::string_view> pieces = SplitTrimmed(value, ' ');
    if (pieces.size() < 2) {
      throw FormatError(FormatLoc(line) + ": FileName requires two values: <type> <fileName>.");
    }
    std::string name(pieces[1]);
    for (size_t i = 2; i < pieces.size(); ++i) {
      name += ' ';
      name += pieces[i];
    }
    // insert_or_assign makes a later FileName for the same type replace the earlier name.
    rule.FileNames.insert_or_assign(std::string(pieces[0]), std::move(name));
  } else if (lower == "posthookscript") {
    rule.PostHookScript = std::string(value);
  } else if (lower == "keysource") {
    rule.KeySource = NormalizeKeySource(value, FormatLoc(line));
  } else if (lower == "keyalgorithm") {
    rule.KeyAlgorithm = CanonicalKeyAlgorithm(value);
  } else if (lower == "subjectcommonname") {
    rule.SubjectCommonName = std::string(value);
  } else if (lower == "organization") {
    rule.Organization = std::string(value);
  } else if (lower == "organizationalunit") {
    rule.OrganizationalUnit = std::string(value);
  } else if (lower == "locality") {
    rule.Locality = std::string(value);
  } else if (lower == "state") {
    rule.State = std::string(value);
  } else if (lower == "country") {
    rule.Country = std::string(value);
  } else if (lower == "keycustody") {
    rule.KeyCustody = CustodyOrFail(value, FormatLoc(line));
  } else if (lower == "tpmobjectlabel") {
    rule.TpmObjectLabel = std::string(value);
  } else if (lower == "requested") {
    rule.Requested = ParseBool(value, FormatLoc(line));
  } else {
    throw FormatError(FormatLoc(line) + ": unknown certificate directive '" + std::string(key) + "'.");
  }
}

bool ClientConfigParser::ParseBool(std::string_view value, std::string_view location) {
  // The match is on the trimmed, lowercased word, but the error quotes the value exactly as given.
  const std::string word = Base::ToLowerAscii(Base::Trim(value));
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  throw FormatError(std::string(location) + ": invalid boolean value '" + std::string(value) + "'. Use true/false.");
}

std::vector<std::string> ClientConfigParser::SplitCsv(std::string_view value) {
  const std::vector<std::string_view> tokens = SplitTrimmed(value, ',');
  return std::vector<std::string>(tokens.begin(), tokens.end());
}

std::string ClientConfigParser::NormalizeKeySource(std::string_view value, std::string_view location) {
  const std::string word = Base::ToLowerAscii(Base::Trim(value));
  // A blank KeySource means "either", the same as writing it out.
  if (word.empty() || word == "either") return "either";
  // "any" gets its own message that lists the accepted words.
  if (word == "any") {
    throw FormatError(std::string(location) +
                      ": KeySource does not support 'any'. Use client_supplied, server_generated, or either.");
  }
  // The word is already lowercased, so each form is listed only in lowercase. "client key" can
  // match because the value is the whole rest of the line.
  static constexpr std::string_view kClient[] = {"client",     "clientkey",      "client key",     "client-key",
                                                 "client_key", "clientsupplied", "client_supplied"};
  static constexpr std::string_view kServer[] = {"server",     "serverkey",       "server key",      "server-key",
                                                 "server_key", "servergenerated", "server_generated"};
  for (std::string_view accepted : kClient) {
    if (word == accepted) return "client_supplied";
  }
  for (std::string_view accepted : kServer) {
    if (word == accepted) return "server_generated";
  }
  throw FormatError(std::string(location) + ": invalid KeySource '" + std::string(value) +
                    "'. Use client_supplied, server_generated, or either.");
}

std::string ClientConfigParser::FormatLoc(const ConfigLine& line) {
  return line.FilePath + ":" + std::to_string(line.LineNumber);
}

void ClientConfigParser::LogDeprecatedDirective(std::string_view location, std::string_view legacy_key,
                                                std::string_view replacement_key, std::ostream& standard_error) {
  standard_error << "[agent] " << location << ": " << legacy_key << " is deprecated; use " << replacement_key
                 << ".\n";
  // Flushing writes the warning out at once, before any later line can throw.
  standard_error.flush();
}

std::string ClientConfigParser::CanonicalKeyCustody(std::string_view value) {
  const std::optional<Keys::AgentKeyCustodyKind> custody = Keys::ParseAgentKeyCustody(value);
  // A value that ParseAgentKeyCustody does not accept gives an empty string here.
  if (!custody.has_value()) return std::string();
  return std::string(Keys::AgentKeyCustodyToConfigValue(*custody));
}

std::string ClientConfigParser::CanonicalKeyAlgorithm(std::string_view value) {
  return std::string(
      Keys::CertificateKeyAlgorithmFormatting::ToSnakeCase(Keys::CertificateKeyAlgorithmFormatting::Parse(value)));
}

}  // namespace Varnel::Shared::Configuration
