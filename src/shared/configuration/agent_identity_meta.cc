#include "shared/configuration/agent_identity_meta.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "shared/configuration/file_bytes.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/key_custody_json_converters.h"

namespace Varnel::Shared::Configuration {
namespace {

namespace chrono = std::chrono;
using Diagnostics::IoError;
using Diagnostics::JsonError;
using Json = nlohmann::json;
using Ticks = chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
using Profile = AgentIdentityMeta::CustodyProfileKind;

Json DateOrNull(const std::optional<AgentIdentityMeta::TimePoint>& time) {
  return time.has_value() ? Json(AgentIdentityMeta::FormatUtc(*time)) : Json(nullptr);
}

// Reads `digits` decimal digits at `pos`.
bool ReadNumber(std::string_view text, size_t& pos, size_t digits, int& value) {
  if (pos + digits > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += digits;
  return true;
}

bool Expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// The main reader: the exact file format. Returns nullopt for a document
// that is the literal null.
std::optional<AgentIdentityMeta> ParseStrict(std::string_view text) {
  Json root;
  try {
    root = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& error) {
    throw JsonError(std::string("identity metadata is not valid JSON: ") + error.what());
  }
  if (root.is_null()) return std::nullopt;
  if (!root.is_object()) throw JsonError("identity metadata must be a JSON object.");

  // Without its custody profile the record would silently read as
  // tpm_backed; such a file is left to the legacy reader instead.
  if (!root.contains("custody_profile")) throw JsonError("custody_profile is required.");
  AgentIdentityMeta meta;
  for (const auto& [name, value] : root.items()) {
    if (name == "version") {
      if (!value.is_number_integer()) throw JsonError("version must be an integer.");
      const auto number = value.get<std::int64_t>();
      if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max()) {
        throw JsonError("version is out of range.");
      }
      if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
        throw JsonError("version is out of range.");
      }
      meta.Version = static_cast<std::int32_t>(number);
    } else if (name == "custody_profile") {
      meta.CustodyProfile = Keys::AgentIdentityCustodyProfileKindJsonConverter::Read(value);
    } else if (name == "hardware_protection" || name == "risk") {
      std::string& field = name == "risk" ? meta.Risk : meta.HardwareProtection;
      if (value.is_null()) {
        field.clear();
      } else if (value.is_string()) {
        field = value.get<std::string>();
      } else {
        throw JsonError(name + " must be a string.");
      }
    } else if (name == "enrolled_at_utc" || name == "last_rotation_at_utc") {
      auto& field = name == "enrolled_at_utc" ? meta.EnrolledAtUtc : meta.LastRotationAtUtc;
      if (value.is_null()) {
        field.reset();
      } else if (value.is_string()) {
        field = AgentIdentityMeta::ParseDateTime(value.get_ref<const std::string&>());
        if (!field.has_value()) throw JsonError(name + " is not a valid date-time.");
      } else {
        throw JsonError(name + " must be a string.");
      }
    } else if (name == "public_key_fingerprint") {
      if (value.is_null()) {
        meta.PublicKeyFingerprint.reset();
      } else if (value.is_string()) {
        meta.PublicKeyFingerprint = value.get<std::string>();
      } else {
        throw JsonError(name + " must be a string.");
      }
    }
  }
  return meta;
}

// The value of the first of `names` that holds a string.
const std::string* FirstString(const Json& root, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const auto it = root.find(name);
    if (it != root.end() && it->is_string()) return &it->get_ref<const std::string&>();
  }
  return nullptr;
}

}  // namespace

AgentIdentityMeta AgentIdentityMeta::ForCustody(CustodyProfileKind profile, std::optional<std::string> fingerprint) {
  return ForCustody(profile, std::move(fingerprint), chrono::system_clock::now());
}

AgentIdentityMeta AgentIdentityMeta::ForCustody(CustodyProfileKind profile, std::optional<std::string> fingerprint,
                                                TimePoint now) {
  AgentIdentityMeta meta;
  meta.Version = 1;
  meta.CustodyProfile = profile;
  const bool tpm = profile == CustodyProfileKind::TpmBacked;
  meta.HardwareProtection = tpm ? "available" : "unavailable";
  meta.Risk = tpm ? "low" : "medium";
  meta.EnrolledAtUtc = chrono::time_point_cast<TimePoint::duration>(chrono::floor<Ticks>(now));
  meta.PublicKeyFingerprint = std::move(fingerprint);
  return meta;
}

std::string AgentIdentityMeta::Serialize(const AgentIdentityMeta& meta) {
  nlohmann::ordered_json root;
  root["version"] = meta.Version;
  root["custody_profile"] = Keys::AgentIdentityCustodyProfileKindJsonConverter::Write(meta.CustodyProfile);
  root["hardware_protection"] = meta.HardwareProtection;
  root["risk"] = meta.Risk;
  root["enrolled_at_utc"] = DateOrNull(meta.EnrolledAtUtc);
  root["last_rotation_at_utc"] = DateOrNull(meta.LastRotationAtUtc);
  root["public_key_fingerprint"] =
      meta.PublicKeyFingerprint.has_value() ? Json(*meta.PublicKeyFingerprint) : Json(nullptr);
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

AgentIdentityMeta AgentIdentityMeta::Deserialize(std::string_view json) {
  std::optional<AgentIdentityMeta> meta = ParseStrict(json);
  if (!meta.has_value()) throw JsonError("identity metadata is null.");
  return *meta;
}

void AgentIdentityMeta::Write(const std::string& path, const AgentIdentityMeta& meta) {
  const std::string content = Serialize(meta);
  const std::filesystem::path target(path);
  if (target.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) {
      throw IoError("Could not create directory " + target.parent_path().string() + ": " + error.message() + ".");
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw IoError("Could not write " + path + ": " + std::strerror(errno) + ".");
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error_number = errno;
      ::close(fd);
      throw IoError("Could not write " + path + ": " + std::strerror(error_number) + ".");
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw IoError("Could not write " + path + ": " + std::strerror(errno) + ".");
}

bool AgentIdentityMeta::TryRead(const std::string& path, std::optional<AgentIdentityMeta>& meta) {
  meta.reset();
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return false;
  const std::string text = ReadFileBytes(path);
  try {
    meta = ParseStrict(text);
    if (meta.has_value()) return true;
    return TryReadLegacyCamelCase(text, meta);
  } catch (const JsonError&) {
  }
  try {
    return TryReadLegacyCamelCase(ReadFileBytes(path), meta);
  } catch (const Diagnostics::Error&) {
    meta.reset();
    return false;
  }
}

bool AgentIdentityMeta::TryReadLegacyCamelCase(std::string_view json, std::optional<AgentIdentityMeta>& meta) {
  meta.reset();
  Json root;
  try {
    root = Json::parse(json.begin(), json.end());
  } catch (const Json::exception& error) {
    throw JsonError(std::string("identity metadata is not valid JSON: ") + error.what());
  }
  if (!root.is_object()) return false;

  auto profile_it = root.find("custody_profile");
  if (profile_it == root.end()) profile_it = root.find("custodyProfile");
  if (profile_it == root.end() || !profile_it->is_string()) return false;
  const std::optional<Profile> profile =
      Keys::TryParseAgentIdentityCustodyProfile(profile_it->get_ref<const std::string&>());
  if (!profile.has_value()) return false;

  AgentIdentityMeta result;
  result.CustodyProfile = *profile;
  if (const std::string* text = FirstString(root, {"enrolled_at_utc", "enrolledAtUtc"})) {
    result.EnrolledAtUtc = ParseDateTime(*text);
  }
  if (const std::string* text = FirstString(root, {"last_rotation_at_utc", "lastRotationAtUtc"})) {
    result.LastRotationAtUtc = ParseDateTime(*text);
  }
  if (const auto version = root.find("version"); version != root.end()) {
    if (!version->is_number()) throw JsonError("version must be a number.");
    result.Version = 1;
    if (version->is_number_unsigned()) {
      const auto number = version->get<std::uint64_t>();
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        result.Version = static_cast<std::int32_t>(number);
      }
    } else if (version->is_number_integer()) {
      const auto number = version->get<std::int64_t>();
      if (number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max()) {
        result.Version = static_cast<std::int32_t>(number);
      }
    }
  }
  if (const std::string* text = FirstString(root, {"hardware_protection", "hardwareProtection"})) {
    result.HardwareProtection = *text;
  }
  if (const std::string* text = FirstString(root, {"risk"})) result.Risk = *text;
  if (const std::string* text = FirstString(root, {"public_key_fingerprint", "publicKeyFingerprint"})) {
    result.PublicKeyFingerprint = *text;
  }
  meta = std::move(result);
  return true;
}

std::string AgentIdentityMeta::FormatUtc(TimePoint time) {
  const auto ticks = chrono::floor<Ticks>(time);
  const auto day = chrono::floor<chrono::days>(ticks);
  const chrono::year_month_day date(day);
  const chrono::hh_mm_ss<Ticks> clock(ticks - day);
  char buffer[64];
  int length = std::snprintf(buffer, sizeof(buffer), "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                             static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                             static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                             static_cast<int>(clock.seconds().count()));
  std::string out(buffer, static_cast<size_t>(length));
  auto fraction = clock.subseconds().count();
  if (fraction != 0) {
    char digits[8];
    std::snprintf(digits, sizeof(digits), "%07lld", static_cast<long long>(fraction));
    std::string text(digits);
    while (!text.empty() && text.back() == '0') text.pop_back();
    out += '.';
    out += text;
  }
  out += 'Z';
  return out;
}

std::optional<AgentIdentityMeta::TimePoint> AgentIdentityMeta::ParseDateTime(std::string_view text) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadNumber(text, pos, 4, year) || !Expect(text, pos, '-') || !ReadNumber(text, pos, 2, month) ||
      !Expect(text, pos, '-') || !ReadNumber(text, pos, 2, day)) {
    return std::nullopt;
  }
  const chrono::year_month_day date{chrono::year(year), chrono::month(static_cast<unsigned>(month)),
                                    chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  Ticks fraction(0);
  chrono::minutes offset(0);
  if (pos < text.size()) {
    if (!Expect(text, pos, 'T') || !ReadNumber(text, pos, 2, hour) || !Expect(text, pos, ':') ||
        !ReadNumber(text, pos, 2, minute)) {
      return std::nullopt;
    }
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!ReadNumber(text, pos, 2, second)) return std::nullopt;
      if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const size_t begin = pos;
        std::int64_t value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          if (pos - begin < 7) value = value * 10 + (text[pos] - '0');
          ++pos;
        }
        if (pos == begin || pos - begin > 16) return std::nullopt;
        for (size_t digits = pos - begin; digits < 7; ++digits) value *= 10;
        fraction = Ticks(value);
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    if (pos < text.size()) {
      if (text[pos] == 'Z') {
        ++pos;
      } else if (text[pos] == '+' || text[pos] == '-') {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int offset_hours = 0, offset_minutes = 0;
        if (!ReadNumber(text, pos, 2, offset_hours)) return std::nullopt;
        if (pos < text.size() && text[pos] == ':') {
          ++pos;
          if (!ReadNumber(text, pos, 2, offset_minutes)) return std::nullopt;
        }
        if (offset_hours > 14 || offset_minutes > 59) return std::nullopt;
        offset = chrono::minutes(sign * (offset_hours * 60 + offset_minutes));
      } else {
        return std::nullopt;
      }
    }
    if (pos != text.size()) return std::nullopt;
  }
  // In 100-ns ticks every four-digit year fits; the clock's own range is
  // narrower (about 1678 to 2262), and a time outside it is refused here
  // rather than wrapped into another century.
  const auto utc = chrono::sys_days(date) + chrono::hours(hour) + chrono::minutes(minute) +
                   chrono::seconds(second) + fraction - offset;
  const auto utc_ticks = chrono::time_point_cast<Ticks>(utc).time_since_epoch();
  if (utc_ticks < chrono::floor<Ticks>(TimePoint::min().time_since_epoch()) ||
      utc_ticks > chrono::floor<Ticks>(TimePoint::max().time_since_epoch())) {
    return std::nullopt;
  }
  return TimePoint(chrono::duration_cast<TimePoint::duration>(utc_ticks));
}

}  // namespace Varnel::Shared::Configuration
