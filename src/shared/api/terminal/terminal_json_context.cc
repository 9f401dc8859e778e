/*
 * Turns a TerminalFrame into the channel's JSON text and back. Serialize writes the object by
 * hand, member by member in a fixed order, and AppendString and AppendInt write absent members as
 * null. Deserialize parses with nlohmann::json and then reads each member through ReadString,
 * ReadInt32, ParseHyphenatedGuid or the mode converter; each of these throws JsonError on a wrong
 * type or form. Both directions use the same mode converter, so the words that are written are the
 * words that are accepted.
 */
#include "shared/api/terminal/terminal_json_context.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <limits>

#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Api::Terminal {
namespace {

using Diagnostics::JsonError;
using Json = nlohmann::json;
// A JSON string: printable ASCII without quote or backslash as it is,
// anything else through the JSON library (escapes, invalid UTF-8 replaced).
void AppendString(std::string& out, std::string_view value) {
  // The fast path applies only when no byte needs escaping in JSON; for example, "exited" is
  // copied between quotes, while a tab or any byte of 0x80 or above sends the whole value through
  // the library.
  const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += value;
    out += '"';
    return;
  }
  // With replace, dump writes an invalid UTF-8 byte as the replacement character instead of
  // throwing, so bad text never makes Serialize fail; -1 means no indentation.
  out += Json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppendString(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    AppendString(out, std::string_view(*value));
  } else {
    out += "null";
  }
}

void AppendInt(std::string& out, const std::optional<std::int32_t>& value) {
  out += value ? std::to_string(*value) : std::string("null");
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A GUID in the 8-4-4-4-12 form, hex digits in any case; lower-cased.
std::optional<std::string> ParseHyphenatedGuid(std::string_view text) {
  // Only the 36-character form can pass, so 32 digits without hyphens or a braced 38-character
  // GUID fail here.
  if (text.size() != 36) return std::nullopt;
  std::string canonical(text);
  for (std::size_t i = 0; i < canonical.size(); ++i) {
    const bool hyphen_position = i == 8 || i == 13 || i == 18 || i == 23;
    // Hyphens are required at exactly 8, 13, 18 and 23, and every other position must be a hex
    // digit of either case.
    if (hyphen_position ? canonical[i] != '-' : !IsHex(canonical[i])) return std::nullopt;
    // Lower-casing makes an upper-case id read as the same canonical text that Serialize writes.
    canonical[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(canonical[i])));
  }
  return canonical;
}

std::optional<std::string> ReadString(const Json& object, const char* name) {
  auto it = object.find(name);
  // A missing member and an explicit null both mean absent; any other non-string, such as 5 or an
  // array, throws with the member's name.
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw JsonError(std::string(name) + " must be a string.");
  return it->get<std::string>();
}

std::optional<std::int32_t> ReadInt32(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  const auto limits_error = [&] { return JsonError(std::string(name) + " must be a 32-bit integer."); };
  // The unsigned branch comes first because the library stores non-negative integers as unsigned
  // and is_number_integer also holds for them; for example, 2147483648 lands here and exceeds
  // INT32_MAX.
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) throw limits_error();
    return static_cast<std::int32_t>(value);
  }
  // Negative values arrive here: -2147483648 fits, while -2147483649 throws.
  if (it->is_number_integer()) {
    auto value = it->get<std::int64_t>();
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
      throw limits_error();
    }
    return static_cast<std::int32_t>(value);
  }
  // Floats such as 80.5, strings, booleans, arrays and objects all reach this throw.
  throw limits_error();
}

}  // namespace

std::string_view TerminalSessionModeJsonConverter::Write(TerminalSessionMode mode) {
  switch (mode) {
    case TerminalSessionMode::kInteractive:
      return "interactive";
    case TerminalSessionMode::kExec:
      return "exec";
  }
  // Reached only for a value outside the two enumerators, such as a cast 3, because the switch
  // returns for both of them.
  throw Diagnostics::ArgumentError("value must be a terminal session mode.");
}

TerminalSessionMode TerminalSessionModeJsonConverter::Read(std::string_view text) {
  // The word is trimmed of six whitespace characters, so "  exec " reads as exec, while an
  // all-blank text leaves an empty word that matches nothing.
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  const std::string_view word = first == std::string_view::npos ? std::string_view() : text.substr(first, last - first + 1);
  // After trimming the match is exact, so "Exec" is refused.
  if (word == "interactive") return TerminalSessionMode::kInteractive;
  if (word == "exec") return TerminalSessionMode::kExec;
  throw JsonError("mode must be interactive or exec.");
}

std::string TerminalJsonContext::Serialize(const TerminalFrame& frame) {
  // Written directly: an output frame is mostly its Base64 text, which needs
  // no escaping and is copied once.
  std::string out;
  // 160 bytes cover the nine member names, the punctuation and short values; the variable-length
  // session id, data and command are added on top so that a typical stdout frame is built without
  // reallocating.
  out.reserve(160 + frame.SessionId.size() + (frame.DataBase64 ? frame.DataBase64->size() : 0) +
              (frame.Command ? frame.Command->size() : 0));
  out += "{\"type\":";
  AppendString(out, frame.Type);
  out += ",\"session_id\":";
  AppendString(out, std::string_view(frame.SessionId));
  out += ",\"command\":";
  AppendString(out, frame.Command);
  out += ",\"mode\":";
  // Write throws ArgumentError for an out-of-range mode, so a frame is never written with an
  // unknown mode word.
  if (frame.Mode) {
    out += '"';
    out += TerminalSessionModeJsonConverter::Write(*frame.Mode);
    out += '"';
  } else {
    out += "null";
  }
  out += ",\"cols\":";
  AppendInt(out, frame.Cols);
  out += ",\"rows\":";
  AppendInt(out, frame.Rows);
  out += ",\"data_base64\":";
  AppendString(out, frame.DataBase64);
  out += ",\"exit_code\":";
  AppendInt(out, frame.ExitCode);
  out += ",\"reason\":";
  AppendString(out, frame.Reason);
  out += '}';
  return out;
}

std::optional<TerminalFrame> TerminalJsonContext::Deserialize(std::string_view text) {
  Json json;
  try {
    // parse uses the library defaults, which reject comments, trailing commas, text after the
    // value and invalid UTF-8 inside strings; each of these failures is rethrown as JsonError.
    json = Json::parse(text);
  } catch (const Json::exception& error) {
    throw JsonError(std::string("The terminal frame is not valid JSON: ") + error.what());
  }
  // The literal null yields no frame rather than an error, while numbers and arrays fall through
  // to the next check.
  if (json.is_null()) return std::nullopt;
  if (!json.is_object()) throw JsonError("A terminal frame must be a JSON object.");
  TerminalFrame frame;
  frame.Type = ReadString(json, "type");
  // Unlike the other members, a session_id that is present must be a GUID string: null, a number
  // or text that is not a GUID all throw, and only an absent member keeps kEmptySessionId.
  if (auto it = json.find("session_id"); it != json.end()) {
    std::optional<std::string> guid = it->is_string() ? ParseHyphenatedGuid(it->get<std::string>()) : std::nullopt;
    if (!guid) throw JsonError("session_id must be a GUID.");
    frame.SessionId = *guid;
  }
  frame.Command = ReadString(json, "command");
  // A null mode means absent; a non-string such as 1 gets the same message as a bad word, so mode
  // has a single error text.
  if (auto it = json.find("mode"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) throw JsonError("mode must be interactive or exec.");
    frame.Mode = TerminalSessionModeJsonConverter::Read(it->get<std::string>());
  }
  frame.Cols = ReadInt32(json, "cols");
  frame.Rows = ReadInt32(json, "rows");
  frame.DataBase64 = ReadString(json, "data_base64");
  frame.ExitCode = ReadInt32(json, "exit_code");
  frame.Reason = ReadString(json, "reason");
  return frame;
}

}  // namespace Varnel::Shared::Api::Terminal
