/*
 * Drives a PKCS#11 module loaded with dlopen. The constructor binds C_GetFunctionList and five
 * entry points through dlsym and copies the module's function list into Impl; every later call
 * checks EnsureInitialized first. All object searches share Impl::Find, which always pairs a
 * successful C_FindObjectsInit with C_FindObjectsFinal. Attribute reads, signing and decryption
 * each ask for the size first, then fill a buffer of that size. Attribute values pass through
 * Template, which wipes them on destruction, and static helpers convert the module's big-integer
 * and exponent bytes into the minimal or fixed-width big-endian forms of RsaPublicParameters.
 */
#include "agent/keys/tpm/pkcs11_native_library.h"

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstring>

#include "agent/keys/tpm/pkcs11_exception.h"
#include "agent/keys/tpm/rsa_oaep_impl.h"
#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "shared/crypto/crypto_error.h"
#include "shared/crypto/openssl_ptr_impl.h"
#include "shared/diagnostics/errors.h"
#include "shared/base/ascii_text.h"

namespace Varnel::Agent::Tpm {
namespace {

using Shared::Crypto::CryptographicError;
using Shared::Diagnostics::ArgumentError;
using Shared::Diagnostics::InvalidStateError;
using Shared::Keys::SecretBytes;

using BignumPtr = Shared::Crypto::OpenSslPtr<BIGNUM, BN_clear_free>;
using ParamBuildPtr = Shared::Crypto::OpenSslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamPtr = Shared::Crypto::OpenSslPtr<OSSL_PARAM, OSSL_PARAM_free>;

// Upper-case hexadecimal without leading zeros, as every "CKR 0x" text.
std::string CkrText(CK_RV code) {
  // For example, 0x82 gives "82" and 0x190 gives "190"; 24 bytes hold any 64-bit value with its
  // terminator.
  char text[24];
  std::snprintf(text, sizeof(text), "%lX", code);
  return text;
}

// Narrows CK_RV to 32 bits for Pkcs11Exception; every code in pkcs11_exception.h fits.
std::uint32_t ToReturnCode(CK_RV code) { return static_cast<std::uint32_t>(code); }

// One template entry with the memory its value lives in; `secret` values are
// wiped when the template goes.
class Template {
 public:
  Template() = default;
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;
  // Wipes every value, not only secret ones, because the template does not record which values are
  // secret.
  ~Template() {
    for (auto& value : values_) Shared::Keys::SecureZero(value.data(), value.size());
  }

  // Stores the CK_ULONG in the host's size and byte order, which is how PKCS#11 reads CK_ULONG
  // attributes such as CKA_CLASS.
  void AddUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    std::vector<std::uint8_t> bytes(sizeof(CK_ULONG));
    std::memcpy(bytes.data(), &value, sizeof(CK_ULONG));
    Add(type, std::move(bytes));
  }
  // Stored as a single CK_BBOOL byte.
  void AddBool(CK_ATTRIBUTE_TYPE type, bool value) { Add(type, {static_cast<std::uint8_t>(value ? CK_TRUE : CK_FALSE)}); }
  void AddText(CK_ATTRIBUTE_TYPE type, std::string_view text) {
    Add(type, std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  // Each value is owned here so that Build can point its attribute at bytes this template keeps
  // alive.
  void Add(CK_ATTRIBUTE_TYPE type, std::vector<std::uint8_t> value) {
    types_.push_back(type);
    values_.push_back(std::move(value));
  }

  // The CK_ATTRIBUTE array; valid while this template lives unchanged.
  std::vector<CK_ATTRIBUTE> Build() {
    std::vector<CK_ATTRIBUTE> attributes(types_.size());
    for (std::size_t i = 0; i < types_.size(); ++i) {
      attributes[i].type = types_[i];
      // An empty value, such as an empty label, gets a null pointer with length 0.
      attributes[i].pValue = values_[i].empty() ? nullptr : values_[i].data();
      attributes[i].ulValueLen = values_[i].size();
    }
    return attributes;
  }

 private:
  std::vector<CK_ATTRIBUTE_TYPE> types_;
  std::vector<std::vector<std::uint8_t>> values_;
};

// Zero gives an empty vector, since BN_num_bytes is 0 then.
std::vector<std::uint8_t> BignumBytes(const BIGNUM* number) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(number)));
  if (!bytes.empty()) BN_bn2bin(number, bytes.data());
  return bytes;
}

// Always at least one byte: 0 gives {0}, and 65537 gives {1, 0, 1}.
std::vector<std::uint8_t> UIntToMinimalBigEndian(std::uint64_t value) {
  std::vector<std::uint8_t> bytes;
  do {
    bytes.insert(bytes.begin(), static_cast<std::uint8_t>(value & 0xFF));
    value >>= 8;
  } while (value != 0);
  return bytes;
}

}  // namespace

// _functions is a by-value copy of the module's function list. The five pointers beside it come
// straight from dlsym, and user_pin is wiped in the destructor.
struct Pkcs11NativeLibrary::Impl {
  void* _module = nullptr;
  CK_FUNCTION_LIST _functions{};
  CK_C_Login _login = nullptr;
  CK_C_GenerateKeyPair _generateKeyPair = nullptr;
  CK_C_SignInit _signInit = nullptr;
  CK_C_Sign _sign = nullptr;
  CK_C_GetAttributeValue _getAttributeValue = nullptr;
  bool _initialized = false;
  std::string user_pin;

  // dlsym returns void*, so memcpy moves its bits into the function-pointer type; the
  // static_assert ensures both have the same size.
  template <typename Function>
  Function Bind(const char* name) {
    void* symbol = ::dlsym(_module, name);
    if (symbol == nullptr) {
      throw InvalidStateError(std::string("PKCS#11 module does not export ") + name + ".");
    }
    Function function;
    static_assert(sizeof(function) == sizeof(symbol));
    std::memcpy(&function, &symbol, sizeof(function));
    return function;
  }

  void EnsureInitialized() const {
    if (!_initialized) throw InvalidStateError("PKCS#11 library is not initialized.");
  }

  // Two-call query over slots with a token present. The count is rechecked after the second call
  // because it can change between calls, and the first slot is used.
  CK_SLOT_ID GetFirstTokenSlot() {
    CK_ULONG count = 0;
    if (_functions.C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) {
      throw InvalidStateError("No PKCS#11 token slots with a token present.");
    }
    std::vector<CK_SLOT_ID> slots(count);
    const CK_RV rv = _functions.C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv != CKR_OK) throw InvalidStateError("C_GetSlotList failed with CKR 0x" + CkrText(rv) + ".");
    if (count == 0) throw InvalidStateError("No PKCS#11 token slots with a token present.");
    return slots[0];
  }

  // Runs a search and hands each batch to `visit`; returns false when the
  // init failed (its code in `init_code`). C_FindObjectsFinal always follows
  // a successful init. `visit` returns false to stop.
  template <typename Visit>
  bool Find(CK_SESSION_HANDLE session, CK_OBJECT_CLASS object_class, const std::string_view* label, CK_ULONG batch,
            CK_RV& init_code, CK_RV& find_code, Visit&& visit) {
    // Searches by object class, adding CKA_LABEL only when a label is given; a null label matches
    // every object of the class.
    Template search;
    search.AddUlong(CKA_CLASS, object_class);
    if (label != nullptr) search.AddText(CKA_LABEL, *label);
    auto attributes = search.Build();
    init_code = _functions.C_FindObjectsInit(session, attributes.data(), attributes.size());
    find_code = CKR_OK;
    if (init_code != CKR_OK) return false;
    // `batch` is how many handles each C_FindObjects call may return: 1 for single lookups, 16 or
    // 32 for scans.
    std::vector<CK_OBJECT_HANDLE> objects(batch);
    try {
      for (;;) {
        CK_ULONG found = 0;
        find_code = _functions.C_FindObjects(session, objects.data(), batch, &found);
        // A failed C_FindObjects ends the loop with its code left in find_code; each caller
        // decides whether to check it.
        if (find_code != CKR_OK || found == 0) break;
        if (!visit(std::span<const CK_OBJECT_HANDLE>(objects.data(), found))) break;
      }
    } catch (...) {
      _functions.C_FindObjectsFinal(session);
      throw;
    }
    _functions.C_FindObjectsFinal(session);
    return true;
  }

  // First asks for the size with a null pointer, then fills a buffer of that size.
  std::vector<std::uint8_t> ReadObjectAttributeBytes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                                     CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    CK_RV rv = _getAttributeValue(session, object, &attribute, 1);
    if (rv != CKR_OK) throw Pkcs11Exception("get_attribute_value", ToReturnCode(rv));
    // A zero length or CK_UNAVAILABLE_INFORMATION is reported as 0x11, attribute sensitive, the
    // same as a module refusal.
    if (attribute.ulValueLen == 0 || attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
      throw Pkcs11Exception("get_attribute_value", kCkrAttributeSensitive);
    }
    std::vector<std::uint8_t> value(attribute.ulValueLen);
    attribute.pValue = value.data();
    rv = _getAttributeValue(session, object, &attribute, 1);
    if (rv != CKR_OK) throw Pkcs11Exception("get_attribute_value", ToReturnCode(rv));
    // Trims to the length the second call reports.
    value.resize(std::min<std::size_t>(value.size(), attribute.ulValueLen));
    return value;
  }
};

Pkcs11NativeLibrary::Pkcs11NativeLibrary(std::string_view module_path, std::string_view store_path,
                                         std::string user_pin)
    : impl_(std::make_unique<Impl>()) {
  // Both paths are checked before anything is loaded or changed.
  if (Shared::Base::IsBlank(module_path)) throw ArgumentError("Module path is required.");
  if (Shared::Base::IsBlank(store_path)) throw ArgumentError("Store path is required.");
  impl_->user_pin = std::move(user_pin);
  // Runs before dlopen, so the store settings are in place before any module code runs.
  TpmPkcs11Availability::ApplyStoreEnvironment(store_path);

  const std::string path(module_path);
  // RTLD_NOW resolves all symbols at load time, and RTLD_LOCAL keeps the module's symbols out of
  // the global namespace.
  impl_->_module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (impl_->_module == nullptr) {
    const char* reason = ::dlerror();
    throw InvalidStateError("PKCS#11 module " + path + " could not be loaded: " +
                            (reason != nullptr ? reason : "unknown error") + ".");
  }
  // If any binding fails, the module is closed and the error rethrown. A constructor that throws
  // never reaches the destructor, so this is the only cleanup.
  try {
    if (::dlsym(impl_->_module, "C_GetFunctionList") == nullptr) {
      throw InvalidStateError("PKCS#11 module does not export C_GetFunctionList.");
    }
    auto get_function_list = impl_->Bind<CK_C_GetFunctionList>("C_GetFunctionList");
    impl_->_login = impl_->Bind<CK_C_Login>("C_Login");
    impl_->_generateKeyPair = impl_->Bind<CK_C_GenerateKeyPair>("C_GenerateKeyPair");
    impl_->_signInit = impl_->Bind<CK_C_SignInit>("C_SignInit");
    impl_->_sign = impl_->Bind<CK_C_Sign>("C_Sign");
    impl_->_getAttributeValue = impl_->Bind<CK_C_GetAttributeValue>("C_GetAttributeValue");
    CK_FUNCTION_LIST_PTR list = nullptr;
    if (get_function_list(&list) != CKR_OK || list == nullptr) {
      throw InvalidStateError("C_GetFunctionList failed.");
    }
    // Later calls read from this copy of the list, not from the module's own list.
    impl_->_functions = *list;
  } catch (...) {
    ::dlclose(impl_->_module);
    throw;
  }
}

Pkcs11NativeLibrary::~Pkcs11NativeLibrary() {
  // C_Finalize runs only when initialisation succeeded, and the PIN is wiped before the module is
  // closed.
  if (impl_->_initialized) impl_->_functions.C_Finalize(nullptr);
  impl_->_initialized = false;
  Shared::Keys::SecureZero(impl_->user_pin.data(), impl_->user_pin.size());
  ::dlclose(impl_->_module);
}

void Pkcs11NativeLibrary::Initialize() {
  // CKR_CRYPTOKI_ALREADY_INITIALIZED counts as success, just like CKR_OK.
  CK_RV rv = impl_->_functions.C_Initialize(nullptr);
  if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    impl_->_initialized = true;
    return;
  }
  // When this instance believed the module was initialised but C_Initialize failed, it finalises
  // and tries exactly once more; otherwise the first failure code is thrown.
  if (impl_->_initialized) {
    impl_->_functions.C_Finalize(nullptr);
    impl_->_initialized = false;
    rv = impl_->_functions.C_Initialize(nullptr);
    if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
      impl_->_initialized = true;
      return;
    }
  }
  throw Pkcs11Exception("initialize", ToReturnCode(rv));
}

bool Pkcs11NativeLibrary::IsInitialized() const noexcept { return impl_->_initialized; }

// Finalises first whenever initialised, so the module restarts instead of just reporting itself
// already initialised.
void Pkcs11NativeLibrary::Reinitialize() {
  if (impl_->_initialized) {
    impl_->_functions.C_Finalize(nullptr);
    impl_->_initialized = false;
  }
  Initialize();
}

// Starts from freshly initialised module state, then closes every session on the first token slot;
// C_CloseAllSessions returning CKR_SESSION_COUNT is also accepted.
void Pkcs11NativeLibrary::PrepareForNativeSession() {
  Reinitialize();
  const CK_RV rv = impl_->_functions.C_CloseAllSessions(impl_->GetFirstTokenSlot());
  if (rv != CKR_OK && rv != CKR_SESSION_COUNT) throw Pkcs11Exception("close_all_sessions", ToReturnCode(rv));
}

Pkcs11Handle Pkcs11NativeLibrary::OpenSession() {
  impl_->EnsureInitialized();
  CK_SESSION_HANDLE session = 0;
  // Opens a read-write serial session on the first slot with a token, with no notification
  // callback.
  const CK_RV rv =
      impl_->_functions.C_OpenSession(impl_->GetFirstTokenSlot(), CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr,
                                      nullptr, &session);
  if (rv != CKR_OK) throw Pkcs11Exception("open_session", ToReturnCode(rv));
  return session;
}

void Pkcs11NativeLibrary::CloseSession(Pkcs11Handle session) {
  impl_->EnsureInitialized();
  impl_->_functions.C_CloseSession(session);
}

void Pkcs11NativeLibrary::LoginUser(Pkcs11Handle session) {
  impl_->EnsureInitialized();
  // A valid pointer even for the empty PIN.
  static CK_UTF8CHAR empty_pin[1] = {0};
  CK_UTF8CHAR_PTR pin =
      impl_->user_pin.empty() ? empty_pin : reinterpret_cast<CK_UTF8CHAR_PTR>(impl_->user_pin.data());
  const CK_RV rv = impl_->_login(session, CKU_USER, pin, impl_->user_pin.size());
  // Already-logged-in and user-type-invalid answers count as success, so calling LoginUser again
  // on a logged-in session does not throw.
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN || rv == CKR_USER_TYPE_INVALID) return;
  throw Pkcs11Exception("login", ToReturnCode(rv));
}

Pkcs11Handle Pkcs11NativeLibrary::FindPrivateKeyByLabel(Pkcs11Handle session, std::string_view label) {
  impl_->EnsureInitialized();
  CK_RV init_code = CKR_OK;
  CK_RV find_code = CKR_OK;
  std::optional<CK_OBJECT_HANDLE> found;
  // With a batch of 1 and a visit that returns false, the first match is taken and the search
  // ends.
  if (!impl_->Find(session, CKO_PRIVATE_KEY, &label, 1, init_code, find_code, [&](auto objects) {
        found = objects[0];
        return false;
      })) {
    throw Pkcs11Exception("find_objects_init", ToReturnCode(init_code));
  }
  // A missing private key gives InvalidStateError, whereas FindPublicKeyByLabel reports the same
  // case as Pkcs11Exception 0x82.
  if (!found) {
    throw InvalidStateError("PKCS#11 private key '" + std::string(label) + "' was not found in the token.");
  }
  return *found;
}

Pkcs11Handle Pkcs11NativeLibrary::FindPublicKeyByLabel(Pkcs11Handle session, std::string_view label) {
  impl_->EnsureInitialized();
  CK_RV init_code = CKR_OK;
  CK_RV find_code = CKR_OK;
  std::optional<CK_OBJECT_HANDLE> found;
  if (!impl_->Find(session, CKO_PUBLIC_KEY, &label, 1, init_code, find_code, [&](auto objects) {
        found = objects[0];
        return false;
      })) {
    throw Pkcs11Exception("find_objects_init", ToReturnCode(init_code));
  }
  if (find_code != CKR_OK) throw Pkcs11Exception("find_objects", ToReturnCode(find_code));
  // IsStaleHandle counts 0x82 as stale, so callers treat a missing public key as a lookup to retry
  // after reopening.
  if (!found) throw Pkcs11Exception("find_objects", kCkrObjectHandleInvalid);
  return *found;
}

std::uint64_t Pkcs11NativeLibrary::CountPrivateKeyObjects(Pkcs11Handle session) {
  impl_->EnsureInitialized();
  CK_RV init_code = CKR_OK;
  CK_RV find_code = CKR_OK;
  std::uint64_t count = 0;
  // Counts in batches of 32 with no label filter, so every private key object visible to the
  // session is counted.
  impl_->Find(session, CKO_PRIVATE_KEY, nullptr, 32, init_code, find_code, [&](auto objects) {
    count += objects.size();
    return true;
  });
  return count;
}

std::vector<std::string> Pkcs11NativeLibrary::ListPrivateKeyLabels(Pkcs11Handle session) {
  impl_->EnsureInitialized();
  CK_RV init_code = CKR_OK;
  CK_RV find_code = CKR_OK;
  std::vector<std::string> labels;
  impl_->Find(session, CKO_PRIVATE_KEY, nullptr, 32, init_code, find_code, [&](auto objects) {
    for (CK_OBJECT_HANDLE object : objects) {
      std::vector<std::uint8_t> bytes;
      try {
        // An object whose label cannot be read is skipped instead of failing the whole listing.
        bytes = impl_->ReadObjectAttributeBytes(session, object, CKA_LABEL);
      } catch (const Pkcs11Exception&) {
        continue;  // An object without a label has nothing to list.
      }
      // Trailing NUL bytes are stripped, so "a\0\0" lists as "a", and blank labels are dropped.
      std::string label(bytes.begin(), bytes.end());
      while (!label.empty() && label.back() == '\0') label.pop_back();
      if (!Shared::Base::IsBlank(label)) labels.push_back(std::move(label));
    }
    return true;
  });
  // Sorted by byte order and de-duplicated, as the interface promises.
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

void Pkcs11NativeLibrary::TryDestroyObjectsByLabelAndClass(Pkcs11Handle session, std::string_view label,
                                                           std::uint64_t object_class) {
  impl_->EnsureInitialized();
  CK_RV init_code = CKR_OK;
  CK_RV find_code = CKR_OK;
  // Objects are destroyed as each batch of 16 arrives; a label with no objects finds nothing and
  // the call returns quietly.
  impl_->Find(session, object_class, &label, 16, init_code, find_code, [&](auto objects) {
    for (CK_OBJECT_HANDLE object : objects) impl_->_functions.C_DestroyObject(session, object);
    return true;
  });
}

void Pkcs11NativeLibrary::RelabelObjects(Pkcs11Handle session, std::string_view from, std::string_view to) {
  impl_->EnsureInitialized();
  // Private objects are relabelled before public ones; a failure part-way leaves the objects
  // already changed under the new label.
  for (const CK_OBJECT_CLASS object_class : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    std::vector<CK_OBJECT_HANDLE> objects;
    CK_RV init_code = CKR_OK;
    CK_RV find_code = CKR_OK;
    // All handles are gathered and the search finalised before any C_SetAttributeValue, so no
    // object is changed while its search is active.
    if (!impl_->Find(session, object_class, &from, 16, init_code, find_code, [&](auto batch) {
          objects.insert(objects.end(), batch.begin(), batch.end());
          return true;
        })) {
      throw Pkcs11Exception("find_objects_init", ToReturnCode(init_code));
    }
    for (const CK_OBJECT_HANDLE object : objects) {
      Template label;
      label.AddText(CKA_LABEL, to);
      auto attributes = label.Build();
      const CK_RV rv = impl_->_functions.C_SetAttributeValue(session, object, attributes.data(), attributes.size());
      if (rv != CKR_OK) throw Pkcs11Exception("set_attribute_value", ToReturnCode(rv));
    }
  }
}

// Private objects are removed first, then public ones, each search matching label and class.
void Pkcs11NativeLibrary::TryDestroyPrivateKeyByLabel(Pkcs11Handle session, std::string_view label) {
  TryDestroyObjectsByLabelAndClass(session, label, CKO_PRIVATE_KEY);
  TryDestroyObjectsByLabelAndClass(session, label, CKO_PUBLIC_KEY);
}

Pkcs11KeyPair Pkcs11NativeLibrary::GenerateRsaKeyPair(Pkcs11Handle session, std::string_view label,
                                                      int key_size_bits) {
  impl_->EnsureInitialized();
  // Public half: a token object usable to verify and encrypt, with the requested modulus size and
  // a public exponent of 65537.
  Template public_template;
  public_template.AddUlong(CKA_CLASS, CKO_PUBLIC_KEY);
  public_template.AddUlong(CKA_KEY_TYPE, CKK_RSA);
  public_template.AddText(CKA_LABEL, label);
  public_template.AddBool(CKA_TOKEN, true);
  public_template.AddBool(CKA_VERIFY, true);
  public_template.AddBool(CKA_ENCRYPT, true);
  public_template.AddUlong(CKA_MODULUS_BITS, static_cast<CK_ULONG>(key_size_bits));
  // {1, 0, 1} is 65537 in big-endian order.
  public_template.Add(CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01});
  // Private half: a token object that is private, sensitive and not extractable, usable to sign
  // and decrypt.
  Template private_template;
  private_template.AddUlong(CKA_CLASS, CKO_PRIVATE_KEY);
  private_template.AddUlong(CKA_KEY_TYPE, CKK_RSA);
  private_template.AddText(CKA_LABEL, label);
  private_template.AddBool(CKA_TOKEN, true);
  private_template.AddBool(CKA_PRIVATE, true);
  private_template.AddBool(CKA_SENSITIVE, true);
  private_template.AddBool(CKA_EXTRACTABLE, false);
  private_template.AddBool(CKA_SIGN, true);
  private_template.AddBool(CKA_DECRYPT, true);
  // Both arrays point into their templates, which outlive the C_GenerateKeyPair call.
  auto public_attributes = public_template.Build();
  auto private_attributes = private_template.Build();
  // CKM_RSA_PKCS_KEY_PAIR_GEN takes no mechanism parameters.
  CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE public_key = 0;
  CK_OBJECT_HANDLE private_key = 0;
  const CK_RV rv = impl_->_generateKeyPair(session, &mechanism, public_attributes.data(), public_attributes.size(),
                                           private_attributes.data(), private_attributes.size(), &public_key,
                                           &private_key);
  if (rv != CKR_OK) throw Pkcs11Exception("generate_key_pair", ToReturnCode(rv));
  // Ordered like Pkcs11KeyPair, public first.
  return {public_key, private_key};
}

std::vector<std::uint8_t> Pkcs11NativeLibrary::SignWithMechanism(Pkcs11Handle session, Pkcs11Handle key,
                                                                 std::uint64_t mechanism_type,
                                                                 std::span<const std::uint8_t> data) {
  impl_->EnsureInitialized();
  CK_MECHANISM mechanism{mechanism_type, nullptr, 0};
  // Each signature is one C_SignInit followed by C_Sign. The first C_Sign, with a null buffer,
  // only reports the length and leaves the operation active for the second.
  CK_RV rv = impl_->_signInit(session, &mechanism, key);
  if (rv != CKR_OK) throw Pkcs11Exception("sign_init", ToReturnCode(rv));
  // The C API declares C_Sign's input as non-const, hence the cast.
  auto* input = const_cast<CK_BYTE_PTR>(data.data());
  CK_ULONG length = 0;
  rv = impl_->_sign(session, input, data.size(), nullptr, &length);
  if (rv != CKR_OK) throw Pkcs11Exception("sign", ToReturnCode(rv));
  std::vector<std::uint8_t> signature(length);
  rv = impl_->_sign(session, input, data.size(), signature.data(), &length);
  if (rv != CKR_OK) throw Pkcs11Exception("sign", ToReturnCode(rv));
  // The second call reports the length actually written.
  signature.resize(std::min<std::size_t>(signature.size(), length));
  return signature;
}

std::vector<std::uint8_t> Pkcs11NativeLibrary::SignRsaPkcs1(Pkcs11Handle session, Pkcs11Handle private_key,
                                                            std::span<const std::uint8_t> data) {
  // Passes kCkmSha256RsaPkcs with the caller's data, whereas SignRsaPkcs1DigestInfoBlock passes
  // kCkmRsaPkcs with a block the caller has already built.
  return SignWithMechanism(session, private_key, kCkmSha256RsaPkcs, data);
}

std::vector<std::uint8_t> Pkcs11NativeLibrary::SignRsaPkcs1DigestInfoBlock(Pkcs11Handle session, Pkcs11Handle key,
                                                                           std::span<const std::uint8_t> block) {
  return SignWithMechanism(session, key, kCkmRsaPkcs, block);
}

std::vector<std::uint8_t> Pkcs11NativeLibrary::NormalizeRsaPkcs1Signature(std::span<const std::uint8_t> signature,
                                                                          int key_size_bits) {
  // Returns the signature at exactly key_size_bits / 8 bytes. With 2048 bits, a 255-byte answer
  // gets one leading zero and a 257-byte answer starting with 0 loses it; anything still too long
  // after trimming throws.
  if (signature.empty()) throw CryptographicError("PKCS#11 returned an empty RSA signature.");
  const auto width = static_cast<std::size_t>(key_size_bits / 8);
  std::vector<std::uint8_t> normalized;
  try {
    normalized = FromPkcs11BigInteger(signature, width);
  } catch (const CryptographicError&) {
    throw CryptographicError("PKCS#11 RSA signature length does not match the key size.");
  }
  if (normalized.size() != width) {
    throw CryptographicError("PKCS#11 RSA signature length does not match the key size.");
  }
  return normalized;
}

// Drops leading zeros but keeps at least one byte, so {0, 0} becomes {0}. With width 0 the trimmed
// value is returned; otherwise it is left-padded, e.g. {0, 1, 2} at width 4 gives {0, 0, 1, 2}.
std::vector<std::uint8_t> Pkcs11NativeLibrary::FromPkcs11BigInteger(std::span<const std::uint8_t> value,
                                                                    std::size_t width) {
  // Empty input stays empty, even when a width is given.
  if (value.empty()) return {};
  std::size_t start = 0;
  while (start + 1 < value.size() && value[start] == 0) ++start;
  std::vector<std::uint8_t> trimmed(value.begin() + static_cast<std::ptrdiff_t>(start), value.end());
  if (width == 0) return trimmed;
  if (trimmed.size() > width) throw CryptographicError("PKCS#11 RSA value exceeds the expected key size.");
  trimmed.insert(trimmed.begin(), width - trimmed.size(), 0);
  return trimmed;
}

std::vector<std::uint8_t> Pkcs11NativeLibrary::FromPkcs11PublicExponent(std::span<const std::uint8_t> value) {
  // Empty input is taken as 65537.
  if (value.empty()) return {0x01, 0x00, 0x01};
  // Values of 2, 4 or 8 bytes are read as little-endian integers and re-encoded minimally: {1, 0,
  // 1, 0} gives 0x00010001, then {1, 0, 1}.
  if (value.size() == 2 || value.size() == 4 || value.size() == 8) {
    std::uint64_t number = 0;
    for (std::size_t i = value.size(); i-- > 0;) number = (number << 8) | value[i];
    return UIntToMinimalBigEndian(number);
  }
  // Any other length, such as the 3-byte {1, 0, 1}, is taken as big-endian and only trimmed.
  auto exponent = FromPkcs11BigInteger(value);
  if (exponent.empty()) return {0x01, 0x00, 0x01};
  return exponent;
}

// Applies the same trimming with no width: leading zeros go, but at least one byte stays.
std::vector<std::uint8_t> Pkcs11NativeLibrary::ToPkcs11BigInteger(std::span<const std::uint8_t> value) {
  return FromPkcs11BigInteger(value);
}

RsaPublicParameters Pkcs11NativeLibrary::ExportRsaPublicParameters(Pkcs11Handle session, Pkcs11Handle key,
                                                                   int key_size_bits) {
  // Checked before initialisation, so a bad size fails even on an uninitialised library.
  if (key_size_bits <= 0) throw ArgumentError("keySizeBits");
  impl_->EnsureInitialized();
  const auto modulus = impl_->ReadObjectAttributeBytes(session, key, CKA_MODULUS);
  // A modulus made only of zero bytes is refused before any conversion.
  if (std::all_of(modulus.begin(), modulus.end(), [](std::uint8_t b) { return b == 0; })) {
    throw CryptographicError("PKCS#11 RSA modulus is not available on the key object.");
  }
  const auto exponent = impl_->ReadObjectAttributeBytes(session, key, CKA_PUBLIC_EXPONENT);
  // The modulus is padded to key_size_bits / 8 bytes, and a longer one throws in
  // FromPkcs11BigInteger.
  return {FromPkcs11BigInteger(modulus, static_cast<std::size_t>(key_size_bits / 8)),
          FromPkcs11PublicExponent(exponent)};
}

std::vector<std::uint8_t> Pkcs11NativeLibrary::RsaOaepEncrypt(Pkcs11Handle session, Pkcs11Handle public_key,
                                                              std::span<const std::uint8_t> plaintext) {
  // Reads n and e at a 2048-bit width, so the modulus arrives padded to 256 bytes; BN_bin2bn
  // ignores the leading zeros.
  const RsaPublicParameters parameters = ExportRsaPublicParameters(session, public_key, 2048);
  BignumPtr n(BN_bin2bn(parameters.Modulus.data(), static_cast<int>(parameters.Modulus.size()), nullptr));
  BignumPtr e(BN_bin2bn(parameters.Exponent.data(), static_cast<int>(parameters.Exponent.size()), nullptr));
  ParamBuildPtr build(OSSL_PARAM_BLD_new());
  if (!n || !e || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    Shared::Crypto::ThrowCryptographicError("The token's RSA public key could not be read.");
  }
  // Builds a public-only OpenSSL key from n and e, so encryption runs in software through
  // RsaOaepSha256Encrypt, as in the in-memory token.
  ParamPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  Shared::Crypto::EvpPkeyContextPtr from_data(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !from_data || EVP_PKEY_fromdata_init(from_data.get()) != 1 ||
      EVP_PKEY_fromdata(from_data.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    Shared::Crypto::ThrowCryptographicError("The token's RSA public key could not be read.");
  }
  Shared::Crypto::EvpPkeyPtr key(raw);
  return RsaOaepSha256Encrypt(key.get(), plaintext);
}

SecretBytes Pkcs11NativeLibrary::RsaOaepDecrypt(Pkcs11Handle session, Pkcs11Handle private_key,
                                                std::span<const std::uint8_t> ciphertext) {
  impl_->EnsureInitialized();
  // Uses SHA-256 for both OAEP and MGF1, and CKZ_DATA_SPECIFIED with no data, which gives the
  // empty label the interface names.
  CK_RSA_PKCS_OAEP_PARAMS parameters{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
  CK_MECHANISM mechanism{CKM_RSA_PKCS_OAEP, &parameters, sizeof(parameters)};
  CK_RV rv = impl_->_functions.C_DecryptInit(session, &mechanism, private_key);
  if (rv != CKR_OK) throw Pkcs11Exception("decrypt_init", ToReturnCode(rv));
  auto* input = const_cast<CK_BYTE_PTR>(ciphertext.data());
  CK_ULONG length = 0;
  // First asks for the length, then decrypts; the plaintext is kept at the length the second call
  // reports.
  rv = impl_->_functions.C_Decrypt(session, input, ciphertext.size(), nullptr, &length);
  if (rv != CKR_OK) throw Pkcs11Exception("decrypt", ToReturnCode(rv));
  SecretBytes plaintext(length);
  rv = impl_->_functions.C_Decrypt(session, input, ciphertext.size(), plaintext.data(), &length);
  if (rv != CKR_OK) throw Pkcs11Exception("decrypt", ToReturnCode(rv));
  return SecretBytes(std::span<const std::uint8_t>(plaintext.data(), std::min<std::size_t>(plaintext.size(), length)));
}

Pkcs11KeyPair Pkcs11NativeLibrary::ImportRsaPrivateKeyPem(Pkcs11Handle session, std::string_view label,
                                                          std::string_view private_key_pem) {
  impl_->EnsureInitialized();
  Template object;
  {
    Shared::Crypto::BioPtr bio(BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
    Shared::Crypto::EvpPkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, Shared::Crypto::RefusePemPassphrase, nullptr) : nullptr);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
      Shared::Crypto::ThrowCryptographicError("The private key PEM is not an RSA private key.");
    }
    // Uses the same attributes as GenerateRsaKeyPair's private template, plus the key components
    // added below.
    object.AddUlong(CKA_CLASS, CKO_PRIVATE_KEY);
    object.AddUlong(CKA_KEY_TYPE, CKK_RSA);
    object.AddText(CKA_LABEL, label);
    object.AddBool(CKA_TOKEN, true);
    object.AddBool(CKA_PRIVATE, true);
    object.AddBool(CKA_SENSITIVE, true);
    object.AddBool(CKA_EXTRACTABLE, false);
    object.AddBool(CKA_SIGN, true);
    object.AddBool(CKA_DECRYPT, true);
    // Pairs each PKCS#11 attribute with the OpenSSL parameter holding it: n, e, d, both primes,
    // both CRT exponents and the coefficient. A key lacking any of them is refused.
    const std::pair<CK_ATTRIBUTE_TYPE, const char*> components[] = {
        {CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N},           {CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E},
        {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D},  {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1},
        {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2},     {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
        {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2}, {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
    };
    for (const auto& [type, name] : components) {
      BIGNUM* raw = nullptr;
      if (EVP_PKEY_get_bn_param(key.get(), name, &raw) != 1) {
        Shared::Crypto::ThrowCryptographicError("The RSA private key lacks a component the token needs.");
      }
      BignumPtr number(raw);
      std::vector<std::uint8_t> bytes = BignumBytes(number.get());
      // Each component goes in as trimmed big-endian bytes. The intermediate copy is wiped at
      // once, and the template's copy is wiped when the template goes.
      object.Add(type, ToPkcs11BigInteger(bytes));
      Shared::Keys::SecureZero(bytes.data(), bytes.size());
    }
  }  // The software copy of the key is released here.
  auto attributes = object.Build();
  CK_OBJECT_HANDLE handle = 0;
  const CK_RV rv = impl_->_functions.C_CreateObject(session, attributes.data(), attributes.size(), &handle);
  // Failure is an InvalidStateError with the code in hex, e.g. "C_CreateObject failed with CKR
  // 0x5.".
  if (rv != CKR_OK) throw InvalidStateError("C_CreateObject failed with CKR 0x" + CkrText(rv) + ".");
  // Only one object, the private key, is created, so both fields of the pair carry its handle.
  return {handle, handle};
}

// Both amounts stay empty, because no memory query is made to the module.
TokenPrivateMemory Pkcs11NativeLibrary::GetTokenPrivateMemory() { return {}; }

}  // namespace Varnel::Agent::Tpm
