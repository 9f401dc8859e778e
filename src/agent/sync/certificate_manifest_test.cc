// The manifest and detail readers, and the sync's operator texts.
#include "agent/sync/certificate_manifest.h"

#include "agent/sync/certificate_artifact_sync.h"
#include "agent/sync/certificate_sync_diagnostics.h"
#include "agent/sync/sync_urls.h"
#include "gtest/gtest.h"
#include "shared/diagnostics/errors.h"
#include "testing/support/log_capture.h"

namespace Varnel::Agent::Sync {
namespace {

using Shared::Diagnostics::JsonError;
using Shared::Keys::CertificateKeyAlgorithmKind;
using Shared::Keys::CertificateKeyCustodyKind;

// Gives the parser the caller's log capture when one is passed, else a local one dropped on
// return, so tests that ignore warnings still supply a logger.
std::vector<ManifestEntry> Parse(std::string_view body, Testing::LogCapture* log = nullptr) {
  Testing::LogCapture local;
  return CertificateManifestParser::ParseManifest(body, *(log ? log : &local)->Logger());
}

// Row a pairs a blank snake_case name with camelCase "a.test"; getting "a.test" shows a blank
// first spelling falls through. Row b uses the "primaryDNSName" spelling and wrong or missing
// values to pin the defaults.
TEST(CertificateManifestTest, ReadsSnakeCaseFirstThenCamelCase) {
  auto rows = Parse(R"([
    {"primary_dns_name": " ", "primaryDnsName": "a.test", "allowedActions": {"download": true, "issue": false},
     "isExpiringSoon": true, "issuanceInProgress": true, "requestId": " {6F9619FF-8B86-D011-B42D-00C04FC964FF} ",
     "keySource": "  Client_Supplied ", "keyCustody": "TPM_REQUIRED", "keyAlgorithm": "ECDSAP384",
     "issuedKeyAlgorithm": "rsa2048", "rekeyRequired": true, "replacementRequired": false,
     "issued_subject": {}, "csr_subject_defaults": {"organization": "Org", "commonName": "cn"}},
    {"primaryDNSName": "b.test", "request_id": "not-a-guid", "key_custody": "hsm", "issuance_in_progress": "true",
     "csr_subject_defaults": {}, "key_source": 7}
  ])");
  ASSERT_EQ(rows.size(), 2u);
  const ManifestEntry& a = rows[0];
  EXPECT_EQ(a.PrimaryDNSName, "a.test");
  EXPECT_TRUE(a.AllowedDownload);
  EXPECT_FALSE(a.AllowedIssue);
  EXPECT_FALSE(a.AllowedRenew);
  EXPECT_TRUE(a.IsExpiringSoon);
  EXPECT_TRUE(a.IssuanceInProgress);
  // The request id comes back trimmed, without its braces and with its hex in lower case.
  EXPECT_EQ(a.RequestId, "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  // Key source is trimmed and lowercased, while custody and algorithm texts match their kinds with
  // case ignored ("TPM_REQUIRED", "rsa2048").
  EXPECT_EQ(a.KeySource, "client_supplied");
  EXPECT_EQ(a.KeyCustody, CertificateKeyCustodyKind::TpmRequired);
  EXPECT_EQ(a.KeyAlgorithm, CertificateKeyAlgorithmKind::ECDSAP384);
  EXPECT_EQ(a.IssuedKeyAlgorithm, CertificateKeyAlgorithmKind::RSA2048);
  EXPECT_TRUE(a.RekeyRequired);
  // An empty issued_subject object still yields a subject with its fields unset; row b's empty
  // csr_subject_defaults yields none.
  ASSERT_TRUE(a.IssuedSubject.has_value());
  EXPECT_FALSE(a.IssuedSubject->Organization.has_value());
  ASSERT_TRUE(a.CsrSubjectDefaults.has_value());
  EXPECT_EQ(a.CsrSubjectDefaults->Organization, "Org");
  EXPECT_EQ(a.CsrSubjectDefaults->CommonName, "cn");

  const ManifestEntry& b = rows[1];
  // A request id that is not a GUID becomes kEmptyGuid rather than failing, and the unknown
  // custody "hsm" reads as TpmPreferred.
  EXPECT_EQ(b.RequestId, kEmptyGuid);
  EXPECT_EQ(b.KeyCustody, CertificateKeyCustodyKind::TpmPreferred);
  EXPECT_FALSE(b.IssuanceInProgress);  // the string "true" is not JSON true
  EXPECT_FALSE(b.CsrSubjectDefaults.has_value());
  // A key_source of the wrong JSON type (the number 7) reads as "either"; a missing keyAlgorithm
  // reads as Either, while a missing issued algorithm stays unset.
  EXPECT_EQ(b.KeySource, "either");
  EXPECT_EQ(b.KeyAlgorithm, CertificateKeyAlgorithmKind::Either);
  EXPECT_FALSE(b.IssuedKeyAlgorithm.has_value());
  EXPECT_FALSE(b.AllowedDownload);
}

// Each nameless row (blank or absent) is skipped with one warning. A field of the wrong JSON type
// instead throws JsonError for the whole body, and so does null for a bool, though a missing bool
// is allowed.
TEST(CertificateManifestTest, SkipsNamelessRowsAndRefusesMalformedOnes) {
  Testing::LogCapture log;
  EXPECT_EQ(Parse(R"([{"primary_dns_name": ""}, {"allowed_actions": {}}, {"primaryDnsName": "ok.test"}])", &log).size(),
            1u);
  EXPECT_EQ(log.Count("WARN: sync: manifest entry missing primaryDnsName; skipping"), 2u);
  for (const char* bad : {"", "{}", "[1]", R"([{"primary_dns_name": "a", "allowed_actions": {"download": "yes"}}])",
                          R"([{"primary_dns_name": "a", "allowed_actions": []}])",
                          R"([{"primary_dns_name": "a", "is_expiring_soon": null}])",
                          R"([{"primary_dns_name": "a", "issued_subject": "x"}])"}) {
    EXPECT_THROW(Parse(bad), JsonError) << bad;
  }
}

// With no DNS names listed, the given name is used, trimmed; keySource is kept as sent, unlike the
// manifest reader's key source.
TEST(CertificateManifestTest, DetailAndApiErrorReaders) {
  auto detail = CertificateManifestParser::ParseCertificateDetail(R"({"keySource": " Either ", "key_custody": "either"})",
                                                                  " web.test ");
  EXPECT_EQ(detail.DNSNames, std::vector<std::string>{"web.test"});
  EXPECT_EQ(detail.KeySource, " Either ");
  EXPECT_EQ(detail.KeyCustody, CertificateKeyCustodyKind::Either);
  // Blank and non-string entries are left out, leaving "x" and "y"; with no custody key the
  // custody stays unset.
  detail = CertificateManifestParser::ParseCertificateDetail(R"({"dns_names": ["", 3], "dnsNames": ["x", " ", "y"]})",
                                                             "web.test");
  EXPECT_EQ(detail.DNSNames, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(detail.KeyCustody.has_value());

  // Only a JSON object with a string "error" key yields a message; the key is matched
  // case-sensitively, so "Error" gives nothing.
  EXPECT_EQ(CertificateManifestParser::TryReadApiError(R"({"error": "nope"})"), "nope");
  for (const char* none : {"", "<html>", "[]", R"({"error": 3})", R"({"Error": "x"})"}) {
    EXPECT_FALSE(CertificateManifestParser::TryReadApiError(none).has_value()) << none;
  }
}

TEST(CertificateSyncDiagnosticsTest, OperatorTexts) {
  using D = CertificateSyncDiagnostics;
  // Scheme matching ignores case; "https:/" below lacks the double slash and is not taken for
  // HTTPS.
  EXPECT_EQ(D::DescribeConnectionAuthMode("HTTPS://h"), "HTTPS with mutual TLS (client certificate on the TLS handshake)");
  EXPECT_EQ(D::DescribeConnectionAuthMode("https:/"), "unknown ServerUrl scheme");
  EXPECT_EQ(D::DescribeConnectionAuthMode("Http://h"),
            "plain HTTP (not supported; use https:// AgentPublicServerUrl from varnel.conf)");
  // rfind(..., 0) == 0 is a prefix test: the 403 text starts with that sentence and counts as an
  // authentication failure.
  EXPECT_TRUE(D::IsAuthenticationFailure(D::DescribeManifestHttpFailure(403, "u")));
  EXPECT_EQ(D::DescribeManifestHttpFailure(403, "u").rfind("varnel returned HTTP 403: access denied", 0), 0u);
  // The check reads the words of a text, not a status: "http 401" is not a failure, while "Client
  // Certificate" matches with case ignored.
  EXPECT_FALSE(D::IsAuthenticationFailure("http 401"));
  EXPECT_TRUE(D::IsAuthenticationFailure("bad Client Certificate"));
  EXPECT_EQ(D::AppendApiErrorDetail("m", std::string("e")), "m (e)");
  EXPECT_EQ(D::AppendApiErrorDetail("m", std::string("  ")), "m");
  EXPECT_EQ(D::DescribeCycleEndMessage(false, ""),
            "sync: cycle ended without completing certificate sync. See earlier sync log lines for details. Next run "
            "in 5 minutes.");
  // The argument error's message is passed on trimmed, but "an Exception happened" is replaced by
  // the generic network text.
  EXPECT_EQ(D::DescribeIssueFailure(Shared::Diagnostics::ArgumentError("  Country must be a 2-letter code.  ")),
            "Country must be a 2-letter code.");
  EXPECT_EQ(D::DescribeIssueFailure(Shared::Diagnostics::ArgumentError("an Exception happened")), "network request failed");
  // A TLS error as inner cause gives the untrusted-certificate text plus kTlsHint; a refused
  // socket as cause gives just "connection refused".
  Shared::Diagnostics::HttpRequestError tls("handshake", std::nullopt,
                                            std::make_shared<Shared::Diagnostics::TlsError>("remote certificate rejected"));
  EXPECT_EQ(D::DescribeTlsHandshakeHint(tls),
            "TLS handshake failed: server certificate not trusted" + std::string(D::kTlsHint));
  Shared::Diagnostics::HttpRequestError refused(
      "x", std::nullopt,
      std::make_shared<Shared::Diagnostics::SocketError>(Shared::Diagnostics::SocketErrorKind::kConnectionRefused, "r"));
  EXPECT_EQ(D::DescribeTlsHandshakeHint(refused), "connection refused");
  // The hint follows the kind of failure, not the words of its message.
  const std::string refusal =
      "Certificate name 'bad_name.example' is not a valid DNS name and cannot name a deploy directory; no file was "
      "written for it.";
  EXPECT_EQ(D::DescribeTlsHandshakeHint(Shared::Diagnostics::InvalidStateError(refusal)), refusal);
  EXPECT_EQ(D::DescribeTlsHandshakeHint(Shared::Diagnostics::NotSupportedError("TLS certificate import is off.")),
            "TLS certificate import is off.");
  // The TLS error sits two request errors deep and still yields the hint, so nested causes are
  // followed.
  Shared::Diagnostics::HttpRequestError wrapped_tls(
      "x", std::nullopt,
      std::make_shared<Shared::Diagnostics::HttpRequestError>(
          "y", std::nullopt, std::make_shared<Shared::Diagnostics::TlsError>("handshake failed")));
  EXPECT_TRUE(D::DescribeTlsHandshakeHint(wrapped_tls).ends_with(D::kTlsHint));
  EXPECT_EQ(SyncUrls::EscapeDataString("*.a b/ü"), "%2A.a%20b%2F%C3%BC");
  EXPECT_EQ(SyncUrls::Api("https://h/base//", "/certificates/requests"), "https://h/base/v1/api/certificates/requests");
}

TEST(CertificateSyncKeyCustodyTest, ClientSuppliedKeysAreNeverDownloaded) {
  Shared::Configuration::ClientConfig config;
  Shared::Configuration::ClientCertificateRule rule;
  // "Key" with a capital is read as the key token, giving three artifacts.
  rule.DownloadTypes = std::vector<std::string>{"Key", "fullchain", "concat"};
  auto expanded = Shared::Configuration::CertificateDownload::Expand(CertificateSyncKeyCustody::ResolveDownloadTokens(config, &rule));
  ASSERT_EQ(expanded.size(), 3u);
  EXPECT_EQ(CertificateSyncKeyCustody::FilterDownloadArtifacts(expanded, "server_generated", config, &rule), expanded);
  EXPECT_EQ(CertificateSyncKeyCustody::FilterDownloadArtifacts(expanded, "either", config, &rule), expanded);
  // " ClientSupplied ", with spaces and no underscore, still counts as client-supplied: the key
  // and the concat bundle that carries one are dropped, leaving fullchain.
  auto kept = CertificateSyncKeyCustody::FilterDownloadArtifacts(expanded, " ClientSupplied ", config, &rule);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Type, "fullchain");

  rule.DownloadTypes = std::vector<std::string>{"privkey", "key"};
  auto keys_only = Shared::Configuration::CertificateDownload::Expand(*rule.DownloadTypes);
  // try and FAIL rather than EXPECT_THROW, so the message is checked too: a list the filter would
  // empty is refused, not returned.
  try {
    CertificateSyncKeyCustody::FilterDownloadArtifacts(keys_only, "client_supplied", config, &rule);
    FAIL() << "a list of private-key artifacts only was accepted";
  } catch (const Shared::Diagnostics::InvalidStateError& error) {
    EXPECT_EQ(error.Message(),
              "Download directive includes only private-key artifacts, which cannot be synced from the varnel for "
              "client-supplied certificates.");
  }
  // On a rule the unknown custody "hsm" is a FormatError, unlike the manifest reader, which maps
  // it to TpmPreferred.
  rule.KeyCustody = "hsm";
  EXPECT_THROW(CertificateSyncKeyCustody::FilterDownloadArtifacts(expanded, "either", config, &rule),
               Shared::Diagnostics::FormatError);
  EXPECT_EQ(CertificateSyncKeyCustody::ResolveDownloadTokens(config, nullptr),
            (std::vector<std::string>{"fullchain", "privkey", "cert"}));
}

}  // namespace
}  // namespace Varnel::Agent::Sync
