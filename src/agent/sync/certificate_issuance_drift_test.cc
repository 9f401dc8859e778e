/*
 * Table tests for the drift decision and for truncating times to whole seconds. Each case changes
 * one input from the shared desired and issued subjects.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "agent/sync/certificate_download_conditional.h"
#include "agent/sync/certificate_issuance_drift.h"

namespace Varnel::Agent::Sync {
namespace {

using Shared::Certificate::ClientCsrSubjectOptions;
using Shared::Certificate::CsrSubjectFields;
using Shared::Keys::CertificateKeyAlgorithmKind;

TEST(CertificateIssuanceDriftTest, Table) {
  using A = CertificateKeyAlgorithmKind;
  // Country " " is blank and so is never compared; CommonName differs from the issued one but is
  // not one of the compared fields.
  const ClientCsrSubjectOptions desired{.CommonName = "x", .Organization = "acme", .Country = " "};
  const CsrSubjectFields issued{.CommonName = "other", .Organization = " ACME "};
  // Both algorithms are known and differ, so this is drift whatever the subjects hold.
  EXPECT_TRUE(CertificateIssuanceDrift::HasSubjectOrAlgorithmDrift(desired, A::RSA4096, issued, A::RSA2048));
  // Either on one side removes algorithm drift, and Organization "acme" matches " ACME " once
  // trimmed and case is ignored.
  EXPECT_FALSE(CertificateIssuanceDrift::HasSubjectOrAlgorithmDrift(desired, A::Either, issued, A::ECDSAP256));
  EXPECT_FALSE(CertificateIssuanceDrift::HasSubjectOrAlgorithmDrift(desired, A::RSA2048, issued, A::Either));
  // Without an issued subject and with equal algorithms there is nothing to compare.
  EXPECT_FALSE(CertificateIssuanceDrift::HasSubjectOrAlgorithmDrift(desired, A::RSA2048, std::nullopt, A::RSA2048));
  // An empty issued subject lacks the desired Organization "acme", which counts as drift.
  EXPECT_TRUE(CertificateIssuanceDrift::HasSubjectOrAlgorithmDrift(desired, A::Either, CsrSubjectFields{}, A::Either));
  const ClientCsrSubjectOptions state{.CommonName = "x", .State = "Bayern"};
  // The desired State is compared with the issued StateOrProvince: "Hessen" differs, while
  // "bayern" below matches ignoring case.
  EXPECT_TRUE(CertificateIssuanceDrift::HasSubjectOrAlgorithmDrift(
      state, A::Either, CsrSubjectFields{.StateOrProvince = "Hessen"}, A::Either));
  EXPECT_FALSE(CertificateIssuanceDrift::HasSubjectOrAlgorithmDrift(
      state, A::Either, CsrSubjectFields{.StateOrProvince = "bayern"}, A::Either));
}

TEST(CertificateDownloadConditionalTest, TruncatesToWholeSeconds) {
  using namespace std::chrono;
  // 999 ms past noon still floors to noon rather than rounding up; the file-clock case goes
  // through to_sys before it is truncated.
  const sys_seconds noon = sys_days{year{2026} / 12 / 14} + hours(12);
  EXPECT_EQ(CertificateDownloadConditional::TruncateToHttpTimestampUtc(noon + milliseconds(999)), noon);
  EXPECT_EQ(CertificateDownloadConditional::TruncateToHttpTimestampUtc(system_clock::time_point(noon)), noon);
  const auto file_time = file_clock::from_sys(noon + milliseconds(500));
  EXPECT_EQ(CertificateDownloadConditional::TruncateToHttpTimestampUtc(file_time), noon);
}

}  // namespace
}  // namespace Varnel::Agent::Sync
