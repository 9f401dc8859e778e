// For tests only: turns a TestConfigurationHost into a host whose TPM is
// swtpm behind tpm2-abrmd (testing/tpm/pkcs11_rig.sh): the fake device file
// exists, the token store is prepared with the real tpm2_ptool, the key
// stores use a PKCS#11 slot of their own over the real tpm2-pkcs11 module,
// and the OpenSSL PKCS#11 files live under the test's executable directory.
// `with_provider` false hides the OpenSSL provider, so TLS binds through the
// engine; sanitizer builds always hide it (pkcs11-provider loads
// tpm2-pkcs11 with RTLD_DEEPBIND, which the sanitizer runtimes refuse).
//
// The rig is one for the whole test process, started by the first host and
// stopped at exit: the OpenSSL PKCS#11 add-ons keep the module loaded, with
// its connection to the TPM, from one test to the next, so that TPM must
// outlive every test. Each host has a token store, a module slot and OpenSSL
// files of its own.
// Header-only.
#ifndef VARNEL_AGENT_IDENTITY_TESTING_SWTPM_IDENTITY_HOST_H_
#define VARNEL_AGENT_IDENTITY_TESTING_SWTPM_IDENTITY_HOST_H_

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/configuration/testing/test_configuration_host.h"
#include "agent/keys/tpm/shared_pkcs11_module.h"
#include "agent/keys/tpm/testing/pkcs11_test_rig.h"
#include "agent/keys/tpm_pkcs11_openssl_engine.h"
#include "agent/keys/tpm_pkcs11_openssl_provider.h"
#include "shared/configuration/client_config.h"
#include "testing/support/sanitizer_build.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Identity {

class SwtpmIdentityHost {
 public:
  explicit SwtpmIdentityHost(Configuration::TestConfigurationHost& test, bool with_provider = true)
  {
    error_ = StartProcessRig();
    if (!error_.empty()) return;
    test.SetTpmPresent(true);
    Tpm::TpmPkcs11Host tpm_host =
        Tpm::TpmPkcs11Availability::SystemHost([](const Shared::Configuration::ClientConfig&) { return false; });
    tpm_host.Device = test.host.tpm_device;
    tpm_host.OsReleasePath = (test.root / "os-release").string();
    tpm_host.ShortRunTimeout = tpm_host.AddTokenTimeout = Testing::Scaled(std::chrono::seconds(60));
    availability_ = std::make_shared<Tpm::TpmPkcs11Availability>(tpm_host);
    slot_ = std::make_shared<Tpm::SharedPkcs11Module>(availability_);
    test.host.tpm_readiness = availability_;
    test.host.key_host.Pkcs11 = slot_;
    test.host.key_host.TpmPkcs11Available = [availability = availability_](const Shared::Configuration::ClientConfig& config) {
      std::string ignored;
      return availability->TryPrepare(config, ignored);
    };
    auto layout = std::make_shared<Keys::TpmOpenSslLayout>(Keys::TpmOpenSslLayout::ForHost());
    layout->ConfigDirectory = (test.ExecutableDirectory() / "tpm").string();
    provider_bound_ = with_provider && !Testing::kSanitizerBuild;
    if (!provider_bound_) layout->ProviderModules.clear();
    test.host.key_host.OpenSsl = layout;
  }

  // The OpenSSL engine read this host's token store when it started; the
  // next host's store is another.
  ~SwtpmIdentityHost() { Keys::TpmPkcs11OpenSslEngine::Release(); }
  SwtpmIdentityHost(const SwtpmIdentityHost&) = delete;
  SwtpmIdentityHost& operator=(const SwtpmIdentityHost&) = delete;

  // Empty when the rig runs, else why it did not start.
  const std::string& Error() const { return error_; }
  const std::shared_ptr<Tpm::SharedPkcs11Module>& Slot() const { return slot_; }
  // Whether TLS binds through the provider (else through the engine).
  bool ProviderBound() const { return provider_bound_; }

  // The agent.conf lines of TPM custody over this rig's store.
  static std::string ConfigLines(const std::filesystem::path& store) {
    return "KeyCustody tpm\nTpmPkcs11Store " + store.string() + "\nTpmPkcs11Module " +
           Tpm::TestRigs::kTpm2Pkcs11Module + "\n";
  }

 private:
  // Empty when the process's rig runs, else why it did not start.
  static const std::string& StartProcessRig() {
    static const Testing::TempDir directory;
    static Tpm::TestRigs::Pkcs11TestRig rig(directory / "rig");
    static const std::string error = rig.StartTpm();
    return error;
  }

  std::string error_;
  bool provider_bound_ = false;
  std::shared_ptr<Tpm::TpmPkcs11Availability> availability_;
  std::shared_ptr<Tpm::SharedPkcs11Module> slot_;
};

}  // namespace Varnel::Agent::Identity

#endif  // VARNEL_AGENT_IDENTITY_TESTING_SWTPM_IDENTITY_HOST_H_
