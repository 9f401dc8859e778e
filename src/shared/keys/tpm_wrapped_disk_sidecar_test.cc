/*
 * Round-trips a sidecar through Write and TryRead, then walks TryRead through each of its
 * outcomes. One temporary file per test is rewritten for each case.
 */
#include "shared/keys/tpm_wrapped_disk_sidecar.h"

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace Varnel::Shared::Keys {
namespace {

using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

TEST(TpmWrappedDiskSidecarTest, WritesCompactJsonWithoutNewline) {
  TempDir dir;
  TpmWrappedDiskSidecar sidecar;
  sidecar.ObjectLabel = "agent-identity";
  sidecar.WrappedDekBase64 = "AAEC";
  sidecar.IsIdentityKey = true;
  const auto path = dir / "agent.tpmwrap.json";
  TpmWrappedDiskSidecar::Write(path.string(), sidecar);
  EXPECT_EQ(ReadFile(path),
            R"({"version":1,"storage":"tpm_wrapped_disk","object_label":"agent-identity",)"
            R"("wrap_key_label":"varnel-dek-wrap","wrapped_dek":"AAEC","algorithm":"rsa_2048","is_identity_key":true})");
  TpmWrappedDiskSidecar read;
  // Starting from a non-empty error shows that a successful read clears it.
  std::string error = "stale";
  ASSERT_TRUE(TpmWrappedDiskSidecar::TryRead(path.string(), read, error));
  EXPECT_EQ(read, sidecar);
  EXPECT_EQ(error, "");
}

TEST(TpmWrappedDiskSidecarTest, TryReadOutcomes) {
  TempDir dir;
  const auto path = dir / "s.tpmwrap.json";
  TpmWrappedDiskSidecar sidecar;
  std::string error;
  // The file has not been written yet, so this is the missing case.
  EXPECT_FALSE(TpmWrappedDiskSidecar::TryRead(path.string(), sidecar, error));
  EXPECT_EQ(error, "TPM-wrapped disk sidecar is missing.");

  // The string "1" is a wrong type and so counts as unreadable. The literal null parses as JSON
  // but is not an object, so it counts as invalid.
  struct Case {
    const char* content;
    bool ok;
    const char* error;
  } cases[] = {
      {"{broken", false, "TPM-wrapped disk sidecar could not be read."},
      {R"({"version":"1"})", false, "TPM-wrapped disk sidecar could not be read."},
      {R"({"version":2})", false, "TPM-wrapped disk sidecar is invalid."},
      {"null", false, "TPM-wrapped disk sidecar is invalid."},
      {R"({"version":1})", true, ""},
  };
  for (const Case& c : cases) {
    WriteFile(path, c.content);
    EXPECT_EQ(TpmWrappedDiskSidecar::TryRead(path.string(), sidecar, error), c.ok) << c.content;
    EXPECT_EQ(error, c.error) << c.content;
  }
  // {"version":1}: absent properties read as empty, not as the defaults.
  EXPECT_EQ(sidecar.WrapKeyLabel, "");
  EXPECT_EQ(sidecar.Storage, "");

  // Property order differs from Serialize's and an unknown "x" is present; both are accepted, and
  // absent fields keep the empty reading.
  WriteFile(path, R"({"is_identity_key":true,"x":1,"wrapped_dek":"QQ==","object_label":"web","version":1})");
  ASSERT_TRUE(TpmWrappedDiskSidecar::TryRead(path.string(), sidecar, error));
  EXPECT_EQ(sidecar.ObjectLabel, "web");
  EXPECT_EQ(sidecar.WrappedDekBase64, "QQ==");
  EXPECT_TRUE(sidecar.IsIdentityKey);
}

}  // namespace
}  // namespace Varnel::Shared::Keys
