// Local deployment pieces: HTTP dates, material equality, deploy
// directories and the staged all-or-nothing replacement of a certificate's
// files.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agent/sync/certificate_deployable_storage_paths.h"
#include "agent/sync/certificate_material_check.h"
#include "agent/sync/certificate_material_equality.h"
#include "agent/sync/deploy_file_system.h"
#include "agent/sync/http_date.h"
#include "agent/sync/staged_certificate_files.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "shared/diagnostics/errors.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_pki.h"

namespace Varnel::Agent::Sync {
namespace {

using namespace std::chrono;
using Shared::Configuration::ClientCertificateRule;
using Shared::Configuration::ClientConfig;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

// A CA with one intermediate and a leaf, shared by the tests of this file.
struct Pki {
  Testing::TestCertificateAuthority root = Testing::TestCertificateAuthority::CreateRoot("Sync Test Root");
  Testing::TestCertificateAuthority intermediate = root.CreateIntermediate("Sync Test Intermediate");
  Testing::TestCredential leaf =
      intermediate.Issue(Testing::TestCertificateOptions::Server("www.example.test", {"www.example.test"}));
  Testing::TestCredential other =
      intermediate.Issue(Testing::TestCertificateOptions::Server("api.example.test", {"api.example.test"}));
};

const Pki& SharedPki() {
  static const Pki pki;
  return pki;
}

// The same PEM text with its Base64 lines wrapped at `width` characters.
std::string Rewrap(const std::string& pem, std::size_t width) {
  std::string out;
  for (std::string_view block : CertificateSyncMaterialEquality::SplitCertificatePemBlocks(pem)) {
    std::string_view body = block.substr(27, block.size() - 27 - 25);
    std::string base64;
    for (char c : body) {
      if (c != '\n' && c != '\r') base64 += c;
    }
    out += "-----BEGIN CERTIFICATE-----\r\n";
    for (std::size_t i = 0; i < base64.size(); i += width) out += base64.substr(i, width) + "\r\n";
    out += "-----END CERTIFICATE-----\r\n";
  }
  return out;
}

TEST(HttpDateTest, FormatsAndParsesTheThreeForms) {
  auto time = sys_days(year(1994) / November / 6) + hours(8) + minutes(49) + seconds(37) + milliseconds(999);
  EXPECT_EQ(HttpDate::Format(time), "Sun, 06 Nov 1994 08:49:37 GMT");
  sys_seconds expected = floor<seconds>(time);
  EXPECT_EQ(HttpDate::Parse("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
  EXPECT_EQ(HttpDate::Parse("Sunday, 06-Nov-94 08:49:37 GMT"), expected);
  EXPECT_EQ(HttpDate::Parse("Sun Nov  6 08:49:37 1994"), expected);
  EXPECT_EQ(HttpDate::Parse(HttpDate::Format(sys_days(year(2031) / February / 28) + hours(23))),
            sys_days(year(2031) / February / 28) + hours(23));
  for (const char* bad : {"", "yesterday", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 CET", "Sun, 06 Nov 1994 08:49:37 GMT trailing"}) {
    EXPECT_FALSE(HttpDate::Parse(bad).has_value()) << bad;
  }
}

// Only dates the system clock can hold are read: a caller compares the
// result with the clock, and years beyond its range would overflow there.
TEST(HttpDateTest, YearsTheSystemClockCannotHoldGiveNothing) {
  for (const char* far : {"Sun, 06 Nov 5994 08:49:37 GMT", "Sun Nov  6 08:49:37 0994", "Fri, 31 Dec 9999 23:59:59 GMT",
                          "Sat, 01 Jan 0000 00:00:00 GMT", "Wed, 12 Apr 2262 00:00:00 GMT"}) {
    EXPECT_FALSE(HttpDate::Parse(far).has_value()) << far;
  }
  for (const char* edge : {"Tue, 01 Jan 1678 00:00:00 GMT", "Sat, 31 Dec 2261 23:59:59 GMT"}) {
    auto parsed = HttpDate::Parse(edge);
    ASSERT_TRUE(parsed.has_value()) << edge;
    const system_clock::time_point precise = *parsed;
    EXPECT_EQ(floor<seconds>(precise), *parsed) << edge;
  }
  // A time that may not lie in the future: later dates, those past the
  // clock's range among them, are `latest`; earlier ones stay as they are.
  const sys_seconds latest = sys_days(year(2026) / December / 14) + hours(12);
  EXPECT_EQ(HttpDate::ParseNoLaterThan("Fri, 31 Dec 9999 23:59:59 GMT", latest), latest);
  EXPECT_EQ(HttpDate::ParseNoLaterThan("Tue, 01 Jan 2200 00:00:00 GMT", latest), latest);
  EXPECT_EQ(HttpDate::ParseNoLaterThan("Sun, 06 Nov 1994 08:49:37 GMT", latest),
            sys_days(year(1994) / November / 6) + hours(8) + minutes(49) + seconds(37));
  EXPECT_FALSE(HttpDate::ParseNoLaterThan("Sun Nov  6 08:49:37 0994", latest).has_value());
  EXPECT_FALSE(HttpDate::ParseNoLaterThan("Fri, 31 Dec 9999 25:59:59 GMT x", latest).has_value());
}

TEST(MaterialEqualityTest, CertificateFilesCompareByCertificatesPrivateKeysByBytes) {
  const Pki& pki = SharedPki();
  TempDir dir;
  std::string chain = pki.leaf.certificate_pem + pki.intermediate.CertificatePem();
  WriteFile(dir / "chain.pem", chain);
  WriteFile(dir / "privkey.pem", pki.leaf.private_key_pem);

  EXPECT_TRUE(CertificateSyncMaterialEquality::IsEquivalent(dir / "chain.pem", chain, "chain"));
  // Re-wrapped PEM with the same certificates in the same order: equivalent
  // for the certificate types, whatever the letter case of the type.
  std::string rewrapped = Rewrap(chain, 76);
  ASSERT_NE(rewrapped, chain);
  for (const char* type : {"chain", "FullChain", "cert"}) {
    EXPECT_TRUE(CertificateSyncMaterialEquality::IsEquivalent(dir / "chain.pem", rewrapped, type)) << type;
  }
  EXPECT_FALSE(CertificateSyncMaterialEquality::IsEquivalent(dir / "chain.pem", rewrapped, "privkey"));
  EXPECT_FALSE(CertificateSyncMaterialEquality::IsEquivalent(dir / "chain.pem", rewrapped, "concat"));
  // Other order, other certificate, fewer certificates: changed.
  EXPECT_FALSE(CertificateSyncMaterialEquality::IsEquivalent(
      dir / "chain.pem", pki.intermediate.CertificatePem() + pki.leaf.certificate_pem, "chain"));
  EXPECT_FALSE(CertificateSyncMaterialEquality::IsEquivalent(
      dir / "chain.pem", pki.other.certificate_pem + pki.intermediate.CertificatePem(), "chain"));
  EXPECT_FALSE(CertificateSyncMaterialEquality::IsEquivalent(dir / "chain.pem", pki.leaf.certificate_pem, "chain"));
  // A missing local file is never equivalent.
  EXPECT_FALSE(CertificateSyncMaterialEquality::IsEquivalent(dir / "missing.pem", chain, "chain"));
  // Private keys compare byte for byte only.
  EXPECT_TRUE(CertificateSyncMaterialEquality::IsEquivalent(dir / "privkey.pem", pki.leaf.private_key_pem, "privkey"));
  EXPECT_FALSE(
      CertificateSyncMaterialEquality::IsEquivalent(dir / "privkey.pem", pki.leaf.private_key_pem + "\n", "privkey"));
}

TEST(MaterialEqualityTest, DamagedLocalFileIsReplacedButBadServerMaterialFails) {
  const Pki& pki = SharedPki();
  TempDir dir;
  std::string good = pki.leaf.certificate_pem;
  std::string damaged = good;
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  WriteFile(dir / "cert.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(CertificateSyncMaterialEquality::IsEquivalent(dir / "cert.pem", Rewrap(good, 64), "cert"));
  WriteFile(dir / "cert.pem", "not a certificate at all");
  EXPECT_FALSE(CertificateSyncMaterialEquality::IsEquivalent(dir / "cert.pem", Rewrap(good, 64), "cert"));

  WriteFile(dir / "cert.pem", good);
  EXPECT_THROW(CertificateSyncMaterialEquality::IsEquivalent(
                   dir / "cert.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "cert"),
               Shared::Diagnostics::FormatError);
  // A remote file without certificate blocks is simply different.
  EXPECT_FALSE(CertificateSyncMaterialEquality::IsEquivalent(dir / "cert.pem", "hello", "cert"));
}

TEST(MaterialEqualityTest, SplitsBlocksAndIgnoresTextAround) {
  const Pki& pki = SharedPki();
  std::string text = "junk\n" + pki.leaf.private_key_pem + pki.leaf.certificate_pem + "between\n" +
                     pki.intermediate.CertificatePem() + "-----BEGIN CERTIFICATE-----\nunterminated";
  auto blocks = CertificateSyncMaterialEquality::SplitCertificatePemBlocks(text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(std::string(blocks[0]) + "\n", pki.leaf.certificate_pem);
  auto thumbprints = CertificateSyncMaterialEquality::ReadCertificateThumbprints(text);
  ASSERT_EQ(thumbprints.size(), 2u);
  EXPECT_THAT(thumbprints[0], ::testing::MatchesRegex("[0-9A-F]{40}"));
  EXPECT_NE(thumbprints[0], thumbprints[1]);
}

TEST(MaterialCheckTest, FilesMustBeWhatTheirTypeSaysAndBelongTogether) {
  const Pki& pki = SharedPki();
  const std::string cert = pki.leaf.certificate_pem;
  const std::string chain = pki.intermediate.CertificatePem();
  const std::string key = pki.leaf.private_key_pem;
  const std::string half = cert.substr(0, cert.size() / 2);
  using Kind = CertificateMaterialCheck::Problem::Kind;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::pair<std::string, Kind>> problem;
  } cases[] = {
      {"whole set", {{"cert", cert}, {"chain", chain}, {"fullchain", cert + chain}, {"privkey", key}}, std::nullopt},
      {"bundle", {{"concat", key + cert + chain}}, std::nullopt},
      {"blank chain", {{"cert", cert}, {"chain", "\n"}}, std::nullopt},
      {"key alone", {{"privkey", key}}, std::nullopt},
      {"html instead of a certificate", {{"cert", "<html>502</html>"}, {"privkey", key}}, {{"cert", Kind::kNotValid}}},
      {"half a block", {{"fullchain", cert + half}}, {{"fullchain", Kind::kNotValid}}},
      {"chain of junk", {{"cert", cert}, {"chain", "junk"}}, {{"chain", Kind::kNotValid}}},
      {"empty certificate", {{"cert", ""}}, {{"cert", Kind::kNotValid}}},
      {"block that does not parse",
       {{"cert", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n"}},
       {{"cert", Kind::kNotValid}}},
      {"junk key", {{"cert", cert}, {"privkey", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}},
       {{"privkey", Kind::kNotValid}}},
      {"key of another certificate", {{"cert", cert}, {"privkey", pki.other.private_key_pem}},
       {{"privkey", Kind::kNotMatching}}},
      {"full chain of another certificate", {{"cert", cert}, {"fullchain", pki.other.certificate_pem + chain}},
       {{"fullchain", Kind::kNotMatching}}},
      {"key against the full chain", {{"fullchain", cert + chain}, {"privkey", pki.other.private_key_pem}},
       {{"privkey", Kind::kNotMatching}}},
      {"bundle without a key", {{"pem-bundle", cert + chain}}, {{"pem-bundle", Kind::kNotValid}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CertificateMaterialCheck::Item> items;
    for (const auto& [type, content] : c.files) items.push_back({type, content});
    auto problem = CertificateMaterialCheck::FindProblem(items);
    ASSERT_EQ(problem.has_value(), c.problem.has_value());
    if (problem) {
      EXPECT_EQ(problem->type, c.problem->first);
      EXPECT_EQ(problem->kind, c.problem->second);
    }
  }
  EXPECT_EQ(CertificateMaterialCheck::DescribeDownloadProblem({"privkey", Kind::kNotValid}, "www.example.test"),
            "The privkey downloaded for www.example.test is not a valid private key; the deployed files were kept.");
}

TEST(StoragePathsTest, DnsNamesBecomeDirectoriesOnlyWhenValid) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"www.example.com", true},   {"*.example.com", true},   {"a-b.c1", true},       {"localhost", true},
      {"", false},                 {".", false},              {"..", false},          {"../etc", false},
      {"a/b", false},              {"/etc", false},           {"a..b", false},        {"*", false},
      {"*.", false},               {"a.*.b", false},          {"**.example", false},  {".example.com", false},
      {"example.com.", false},     {"ex ample", false},       {"a\\b", false},        {"under_score.example", false},
      {std::string(64, 'a'), false}, {std::string(63, 'a'), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CertificateDeployableStoragePaths::IsValidDnsDirectoryName(c.name), c.valid) << "'" << c.name << "'";
  }

  ClientConfig config;
  config.CertificateStoragePath = "/srv/keys";
  EXPECT_EQ(CertificateDeployableStoragePaths::ResolveRawDestinationDirectory(config, "Www.Example.com", nullptr),
            std::filesystem::path("/srv/keys/Www.Example.com"));
  try {
    CertificateDeployableStoragePaths::ResolveRawDestinationDirectory(config, "../../etc", nullptr);
    FAIL() << "a name that leaves the storage directory was accepted";
  } catch (const Shared::Diagnostics::InvalidStateError& error) {
    EXPECT_EQ(error.Message(),
              "Certificate name '../../etc' is not a valid DNS name and cannot name a deploy directory; no file was "
              "written for it.");
  }
  // An operator's StoragePath is taken as written.
  ClientCertificateRule rule;
  rule.PrimaryDNSName = "../odd";
  rule.StoragePath = "/opt/odd";
  EXPECT_EQ(CertificateDeployableStoragePaths::ResolveRawDestinationDirectory(config, "../odd", &rule),
            std::filesystem::path("/opt/odd"));
}

TEST(StoragePathsTest, SharedStoragePathsMoveIntoPerDnsSubdirectories) {
  ClientConfig config;
  config.CertificateStoragePath = "/srv/keys";
  auto add_rule = [&](std::string name, std::string storage) {
    ClientCertificateRule rule;
    rule.PrimaryDNSName = std::move(name);
    rule.StoragePath = std::move(storage);
    config.CertificateRules.push_back(rule);
  };
  add_rule("zeta.example", "/srv/shared");
  add_rule("own.example", "");
  add_rule("Alpha.example", "/srv/shared/");
  add_rule("ALPHA.EXAMPLE", "/srv/elsewhere");  // the first rule of a name wins
  add_rule("bad/name", "");

  Testing::LogCapture log;
  auto map = CertificateDeployableStoragePaths::BuildDestinationDirectoryMap(config, log.Logger().get());
  EXPECT_EQ(map.size(), 4u);
  EXPECT_EQ(map.at("zeta.example"), std::filesystem::path("/srv/shared/zeta.example"));
  EXPECT_EQ(map.at("alpha.example"), std::filesystem::path("/srv/shared/Alpha.example"));
  EXPECT_EQ(map.at("own.example"), std::filesystem::path("/srv/keys/own.example"));
  EXPECT_TRUE(map.at("bad/name").empty());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "WARN: sync: certificates Alpha.example, zeta.example share storage directory "
                             "/srv/shared; using per-DNS subdirectories"}));
}

TEST(StagedCertificateFilesTest, CommitsAllFilesTogetherWithModesAndTimes) {
  TempDir dir;
  WriteFile(dir / "cert.pem", "old cert");
  WriteFile(dir / "privkey.pem", "old key");
  auto last_modified = sys_days(year(2030) / 1 / 2) + hours(3);
  {
    StagedCertificateFiles staged;
    staged.Stage("cert", dir / "cert.pem", "new cert", false, floor<seconds>(last_modified));
    staged.Stage("privkey", dir / "privkey.pem", "new key", true, floor<seconds>(last_modified));
    // Nothing is visible until the commit.
    EXPECT_EQ(ReadFile(dir / "cert.pem"), "old cert");
    EXPECT_EQ(ReadFile(dir / "privkey.pem"), "old key");
    auto committed = staged.CommitAll();
    ASSERT_EQ(committed.size(), 2u);
    EXPECT_EQ(committed[1].type, "privkey");
    EXPECT_EQ(committed[1].size, 7u);
  }
  EXPECT_EQ(ReadFile(dir / "cert.pem"), "new cert");
  EXPECT_EQ(ReadFile(dir / "privkey.pem"), "new key");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "privkey.pem").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(DeployFileSystem::TryModificationTime(dir / "cert.pem"), last_modified);
  EXPECT_FALSE(std::filesystem::exists(dir / "cert.pem.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "privkey.pem.tmp"));

  // Two artifacts configured with one file name: the later one is deployed.
  StagedCertificateFiles shared;
  shared.Stage("cert", dir / "site.pem", "cert only", false, std::nullopt);
  shared.Stage("fullchain", dir / "site.pem", "cert and chain", false, std::nullopt);
  ASSERT_EQ(shared.CommitAll().size(), 1u);
  EXPECT_EQ(ReadFile(dir / "site.pem"), "cert and chain");
  EXPECT_FALSE(std::filesystem::exists(dir / "site.pem.tmp"));
}

TEST(StagedCertificateFilesTest, UncommittedStagingAndLeftoversLeaveNoTrace) {
  TempDir dir;
  WriteFile(dir / "cert.pem", "old cert");
  {
    StagedCertificateFiles staged;
    staged.Stage("cert", dir / "cert.pem", "new cert", false, std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(dir / "cert.pem.tmp"));
  }  // a later download failed: the staged file goes away, the old one stays
  EXPECT_EQ(ReadFile(dir / "cert.pem"), "old cert");
  EXPECT_FALSE(std::filesystem::exists(dir / "cert.pem.tmp"));

  // A leftover from a killed run, even a world-readable one or a link, is
  // replaced by a fresh 0600 file and never followed.
  WriteFile(dir / "target", "do not touch");
  std::filesystem::create_symlink(dir / "target", dir / "privkey.pem.tmp");
  StagedCertificateFiles staged;
  staged.Stage("privkey", dir / "privkey.pem", "key", true, std::nullopt);
  staged.CommitAll();
  EXPECT_EQ(ReadFile(dir / "target"), "do not touch");
  EXPECT_EQ(ReadFile(dir / "privkey.pem"), "key");

  WriteFile(dir / "chain.pem.tmp", "half");
  StagedCertificateFiles::RemoveLeftover(dir / "chain.pem");
  EXPECT_FALSE(std::filesystem::exists(dir / "chain.pem.tmp"));

  DeployFileSystem::CreateDeployDirectory(dir / "a" / "b");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "a" / "b").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A target that a configured file name puts in a missing directory of its
  // own: that directory is owner-only too, whatever the umask.
  mode_t previous = ::umask(022);
  StagedCertificateFiles elsewhere;
  elsewhere.Stage("privkey", dir / "keys" / "privkey.pem", "key", true, std::nullopt);
  elsewhere.CommitAll();
  ::umask(previous);
  ASSERT_EQ(::stat((dir / "keys").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace Varnel::Agent::Sync
