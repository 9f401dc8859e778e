/*
 * Tests for AgentIdentityMeta: the exact bytes Write produces and their round trip through
 * TryRead, the text form of times, which files the strict and legacy readers accept or refuse, and
 * the strict reader's error messages. Each file test works in its own TempDir, so cases share no
 * state. Times are built through At so that expected values have the same type and resolution as
 * the functions' results, and records can be compared whole with the defaulted operator==.
 */
#include "shared/configuration/agent_identity_meta.h"

#include <gtest/gtest.h>

#include "shared/diagnostics/errors.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Shared::Configuration {
namespace {

using namespace std::chrono;
using Profile = AgentIdentityMeta::CustodyProfileKind;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

// Casts to TimePoint's own duration so the expected value has exactly the type ParseDateTime and
// ForCustody return.
AgentIdentityMeta::TimePoint At(sys_days day, nanoseconds since_midnight) {
  return time_point_cast<AgentIdentityMeta::TimePoint::duration>(day + since_midnight);
}

TEST(AgentIdentityMetaTest, WritesExactBytesAndReadsThemBack) {
  TempDir dir;
  const auto path = dir / "identity/sub/identity.meta.json";
  // The 123456789 ns past the second are truncated to 100-ns steps, so the file holds ".1234567"
  // and the last 89 ns are lost.
  const AgentIdentityMeta meta = AgentIdentityMeta::ForCustody(
      Profile::SoftwareSealed, std::string(64, 'a'),
      At(2026y / 3 / 1, hours(10) + minutes(15) + seconds(30) + nanoseconds(123456789)));
  // Neither "identity" nor "sub" exists yet; Write must create both.
  AgentIdentityMeta::Write(path.string(), meta);
  // Fixes the format byte for byte: two-space indent, null for the unset rotation time, and no
  // line feed after the closing brace.
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"version\": 1,\n"
            "  \"custody_profile\": \"software_sealed\",\n"
            "  \"hardware_protection\": \"unavailable\",\n"
            "  \"risk\": \"medium\",\n"
            "  \"enrolled_at_utc\": \"2026-03-01T10:15:30.1234567Z\",\n"
            "  \"last_rotation_at_utc\": null,\n"
            "  \"public_key_fingerprint\": \"" +
                std::string(64, 'a') +
                "\"\n"
                "}");
  std::optional<AgentIdentityMeta> read;
  ASSERT_TRUE(AgentIdentityMeta::TryRead(path.string(), read));
  // Whole-record equality holds only because the stored time was already truncated and the
  // fraction round-trips exactly.
  EXPECT_EQ(*read, meta);

  // Written again over a longer file, in place, byte for byte the same.
  WriteFile(path, std::string(4096, ' '));
  // Comparing against Serialize proves that no byte of the longer 4096-byte file is left behind.
  AgentIdentityMeta::Write(path.string(), *read);
  EXPECT_EQ(AgentIdentityMeta::Serialize(meta), ReadFile(path));

  // Without a time argument the record is stamped with the current clock; a TpmBacked profile gets
  // the descriptions "available" and "low".
  const AgentIdentityMeta now = AgentIdentityMeta::ForCustody(Profile::TpmBacked, std::nullopt);
  EXPECT_EQ(now.HardwareProtection, "available");
  EXPECT_EQ(now.Risk, "low");
  AgentIdentityMeta::Write(path.string(), now);
  ASSERT_TRUE(AgentIdentityMeta::TryRead(path.string(), read));
  EXPECT_EQ(*read, now);
  // A missing fingerprint is written as null, and the object closes directly after it.
  EXPECT_NE(ReadFile(path).find("\"public_key_fingerprint\": null\n}"), std::string::npos);
}

// Trailing zeros of the fraction are dropped: 1500 ms becomes ".5", and 100 ns needs all seven
// digits. On parsing, "+02:00" is subtracted, so 02:00 at that offset is 00:00Z. A date without a
// time reads as midnight UTC, and 30 February is refused rather than rolled over.
TEST(AgentIdentityMetaTest, FormatsTimesInRoundTripForm) {
  const sys_days day = 2025y / 5 / 1;
  EXPECT_EQ(AgentIdentityMeta::FormatUtc(At(day, nanoseconds(0))), "2025-05-01T00:00:00Z");
  EXPECT_EQ(AgentIdentityMeta::FormatUtc(At(day, milliseconds(1500))), "2025-05-01T00:00:01.5Z");
  EXPECT_EQ(AgentIdentityMeta::FormatUtc(At(day, nanoseconds(100))), "2025-05-01T00:00:00.0000001Z");
  EXPECT_EQ(AgentIdentityMeta::ParseDateTime("2025-05-01T02:00:00+02:00"), At(day, nanoseconds(0)));
  EXPECT_EQ(AgentIdentityMeta::ParseDateTime("2025-05-01T00:00:01.5Z"), At(day, milliseconds(1500)));
  EXPECT_EQ(AgentIdentityMeta::ParseDateTime("2025-05-01"), At(day, nanoseconds(0)));
  EXPECT_FALSE(AgentIdentityMeta::ParseDateTime("2025-02-30T00:00:00Z").has_value());
  EXPECT_FALSE(AgentIdentityMeta::ParseDateTime("yesterday").has_value());
}

// Each case names a file content and whether TryRead accepts it. The profile and version fields
// are checked only for accepted cases. In the table, 4294967296 does not fit an int32, so the
// default version 1 stays. A trailing comma or a comment fails the strict parse, and the legacy
// reader fails too. A camelCase profile with no "custody_profile" key is left to the legacy reader
// instead of defaulting to tpm_backed.
TEST(AgentIdentityMetaTest, ReadersAcceptOrRefuseFiles) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    bool accepted;
    Profile profile;
    std::int32_t version;
  };
  const Case cases[] = {
      {"missing file", nullptr, false, Profile::TpmBacked, 0},
      {"legacy camelCase", R"({"custodyProfile":"tpm_backed","enrolledAtUtc":"2025-05-01T00:00:00Z"})", true,
       Profile::TpmBacked, 1},
      {"capital profile fails both readers", R"({"custody_profile":"TPM_BACKED"})", false, Profile::TpmBacked, 0},
      {"null document", "null", false, Profile::TpmBacked, 0},
      {"empty file", "", false, Profile::TpmBacked, 0},
      {"string version", R"({"custodyProfile":"software_sealed","version":"2"})", false, Profile::TpmBacked, 0},
      {"version too large reads as 1", R"({"custodyProfile":"software_sealed","version":4294967296})", true,
       Profile::SoftwareSealed, 1},
      {"trailing comma goes to fallback and fails", R"({"custody_profile":"tpm_backed",})", false,
       Profile::TpmBacked, 0},
      {"comment fails", "// x\n{\"custody_profile\":\"tpm_backed\"}", false, Profile::TpmBacked, 0},
      {"snake case with missing fields", R"({"custody_profile":"software_sealed","version":3,"extra":[1]})", true,
       Profile::SoftwareSealed, 3},
      {"blank profile", R"({"custodyProfile":" "})", false, Profile::TpmBacked, 0},
      {"array root", "[1]", false, Profile::TpmBacked, 0},
      {"camelCase profile is not read as the default", R"({"custodyProfile":"software_sealed","version":2})", true,
       Profile::SoftwareSealed, 2},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir dir;
    const auto path = dir / "identity.meta.json";
    if (test.content != nullptr) WriteFile(path, test.content);
    std::optional<AgentIdentityMeta> meta;
    // The return value and the presence of a record must agree, so a refused file leaves `meta`
    // empty.
    EXPECT_EQ(AgentIdentityMeta::TryRead(path.string(), meta), test.accepted);
    EXPECT_EQ(meta.has_value(), test.accepted);
    if (test.accepted && meta.has_value()) {
      EXPECT_EQ(meta->CustodyProfile, test.profile);
      EXPECT_EQ(meta->Version, test.version);
    }
  }
}

// A snake_case key wins when its value is a string. A non-string one, such as hardware_protection
// 7, yields to the camelCase key. An unparseable date becomes no date rather than a failure.
// "risk": null gives an empty string, and "Risk" is not matched because keys are case-sensitive.
TEST(AgentIdentityMetaTest, LegacyReaderPrefersSnakeCaseStringsAndKeepsDates) {
  std::optional<AgentIdentityMeta> meta;
  ASSERT_TRUE(AgentIdentityMeta::TryReadLegacyCamelCase(
      R"({"custodyProfile":"software_sealed","enrolledAtUtc":"2025-05-01T00:00:00Z",)"
      R"("last_rotation_at_utc":"not a date","hardware_protection":7,"hardwareProtection":"camel",)"
      R"("public_key_fingerprint":"snake","publicKeyFingerprint":"camel","risk":null,"Risk":"x"})",
      meta));
  EXPECT_EQ(meta->CustodyProfile, Profile::SoftwareSealed);
  EXPECT_EQ(meta->EnrolledAtUtc, At(2025y / 5 / 1, nanoseconds(0)));
  EXPECT_FALSE(meta->LastRotationAtUtc.has_value());
  EXPECT_EQ(meta->HardwareProtection, "camel");
  EXPECT_EQ(meta->PublicKeyFingerprint, "snake");
  EXPECT_EQ(meta->Risk, "");
  // Malformed JSON given straight to the legacy reader throws JsonError; it does not return false.
  EXPECT_THROW(AgentIdentityMeta::TryReadLegacyCamelCase("{", meta), Diagnostics::JsonError);
}

TEST(AgentIdentityMetaTest, TimesOutsideTheClockRangeAreRefusedNotWrapped) {
  // The clock holds 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z.
  EXPECT_TRUE(AgentIdentityMeta::ParseDateTime("2262-04-11T23:47:16Z").has_value());
  EXPECT_TRUE(AgentIdentityMeta::ParseDateTime("1677-09-21T00:12:44Z").has_value());
  // Each text lies just past a limit or far outside the range: 22:00 at -02:00 is 00:00Z on 12
  // April 2262, beyond the last representable second.
  for (const char* text : {"2262-04-11T23:47:17Z", "1677-09-21T00:12:43Z", "2262-04-11T22:00:00-02:00", "9999-12-31",
                           "0001-01-01T00:00:00Z"}) {
    EXPECT_FALSE(AgentIdentityMeta::ParseDateTime(text).has_value()) << text;
  }
  // Files a fuzz run found: dated 1600 and 2263 they read as records
  // without that date, never as a time wrapped into another century.
  for (const char* date : {"1600-01-01T00:00:00Z", "2263-06-01T12:00:00Z"}) {
    SCOPED_TRACE(date);
    TempDir dir;
    const auto path = dir / "identity.meta.json";
    WriteFile(path, std::string(R"({"version":1,"custody_profile":"software_sealed","hardware_protection":"unavailable",)") +
                        R"("risk":"medium","enrolled_at_utc":")" + date +
                        R"(","last_rotation_at_utc":")" + date + R"(","public_key_fingerprint":null})");
    std::optional<AgentIdentityMeta> meta;
    // An out-of-range date does not make the file unreadable. The record is still accepted, with
    // only that date dropped.
    ASSERT_TRUE(AgentIdentityMeta::TryRead(path.string(), meta));
    EXPECT_EQ(meta->CustodyProfile, Profile::SoftwareSealed);
    EXPECT_FALSE(meta->EnrolledAtUtc.has_value());
    EXPECT_FALSE(meta->LastRotationAtUtc.has_value());
  }
}

// The strict reader throws with a fixed message: one for a non-string profile, another for a
// profile word in the wrong case.
TEST(AgentIdentityMetaTest, StrictReaderErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"custody_profile":1})", "custody profile must be a string."},
      {R"({"custody_profile":"Tpm_Backed"})", "custody profile must be tpm_backed or software_sealed."},
  };
  for (const auto& [json, message] : cases) {
    try {
      AgentIdentityMeta::Deserialize(json);
      // Reached only if Deserialize returned instead of throwing.
      ADD_FAILURE() << "no error";
    } catch (const Diagnostics::JsonError& error) {
      EXPECT_EQ(error.Message(), message);
    }
  }
}

}  // namespace
}  // namespace Varnel::Shared::Configuration
