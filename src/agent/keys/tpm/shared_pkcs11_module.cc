/*
 * Holds the process's shared PKCS#11 library and mock token, and runs every read and write of
 * these slots inside TpmPkcs11AccessGate::Run. GetSharedNativeLibrary reuses the loaded library
 * while the resolved store path matches. Otherwise it prepares the store, checks that the module
 * file exists, drops the old library and initialises a new one, and records the path only after
 * Initialize returns. CreatePkcs11Library chooses between the mock and that path.
 * QuiesceSharedPkcs11AfterExclusiveUse re-prepares the loaded library and clears the pointer and
 * the path together if that throws, so SharedNativeStorePath reports only what is actually loaded.
 */
#include "agent/keys/tpm/shared_pkcs11_module.h"

#include <filesystem>
#include <system_error>

#include "agent/keys/tpm/tpm_pkcs11_access_gate.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/key_text.h"
#include "shared/keys/tpm_pkcs11_module_locator.h"

namespace Varnel::Agent::Tpm {

using Shared::Configuration::ClientConfig;
using Shared::Diagnostics::InvalidStateError;

SharedPkcs11Module::SharedPkcs11Module(std::shared_ptr<const TpmPkcs11Availability> availability)
    : availability_(std::move(availability)) {}

SharedPkcs11Module::~SharedPkcs11Module() {
  // Releasing the library under the gate keeps its teardown from running while another thread
  // holds the gate.
  TpmPkcs11AccessGate::Run([this] { _sharedNativeLibrary.reset(); });
}

SharedPkcs11Module& SharedPkcs11Module::Process(std::function<bool(const ClientConfig&)> use_mock_module) {
  // Never destroyed: the module stays loaded until the process ends.
  static SharedPkcs11Module* const slot = new SharedPkcs11Module(
      std::make_shared<TpmPkcs11Availability>(TpmPkcs11Availability::SystemHost(std::move(use_mock_module))));
  return *slot;
}

std::shared_ptr<Pkcs11NativeLibrary> SharedPkcs11Module::GetSharedNativeLibrary(const ClientConfig& config) {
  return TpmPkcs11AccessGate::Run([&]() -> std::shared_ptr<Pkcs11NativeLibrary> {
    const std::string store_path = TpmPkcs11Availability::ResolveStorePath(config);
    // The store path is resolved again on every call, so a changed path falls through to a full
    // reload even while a library is loaded.
    if (_sharedNativeLibrary && _sharedNativeStorePath == store_path) return _sharedNativeLibrary;

    std::string error;
    if (!availability_->TryPrepare(config, error)) {
      // A blank preparation error is replaced by kTpmCouldNotStartSentence; a non-blank one is
      // thrown as it came.
      throw InvalidStateError(Shared::Keys::KeyText::IsBlank(error) ? std::string(kTpmCouldNotStartSentence) : error);
    }
    const std::string module_path = Shared::Keys::TpmPkcs11ModuleLocator::ResolveModulePath(config);
    std::error_code missing;
    // The error_code overload makes a failed existence check count as a missing module instead of
    // throwing a filesystem error. Both checks run before the old library is touched, so either
    // failure leaves it loaded and recorded.
    if (!std::filesystem::exists(module_path, missing)) {
      throw InvalidStateError(
          Shared::Keys::TpmPkcs11ModuleLocator::FormatModuleNotFoundMessage(module_path, availability_->Host().OsReleasePath));
    }
    // The old module is finalised and unloaded before the new one loads.
    _sharedNativeLibrary.reset();
    _sharedNativeStorePath.reset();
    auto library = std::make_shared<Pkcs11NativeLibrary>(module_path, store_path, availability_->Host().UserPin);
    library->Initialize();  // A failure leaves the slot empty.
    _sharedNativeLibrary = std::move(library);
    _sharedNativeStorePath = store_path;
    return _sharedNativeLibrary;
  });
}

std::shared_ptr<MockPkcs11Library> SharedPkcs11Module::SharedMock() {
  return TpmPkcs11AccessGate::Run([this] {
    if (!_sharedMockLibrary) _sharedMockLibrary = std::make_shared<MockPkcs11Library>();
    return _sharedMockLibrary;
  });
}

std::shared_ptr<IPkcs11Library> SharedPkcs11Module::CreatePkcs11Library(const ClientConfig& config, bool use_mock) {
  if (use_mock) return SharedMock();
  return GetSharedNativeLibrary(config);
}

void SharedPkcs11Module::QuiesceSharedPkcs11AfterExclusiveUse(const ClientConfig& /*config*/, bool use_mock) {
  if (use_mock) return;
  TpmPkcs11AccessGate::Run([this] {
    if (!_sharedNativeLibrary) return;
    try {
      _sharedNativeLibrary->PrepareForNativeSession();
    } catch (...) {
      // A module that could not be brought back is not handed out again.
      _sharedNativeLibrary.reset();
      _sharedNativeStorePath.reset();
      throw;
    }
  });
}

std::optional<std::string> SharedPkcs11Module::SharedNativeStorePath() const {
  return TpmPkcs11AccessGate::Run([this] { return _sharedNativeStorePath; });
}

}  // namespace Varnel::Agent::Tpm
