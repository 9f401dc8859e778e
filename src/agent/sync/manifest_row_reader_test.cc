// The manifest read row by row as the parser meets it gives what reading the
// whole document as a tree gives: the same rows, warnings and errors.
#include "agent/sync/manifest_row_reader.h"

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "shared/diagnostics/errors.h"
#include "testing/support/log_capture.h"

namespace Varnel::Agent::Sync {
namespace {

using Json = nlohmann::json;
using Shared::Diagnostics::JsonError;

// What a manifest gives: its rows and warnings, or the error's text.
struct Outcome {
  std::vector<ManifestEntry> rows;
  std::vector<std::string> log;
  std::optional<std::string> error;
};

Outcome Streamed(std::string_view body) {
  Testing::LogCapture log;
  Outcome outcome;
  try {
    outcome.rows = CertificateManifestParser::ParseManifest(body, *log.Logger());
  } catch (const JsonError& error) {
    outcome.error = error.Message();
  }
  outcome.log = log.Lines();
  return outcome;
}

// The same body read as one tree, element after element.
Outcome FromTree(std::string_view body) {
  Testing::LogCapture log;
  Outcome outcome;
  try {
    Json root;
    try {
      root = Json::parse(body.begin(), body.end());
    } catch (const Json::exception&) {
      throw JsonError("The certificate manifest from the server is not valid JSON.");
    }
    if (!root.is_array()) throw JsonError("The certificate manifest from the server is not a JSON array.");
    for (const auto& element : root) {
      auto entry = CertificateManifestParser::ParseEntry(element);
      if (entry) {
        outcome.rows.push_back(std::move(*entry));
      } else {
        log.Logger()->LogWarning("sync: manifest entry missing primaryDnsName; skipping");
      }
    }
  } catch (const JsonError& error) {
    outcome.rows.clear();
    outcome.error = error.Message();
  }
  outcome.log = log.Lines();
  return outcome;
}

TEST(ManifestRowReaderTest, GivesWhatTheWholeTreeGives) {
  const char* bodies[] = {
      // Rows with nested members in both spellings, unknown members of every
      // kind, repeated names (the last value counts) and subjects.
      R"([{"primary_dns_name": "a.test", "extra": {"x": [1, {"y": [true, null, 2.5]}], "z": "w"},
           "allowed_actions": {"download": true, "issue": false, "more": [[], {}]}, "requestId": "6F9619FF-8B86-D011-B42D-00C04FC964FF",
           "csr_subject_defaults": {"organization": "Org", "commonName": "cn", "ignored": [1]},
           "issued_subject": {"common_name": "a.test", "country": "DE"}, "key_custody": " Either "},
          {"primaryDnsName": "b.test", "primaryDnsName": "c.test", "keyAlgorithm": "ecdsa_p256",
           "issued_key_algorithm": "rsa_4096", "rekey_required": true, "replacement_required": 1},
          {"primary_dns_name": "  "}, {}, {"primaryDNSName": "d.test", "allowed_actions": {"download": false}}])",
      // Empty, and rows that are skipped only.
      "[]", R"([{"x": 1}, {"primary_dns_name": ""}])",
      // Roots that are not arrays.
      "{}", R"({"rows": [{"primary_dns_name": "a.test"}]})", "3", "\"text\"", "null",
      // Elements that are no objects, after skipped rows: warnings, then the error.
      R"([{"x": 1}, 7, {"primary_dns_name": "a.test"}])", R"([{"primary_dns_name": "a.test"}, [{"x": 1}]])",
      R"([{}, {"primary_dns_name": "a.test", "allowed_actions": {"download": "yes"}}, {}])",
      R"([{"primary_dns_name": "a.test", "issued_subject": ["x"]}])",
      // Not JSON, also when an earlier row was malformed or skipped.
      "", "[", R"([{"primary_dns_name": "a.test"},])", R"([7, {"primary_dns_name": )", R"([{}, {"x": 1}] trailing)",
      R"([{"primary_dns_name": "a.test", "allowed_actions": {"download": "yes"}}, })",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    Outcome streamed = Streamed(body);
    Outcome tree = FromTree(body);
    EXPECT_EQ(streamed.error, tree.error);
    EXPECT_EQ(streamed.log, tree.log);
    EXPECT_TRUE(streamed.rows == tree.rows) << streamed.rows.size() << " rows against " << tree.rows.size();
  }
}

TEST(ManifestRowReaderTest, ReadsEveryRowOfALargeManifest) {
  std::string body = "[";
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) body += ",";
    body += R"({"primary_dns_name": "cert-)" + std::to_string(i) +
            R"(.test", "allowed_actions": {"download": true}, "csr_subject_defaults": {"organization": "O"}})";
  }
  body += "]";
  Outcome streamed = Streamed(body);
  ASSERT_FALSE(streamed.error.has_value()) << *streamed.error;
  ASSERT_EQ(streamed.rows.size(), 2000u);
  EXPECT_EQ(streamed.rows[1999].PrimaryDNSName, "cert-1999.test");
  EXPECT_TRUE(streamed.rows[1999].AllowedDownload);
  EXPECT_EQ(streamed.rows[1999].CsrSubjectDefaults->Organization, "O");
  EXPECT_TRUE(streamed.rows == FromTree(body).rows);
}

}  // namespace
}  // namespace Varnel::Agent::Sync
