// Implementation header, for .cc files only (it includes OpenSSL headers, which
// stay out of the project's public headers): std::unique_ptr aliases that free
// OpenSSL objects with their own free functions, and the passphrase callback
// every PEM read passes. No state; any thread.
#ifndef VARNEL_SHARED_CRYPTO_OPENSSL_PTR_IMPL_H_
#define VARNEL_SHARED_CRYPTO_OPENSSL_PTR_IMPL_H_

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace Varnel::Shared::Crypto {

// Calls `Free` on a non-null pointer (std::unique_ptr skips null ones).
template <auto Free>
struct OpenSslDeleter {
  template <typename T>
  void operator()(T* pointer) const noexcept {
    Free(pointer);
  }
};

template <typename T, auto Free>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<Free>>;

namespace OpenSslFree {
// Stack types free through macros; these give them an address.
inline void X509Stack(STACK_OF(X509) * stack) { sk_X509_free(stack); }
inline void ExtensionStack(STACK_OF(X509_EXTENSION) * stack) { sk_X509_EXTENSION_pop_free(stack, X509_EXTENSION_free); }
inline void GeneralNames(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
}  // namespace OpenSslFree

// The passphrase callback of every PEM read: it refuses, so an encrypted
// block fails to load instead of OpenSSL prompting on the terminal.
inline int RefusePemPassphrase(char*, int, int, void*) { return -1; }

using BioPtr = OpenSslPtr<BIO, BIO_free_all>;
using EvpPkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyContextPtr = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpMdContextPtr = OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using Asn1StringPtr = OpenSslPtr<ASN1_STRING, ASN1_STRING_free>;
using Asn1ObjectPtr = OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using X509Ptr = OpenSslPtr<X509, X509_free>;
using X509ReqPtr = OpenSslPtr<X509_REQ, X509_REQ_free>;
using X509NamePtr = OpenSslPtr<X509_NAME, X509_NAME_free>;
using X509AlgorithmPtr = OpenSslPtr<X509_ALGOR, X509_ALGOR_free>;
using X509ExtensionPtr = OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using X509StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;
using X509StoreContextPtr = OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using X509StackPtr = OpenSslPtr<STACK_OF(X509), OpenSslFree::X509Stack>;
using X509ExtensionStackPtr = OpenSslPtr<STACK_OF(X509_EXTENSION), OpenSslFree::ExtensionStack>;
using GeneralNamesPtr = OpenSslPtr<GENERAL_NAMES, OpenSslFree::GeneralNames>;

}  // namespace Varnel::Shared::Crypto

#endif  // VARNEL_SHARED_CRYPTO_OPENSSL_PTR_IMPL_H_
