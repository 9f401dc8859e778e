// Withdrawal of certificates that are no longer granted, end to end against
// the loopback test server: exactly the files the agent deployed go, with
// their keys; an operator's files, the key store's own subdirectories, the
// identity key and a key label another granted certificate still uses stay;
// the withdrawn certificates' hooks and the global hook run, also when the
// manifest has become empty.
#include "agent/sync/certificate_material_cleanup.h"

#include <filesystem>
#include <string>

#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/sync/certificate_sync_cycle.h"
#include "agent/sync/deployed_material_record.h"
#include "agent/sync/testing/sync_test_environment.h"
#include "agent/sync/testing/tpm_custody_test_host.h"
#include "agent/keys/tpm_capacity_probe.h"
#include "gtest/gtest.h"
#include "shared/keys/agent_key_custody_kind.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "testing/support/log_capture.h"
#include "testing/support/test_pki.h"

namespace Varnel::Agent::Sync {
namespace {

namespace fs = std::filesystem;
using Testing::TestGrantedCertificate;

TestGrantedCertificate GrantedRow(std::string name) {
  TestGrantedCertificate row;
  row.primary_dns_name = std::move(name);
  return row;
}

TEST(CertificateMaterialCleanupTest, WhichRowsLoseTheirMaterial) {
  struct Case {
    const char* what;
    bool has_row;
    bool download, issue, in_progress, rekey, replacement;
    bool exists;
    bool withdraw;
  } cases[] = {
      {"no row", false, false, false, false, false, false, true, true},
      {"no row, nothing on disk", false, false, false, false, false, false, false, false},
      {"granted", true, true, true, false, false, false, true, false},
      {"download withdrawn", true, false, true, false, false, false, true, true},
      {"being issued", true, false, true, true, false, false, true, false},
      {"being re-keyed", true, false, true, false, true, false, true, false},
      // A replacement that may be issued is deployed over the old pair.
      {"replacement with issue", true, true, true, false, false, true, true, false},
      {"replacement without issue", true, true, false, false, false, true, true, true},
  };
  for (const auto& c : cases) {
    ManifestEntry entry;
    entry.AllowedDownload = c.download;
    entry.AllowedIssue = c.issue;
    entry.IssuanceInProgress = c.in_progress;
    entry.RekeyRequired = c.rekey;
    entry.ReplacementRequired = c.replacement;
    EXPECT_EQ(CertificateMaterialCleanup::ShouldWithdrawLocalMaterial(c.has_row ? &entry : nullptr, c.exists),
              c.withdraw)
        << c.what;
  }
}

TEST(DeployedMaterialRecordTest, KeepsPlainNamesOnceAndRefusesPaths) {
  Testing::TempDir dir;
  DeployedMaterialRecord::Add(dir.Path(), {"cert.pem", "privkey.pem"});
  DeployedMaterialRecord::Add(dir.Path(), {"privkey.pem", "site.crt"});
  EXPECT_EQ(DeployedMaterialRecord::Read(dir.Path()), (std::vector<std::string>{"cert.pem", "privkey.pem", "site.crt"}));
  for (const char* name : {"../etc/passwd", "a/b", "..", ".", "", ".varnel-deployed"}) {
    EXPECT_THROW(DeployedMaterialRecord::Add(dir.Path(), {name}), Shared::Diagnostics::ArgumentError) << name;
  }
  // A record edited by hand with a path in it: the path is never a name.
  Testing::WriteFile(dir.Path() / ".varnel-deployed", "cert.pem\n../../identity/agent.key.enc\n/etc/shadow\n");
  EXPECT_EQ(DeployedMaterialRecord::Read(dir.Path()), (std::vector<std::string>{"cert.pem"}));
}

class WithdrawalTest : public ::testing::Test {
 protected:
  void Make() { cycle_ = std::make_unique<CertificateSyncCycle>(env_.ConfPath().string(), log_.Logger(), host_ = env_.MakeHost()); }
  SyncResult Run() { return cycle_->SyncAllCertificatesAsync({}); }

  // A sealed certificate key under `label` in the key storage directory.
  fs::path SealKey(const std::string& label) {
    auto store = Keys::AgentPrivateKeyStoreFactory::CreateForCustody(
        *cycle_->Config(), nullptr, Shared::Keys::AgentKeyCustodyKind::SoftwareSealed, host_.key_host);
    store->ImportServerGeneratedPrivateKey(label, Testing::MakeTestCsr("key").private_key_pem);
    return env_.KeysDir() / (label + ".key.enc");
  }

  SyncTestEnvironment env_;
  Testing::LogCapture log_;
  CertificateSyncHost host_;
  std::unique_ptr<CertificateSyncCycle> cycle_;
};

TEST_F(WithdrawalTest, RemovesExactlyWhatTheAgentDeployedAndRunsTheHooks) {
  for (const char* name : {"a.example.test", "b.example.test", "c.example.test"}) env_.Routes().Grant(GrantedRow(name));
  env_.WriteConf(
      "PostHookScript \"echo global\"\n"
      "<Certificate \"a.example.test\">\nPostHookScript \"echo hook-a\"\n</Certificate>\n"
      "<Certificate \"b.example.test\">\nTpmObjectLabel shared-key\nPostHookScript \"echo hook-b\"\n"
      "FileName cert site.crt\n</Certificate>\n"
      "<Certificate \"c.example.test\">\nTpmObjectLabel shared-key\n</Certificate>\n");
  Make();
  ASSERT_TRUE(Run().Success) << log_.Joined();
  fs::path a = env_.DeployDir("a.example.test");
  fs::path b = env_.DeployDir("b.example.test");
  ASSERT_TRUE(fs::exists(b / "site.crt"));
  fs::path a_key = SealKey("a-example-test");
  fs::path shared_key = SealKey("shared-key");
  // An operator's notes beside a's files, and a key store's own
  // subdirectory that looks like material but was never deployed.
  Testing::WriteFile(a / "notes.txt", "ours\n");
  fs::path store_dir = env_.KeysDir() / "old-example-test";
  Testing::WriteFile(store_dir / "privkey.tpmwrap.enc", "blob");
  Testing::WriteFile(store_dir / "privkey.tpmwrap.json", "{}");

  env_.Routes().Revoke("a.example.test");
  env_.Routes().Revoke("b.example.test");
  log_.Clear();
  ASSERT_TRUE(Run().Success) << log_.Joined();

  EXPECT_EQ(log_.Count("WARN: sync: a.example.test certificate withdrawn; removed local material"), 1u) << log_.Joined();
  EXPECT_EQ(log_.Count("WARN: sync: b.example.test certificate withdrawn; removed local material"), 1u);
  // a: deployed files and key gone, the operator's file and so the
  // directory stay.
  for (const char* file : {"cert.pem", "fullchain.pem", "privkey.pem", ".varnel-deployed"}) {
    EXPECT_FALSE(fs::exists(a / file)) << file;
  }
  EXPECT_TRUE(fs::exists(a / "notes.txt"));
  EXPECT_FALSE(fs::exists(a_key));
  // b: its renamed file went too, and the empty directory; the label it
  // shares with c, which stays granted, is kept.
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(shared_key));
  EXPECT_TRUE(fs::exists(env_.DeployDir("c.example.test") / "cert.pem"));
  EXPECT_TRUE(fs::exists(store_dir / "privkey.tpmwrap.enc"));
  EXPECT_TRUE(fs::exists(env_.IdentityDir() / "agent.key.enc"));
  EXPECT_EQ(log_.Count("post-hook: completed (hook-a)"), 1u);
  EXPECT_EQ(log_.Count("post-hook: completed (hook-b)"), 1u);
  EXPECT_EQ(log_.Count("post-hook: completed (global)"), 1u);

  // Nothing granted any more: c goes with its key now, and the global hook
  // still runs although the manifest is empty.
  env_.Routes().Revoke("c.example.test");
  log_.Clear();
  ASSERT_TRUE(Run().Success) << log_.Joined();
  EXPECT_TRUE(log_.Contains("sync: no certificates for this agent"));
  EXPECT_FALSE(fs::exists(env_.DeployDir("c.example.test")));
  EXPECT_FALSE(fs::exists(shared_key));
  EXPECT_EQ(log_.Count("post-hook: completed (global)"), 1u) << log_.Joined();
  EXPECT_FALSE(cycle_->HasOwedHooks());
  EXPECT_TRUE(fs::exists(store_dir / "privkey.tpmwrap.json"));

  // A further cycle finds nothing more to withdraw and runs no hook.
  log_.Clear();
  ASSERT_TRUE(Run().Success);
  EXPECT_FALSE(log_.Contains("post-hook"));
}

TEST_F(WithdrawalTest, KeysUnderTheAgentsOwnLabelsAreNeverDestroyed) {
  env_.Routes().Grant(GrantedRow("a.example.test"));
  Make();
  ASSERT_TRUE(Run().Success) << log_.Joined();
  // A damaged key reference of a's that names the TPM wrap key, recorded by
  // the next cycle as a's key file.
  Shared::Keys::AgentPrivateKeyReference reference;
  reference.Storage = Shared::Keys::AgentKeyCustodyKind::SoftwareSealed;
  reference.ObjectLabel = "varnel-dek-wrap";
  Shared::Keys::AgentPrivateKeyReferenceFile::Write((env_.DeployDir("a.example.test") / "privkey.sealed.enc").string(),
                                                    reference);
  Testing::WriteFile(env_.KeysDir() / "varnel-dek-wrap.key.enc", "the wrap key's blob");
  ASSERT_TRUE(Run().Success) << log_.Joined();

  env_.Routes().Revoke("a.example.test");
  log_.Clear();
  EXPECT_TRUE(Run().Success) << log_.Joined();
  EXPECT_FALSE(fs::exists(env_.DeployDir("a.example.test")));
  EXPECT_TRUE(fs::exists(env_.KeysDir() / "varnel-dek-wrap.key.enc"));
  EXPECT_FALSE(log_.Contains("varnel-dek-wrap")) << log_.Joined();
}

TEST_F(WithdrawalTest, AReplacementThatMayNotBeIssuedIsWithdrawnWithItsHint) {
  env_.Routes().Grant(GrantedRow("a.example.test"));
  Make();
  ASSERT_TRUE(Run().Success) << log_.Joined();
  TestGrantedCertificate row = GrantedRow("a.example.test");
  row.replacement_required = true;
  row.allow_issue = false;
  env_.Routes().Grant(row);
  log_.Clear();
  Run();
  EXPECT_TRUE(log_.Contains("WARN: sync: a.example.test certificate withdrawn; removed local material (grant Issue "
                            "policy to obtain a replacement)"))
      << log_.Joined();
}

// A replacement the server demands but this host may not issue: the
// material is withdrawn, and the download loop does not bring the very same
// material back (neither in that cycle nor in the next), so the hook runs
// once and a client-supplied certificate is never left without its key.
TEST(WithdrawnReplacementTest, IsNotDownloadedAgain) {
  struct Case {
    const char* key_source;
    const char* block;
  } cases[] = {
      {"server_generated", "PostHookScript \"echo hook-a\"\n"},
      {"client_supplied", "PostHookScript \"echo hook-a\"\nKeyCustody software_sealed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_source);
    SyncTestEnvironment env;
    Testing::LogCapture log;
    env.WriteConf(std::string("<Certificate \"a.example.test\">\n") + c.block + "</Certificate>\n");
    TestGrantedCertificate row = GrantedRow("a.example.test");
    row.key_source = c.key_source;
    row.is_expiring_soon = true;  // a client-supplied key is made by issuing
    env.Routes().Grant(row);
    CertificateSyncHost host = env.MakeHost();
    CertificateSyncCycle cycle(env.ConfPath().string(), log.Logger(), host);
    ASSERT_TRUE(cycle.SyncAllCertificatesAsync({}).Success) << log.Joined();
    fs::path directory = env.DeployDir("a.example.test");
    ASSERT_TRUE(fs::exists(directory / "cert.pem")) << log.Joined();

    row.is_expiring_soon = false;
    row.replacement_required = true;
    row.allow_issue = false;
    env.Routes().Grant(row);
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      log.Clear();
      EXPECT_TRUE(cycle.SyncAllCertificatesAsync({}).Success) << log.Joined();
      EXPECT_EQ(log.Count("certificate withdrawn; removed local material (grant Issue policy"), run == 0 ? 1u : 0u)
          << log.Joined();
      EXPECT_EQ(log.Count("post-hook: completed (hook-a)"), run == 0 ? 1u : 0u) << log.Joined();
      EXPECT_FALSE(fs::exists(directory / "cert.pem")) << log.Joined();
      EXPECT_FALSE(fs::exists(directory / "fullchain.pem"));
    }
  }
}

TEST_F(WithdrawalTest, AWrappedKeyThatCannotBeDestroyedIsNamedAsSuch) {
  // The token store cannot even be created, so the TPM-wrapped store is
  // refused; the sealed key of the certificate's own custody still goes.
  Testing::WriteFile(env_.Root() / "not-a-directory", "x");
  env_.WriteConf("TpmPkcs11Store " + (env_.Root() / "not-a-directory" / "store").string() + "\n");
  env_.Routes().Grant(GrantedRow("a.example.test"));
  Make();
  ASSERT_TRUE(Run().Success) << log_.Joined();
  fs::path key = SealKey("a-example-test");
  // A TPM-wrapped copy left beside the certificate names that store's key.
  Testing::WriteFile(env_.DeployDir("a.example.test") / "privkey.tpmwrap.json", "{}");

  env_.Routes().Revoke("a.example.test");
  log_.Clear();
  EXPECT_TRUE(Run().Success) << log_.Joined();
  EXPECT_EQ(log_.Count("WARN: sync: a.example.test could not destroy TPM-wrapped disk private key ("), 1u)
      << log_.Joined();
  EXPECT_FALSE(log_.Contains("could not destroy TPM private key")) << log_.Joined();
  EXPECT_FALSE(fs::exists(key));
  EXPECT_TRUE(log_.Contains("sync: a.example.test certificate withdrawn; removed local material"));
}

}  // namespace
}  // namespace Varnel::Agent::Sync

namespace Varnel::Agent::Sync {
namespace {

// Under TPM custody (the in-memory token): each cycle logs the token's
// capacity, and a withdrawal re-initialises the shared module and rebuilds
// the cycle's client before issuance and downloads go on.
TEST(TpmWithdrawalTest, LogsCapacityAndRebuildsTheClientAfterAWithdrawal) {
  SyncTestEnvironment env;
  env.Routes().Grant(GrantedRow("a.example.test"));
  env.Routes().Grant(GrantedRow("b.example.test"));
  // The certificates keep PEM keys; the agent-wide custody is the TPM.
  env.WriteConf("<Certificate \"a.example.test\">\nKeyCustody software_sealed\n</Certificate>\n"
                "<Certificate \"b.example.test\">\nKeyCustody software_sealed\n</Certificate>\n");
  CertificateSyncHost host = MakeTpmCustodyHost(env);
  int clients = 0;
  auto real = host.create_client;
  host.create_client = [real, &clients](const Shared::Configuration::ClientConfig& config, std::string_view id) {
    ++clients;
    return real(config, id);
  };
  Testing::LogCapture log;
  CertificateSyncCycle cycle(env.ConfPath().string(), log.Logger(), host);
  ASSERT_TRUE(cycle.SyncAllCertificatesAsync({}).Success) << log.Joined();
  std::string line =
      "sync: " + Tpm::TpmCapacityProbe::FormatOperatorLine(Tpm::TpmCapacityProbe::Capture(*cycle.Config(), host.key_host));
  EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.Joined();
  EXPECT_EQ(clients, 1);

  env.Routes().Revoke("a.example.test");
  log.Clear();
  ASSERT_TRUE(cycle.SyncAllCertificatesAsync({}).Success) << log.Joined();
  EXPECT_TRUE(log.Contains("sync: a.example.test certificate withdrawn; removed local material"));
  EXPECT_EQ(clients, 3);  // the cycle's own, and the one rebuilt after the withdrawal
  EXPECT_TRUE(log.Contains("sync: b.example.test unchanged"));
}

}  // namespace
}  // namespace Varnel::Agent::Sync
