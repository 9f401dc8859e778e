/*
 * Checks the factory through KeyStoreTestHost, which supplies the environment, config, TPM
 * availability and a captured standard error. It checks how the two mock switches read the
 * environment variable and the module path. It checks that the agent-wide Tpm custody degrades to
 * software-sealed with one line per call when no TPM is usable. It also checks that explicit and
 * per-certificate custodies never fall back.
 */
#include "agent/keys/agent_private_key_store_factory.h"

#include <gtest/gtest.h>

#include "agent/keys/testing/key_store_test_host.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Keys {
namespace {

using Shared::Diagnostics::NotSupportedError;
using Shared::Keys::AgentKeyCustodyKind;

TEST(AgentPrivateKeyStoreFactoryTest, MockSwitches) {
  KeyStoreTestHost test;
  // Each value is present but is not exactly "1", so the switch stays off.
  for (const char* value : {" 1", "true", "yes", "11", ""}) {
    test.Environment()["VARNEL_PKCS11_MOCK"] = value;
    EXPECT_FALSE(AgentPrivateKeyStoreFactory::ShouldUseMockModule(test.Config(), test.Host())) << value;
  }
  test.Environment()["VARNEL_PKCS11_MOCK"] = "1";
  EXPECT_TRUE(AgentPrivateKeyStoreFactory::ShouldUseMockModule(test.Config(), test.Host()));
  EXPECT_TRUE(AgentPrivateKeyStoreFactory::ShouldUseMock(test.Config(), test.Host()));

  test.Environment().erase("VARNEL_PKCS11_MOCK");
  for (const char* module : {"MOCK", "/opt/libtpm2.Mock", " mock "}) {
    test.Config().TpmPkcs11Module = module;
    EXPECT_TRUE(AgentPrivateKeyStoreFactory::ShouldUseMock(test.Config(), test.Host())) << module;
    // A module path naming the mock turns on ShouldUseMock but never the environment-only switch.
    EXPECT_FALSE(AgentPrivateKeyStoreFactory::ShouldUseMockModule(test.Config(), test.Host())) << module;
  }
  test.Config().TpmPkcs11Module = "/usr/lib/libtpm2_pkcs11.so";
  EXPECT_FALSE(AgentPrivateKeyStoreFactory::ShouldUseMock(test.Config(), test.Host()));
}

TEST(AgentPrivateKeyStoreFactoryTest, TpmCustodyWithoutATpmFallsBackWithALineEachTime) {
  KeyStoreTestHost test;
  // The fallback line below is written only on the Tpm path, so these expectations need the blank
  // setting to resolve to Tpm.
  test.Config().KeyCustody = "";
  auto first = AgentPrivateKeyStoreFactory::Create(test.Config(), test.Host());
  auto second = AgentPrivateKeyStoreFactory::Create(test.Config(), test.Host());
  EXPECT_EQ(first->Custody(), AgentKeyCustodyKind::SoftwareSealed);
  EXPECT_EQ(second->Custody(), AgentKeyCustodyKind::SoftwareSealed);
  // Two Create calls give two identical lines, because nothing remembers an earlier fallback.
  EXPECT_EQ(test.StandardError(),
            "TPM not available; falling back to software-sealed key storage.\n"
            "TPM not available; falling back to software-sealed key storage.\n");

  // With a usable TPM only the tier resolution is checked here, since building a Tpm store would
  // throw NotSupportedError.
  test.SetTpmAvailable(true);
  EXPECT_EQ(AgentPrivateKeyStoreFactory::ResolveCustodyTier(test.Config(), test.Host()), AgentKeyCustodyKind::Tpm);
}

TEST(AgentPrivateKeyStoreFactoryTest, ExplicitCustodiesDoNotFallBack) {
  KeyStoreTestHost test;
  test.Config().KeyCustody = "tpm_wrapped_disk";
  // With the mock switch on, the TPM-wrapped disk build skips preparing a real token store.
  test.Environment()["VARNEL_PKCS11_MOCK"] = "1";
  EXPECT_EQ(AgentPrivateKeyStoreFactory::Create(test.Config(), test.Host())->Custody(),
            AgentKeyCustodyKind::TpmWrappedDisk);
  test.Environment().erase("VARNEL_PKCS11_MOCK");

  Shared::Configuration::ClientCertificateRule rule;
  rule.KeyCustody = "tpm";
  // The rule's tpm custody is used as is, so the object-tier branch throws instead of degrading.
  EXPECT_THROW(AgentPrivateKeyStoreFactory::CreateForCertificate(test.Config(), &rule, test.Host()), NotSupportedError);
  auto store =
      AgentPrivateKeyStoreFactory::CreateForCustody(test.Config(), &rule, AgentKeyCustodyKind::SoftwareSealed, test.Host());
  EXPECT_EQ(store->Custody(), AgentKeyCustodyKind::SoftwareSealed);
  rule.KeyCustody = "software_sealed";
  EXPECT_EQ(AgentPrivateKeyStoreFactory::CreateForCertificate(test.Config(), &rule, test.Host())->Custody(),
            AgentKeyCustodyKind::SoftwareSealed);
  // None of these calls resolved to Tpm through ResolveCustodyTier, so no fallback line was
  // written.
  EXPECT_EQ(test.StandardError(), "");
}

}  // namespace
}  // namespace Varnel::Agent::Keys
