// Test-only PKCS#11 module with answers no real token gives on demand: a
// C_Sign that reports a larger length on the first call than it writes on the
// second, key attributes in unusual widths, C_CloseAllSessions answering
// CKR_SESSION_COUNT, C_Initialize answering CKR_CRYPTOKI_ALREADY_INITIALIZED
// after the first call, searches that find nothing, and CKR_GENERAL_ERROR
// while the variable
// VARNEL_FAKE_PKCS11_FAIL_INITIALIZE is set. Built twice: once complete and once without the
// export C_SignInit (VARNEL_FAKE_WITHOUT_SIGN_INIT).
#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool initialized = false;

// Object 10: a 257-byte modulus with one leading zero and a 4-byte
// little-endian exponent. Object 11: a 255-byte modulus, a 3-byte exponent.
std::vector<unsigned char> Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  if (type == CKA_MODULUS) {
    if (object == 10) {
      std::vector<unsigned char> value(257, 0xAB);
      value[0] = 0;
      return value;
    }
    return std::vector<unsigned char>(255, 0xCD);
  }
  if (type == CKA_PUBLIC_EXPONENT) {
    if (object == 10) return {0x01, 0x00, 0x01, 0x00};
    return {0x01, 0x00, 0x01};
  }
  return {};
}

CK_RV Initialize(void*) {
  // Tests make initialisation fail through the environment.
  if (std::getenv("VARNEL_FAKE_PKCS11_FAIL_INITIALIZE") != nullptr) return CKR_GENERAL_ERROR;
  if (initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  initialized = true;
  return CKR_OK;
}
CK_RV Finalize(void*) {
  initialized = false;
  return CKR_OK;
}
CK_RV GetSlotList(unsigned char, CK_SLOT_ID* slots, unsigned long* count) {
  if (slots != nullptr) slots[0] = 7;
  *count = 1;
  return CKR_OK;
}
CK_RV OpenSession(CK_SLOT_ID, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
  *session = 1;
  return CKR_OK;
}
CK_RV CloseSession(CK_SESSION_HANDLE) { return CKR_OK; }
CK_RV CloseAllSessions(CK_SLOT_ID) { return CKR_SESSION_COUNT; }
CK_RV FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE*, unsigned long) { return CKR_OK; }
CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE*, unsigned long, unsigned long* found) {
  *found = 0;
  return CKR_OK;
}
CK_RV FindObjectsFinal(CK_SESSION_HANDLE) { return CKR_OK; }

}  // namespace

extern "C" {

CK_RV C_Login(CK_SESSION_HANDLE, CK_USER_TYPE, unsigned char*, unsigned long) { return CKR_USER_ALREADY_LOGGED_IN; }
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM*, CK_ATTRIBUTE*, unsigned long, CK_ATTRIBUTE*, unsigned long,
                        CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
#ifndef VARNEL_FAKE_WITHOUT_SIGN_INIT
CK_RV C_SignInit(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE) { return CKR_OK; }
#endif
CK_RV C_Sign(CK_SESSION_HANDLE, unsigned char*, unsigned long, unsigned char* signature, unsigned long* length) {
  if (signature == nullptr) {
    *length = 300;  // an upper bound, as the standard allows
    return CKR_OK;
  }
  std::memset(signature, 0x5A, 255);
  *length = 255;
  return CKR_OK;
}
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes, unsigned long count) {
  for (unsigned long i = 0; i < count; ++i) {
    const auto value = Attribute(object, attributes[i].type);
    if (attributes[i].pValue != nullptr) {
      if (attributes[i].ulValueLen < value.size()) return CKR_BUFFER_TOO_SMALL;
      if (!value.empty()) std::memcpy(attributes[i].pValue, value.data(), value.size());
    }
    attributes[i].ulValueLen = value.size();
  }
  return CKR_OK;
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
  static CK_FUNCTION_LIST functions = [] {
    CK_FUNCTION_LIST table{};
    table.version = {2, 40};
    table.C_Initialize = Initialize;
    table.C_Finalize = Finalize;
    table.C_GetSlotList = GetSlotList;
    table.C_OpenSession = OpenSession;
    table.C_CloseSession = CloseSession;
    table.C_CloseAllSessions = CloseAllSessions;
    table.C_FindObjectsInit = FindObjectsInit;
    table.C_FindObjects = FindObjects;
    table.C_FindObjectsFinal = FindObjectsFinal;
    table.C_GetAttributeValue = C_GetAttributeValue;
    table.C_Sign = C_Sign;
    table.C_Login = C_Login;
    return table;
  }();
  *list = &functions;
  return CKR_OK;
}

}  // extern "C"
