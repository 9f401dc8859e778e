// The token probe's certificate match against tpm2-pkcs11 on swtpm: a key
// larger than 2048 bits matches its certificate (the module pads the modulus
// to the size it is asked for, so a nominal 2048-bit width would fail), and
// a certificate of another key does not.
#include "agent/sync/tpm_pkcs11_deployable_key_probe.h"

#include "agent/keys/pkcs11_rsa.h"
#include "agent/keys/signer_csr_builder.h"
#include "agent/keys/tpm/pkcs11_native_library.h"
#include "agent/keys/tpm/testing/pkcs11_test_rig.h"
#include "agent/keys/tpm/tpm_pkcs11_access_gate.h"
#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "gtest/gtest.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_pki.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Sync {
namespace {

TEST(TpmPkcs11DeployableKeyProbeSwtpmTest, MatchesKeysLargerThan2048Bits) {
  Varnel::Testing::TempDir dir;
  Tpm::TestRigs::Pkcs11TestRig rig(dir / "rig");
  ASSERT_EQ(rig.StartTpm(), "");
  Varnel::Testing::WriteFile(dir / "tpmrm0", "");
  Tpm::TpmPkcs11Host host =
      Tpm::TpmPkcs11Availability::SystemHost([](const Shared::Configuration::ClientConfig&) { return false; });
  host.Device = std::make_shared<Tpm::TpmDeviceProbe>(std::vector<std::string>{(dir / "tpmrm0").string()});
  host.ShortRunTimeout = host.AddTokenTimeout = Varnel::Testing::Scaled(std::chrono::seconds(60));
  Tpm::TpmPkcs11Availability availability(host);
  Shared::Configuration::ClientConfig config;
  config.KeyCustody = "tpm";
  config.TpmPkcs11Store = (dir / "store").string();
  config.TpmPkcs11Module = Tpm::TestRigs::kTpm2Pkcs11Module;
  std::string error;
  ASSERT_TRUE(availability.TryPrepare(config, error)) << error;

  auto library = std::make_shared<Tpm::Pkcs11NativeLibrary>(config.TpmPkcs11Module, config.TpmPkcs11Store);
  auto ca = Testing::TestCertificateAuthority::CreateRoot("Probe Test CA");
  Tpm::TpmPkcs11AccessGate::Run([&] {
    library->Initialize();
    auto session = library->OpenSession();
    library->LoginUser(session);
    // swtpm's largest RSA size.
    auto pair = library->GenerateRsaKeyPair(session, "web-3072", 3072);
    Keys::Pkcs11Rsa signer(library, session, pair.PrivateKey, pair.PublicKey, 3072);
    std::string csr = Keys::SignerCsrBuilder::BuildCsrPem("CN=web.example.test", {"web.example.test"}, signer);
    auto certificate = Shared::Crypto::X509Certificate::FromPem(
        ca.SignCsr(csr, Testing::TestCertificateOptions::Server("web.example.test", {"web.example.test"})));
    EXPECT_TRUE(TpmPkcs11DeployableKeyProbe::TryMatchCertificateToTpmLabel(library, session, "web-3072", certificate));
    auto other = Shared::Crypto::X509Certificate::FromPem(
        ca.Issue(Testing::TestCertificateOptions::Server("web.example.test")).certificate_pem);
    EXPECT_FALSE(TpmPkcs11DeployableKeyProbe::TryMatchCertificateToTpmLabel(library, session, "web-3072", other));
    EXPECT_FALSE(TpmPkcs11DeployableKeyProbe::TryMatchCertificateToTpmLabel(library, session, "missing", certificate));
    library->CloseSession(session);
  });
}

}  // namespace
}  // namespace Varnel::Agent::Sync
