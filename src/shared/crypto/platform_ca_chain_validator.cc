/*
 * Checks a server certificate with OpenSSL's verifier against a single trust anchor, then checks
 * its extended key usage and that it names the expected host. ValidateServerCertificate runs the
 * chain check, the usage check and the host match in that order, stopping at the first failure.
 * Each chain check builds a fresh store holding only the anchor, plus a stack of borrowed
 * intermediates, so calls share nothing.
 */
#include "shared/crypto/platform_ca_chain_validator.h"

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/ascii_text.h"
#include "shared/crypto/crypto_error.h"
#include "shared/crypto/openssl_ptr_impl.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Crypto {
namespace {

using Diagnostics::ArgumentError;

// Views the string's raw bytes without copying. The view is valid only while its owner lives,
// which in HostMatchesCertificate is the decoded GENERAL_NAMES.
std::string_view AsView(const ASN1_STRING* text) {
  return std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                          static_cast<size_t>(ASN1_STRING_length(text)));
}

// An IPv4 or IPv6 literal as its 4 or 16 address bytes.
std::optional<std::vector<unsigned char>> ParseIpAddress(std::string_view host) {
  // inet_pton needs a null-terminated string, hence the copy. IPv4 is tried first and fills only
  // the first 4 bytes.
  const std::string text(host);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return std::vector<unsigned char>(bytes.begin(), bytes.begin() + 4);
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return std::vector<unsigned char>(bytes.begin(), bytes.end());
  return std::nullopt;
}

}  // namespace

bool PlatformCaChainValidator::ValidateCertificateChainsToCa(const X509Certificate& leaf,
                                                             const X509Certificate& platform_ca,
                                                             std::span<const X509Certificate> chain) {
  if (leaf.IsEmpty()) throw ArgumentError("leaf is required.");
  if (platform_ca.IsEmpty()) throw ArgumentError("platformCa is required.");

  X509StorePtr store(X509_STORE_new());
  X509StoreContextPtr context(X509_STORE_CTX_new());
  X509StackPtr untrusted(sk_X509_new_null());
  // Any allocation failure throws; the smart pointers free whichever objects were created.
  if (!store || !context || !untrusted) ThrowCryptographicError("The certificate chain check could not be set up.");

  X509* anchor = platform_ca.NativeHandle();
  if (X509_STORE_add_cert(store.get(), anchor) != 1) {
    ThrowCryptographicError("The platform CA could not be used as trust anchor.");
  }
  // The platform CA is the anchor even when it is itself an intermediate of
  // some other root; nothing beyond it is consulted.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);

  const X509_NAME* anchor_subject = X509_get_subject_name(anchor);
  for (const X509Certificate& certificate : chain) {
    if (certificate.IsEmpty()) continue;
    X509* native = certificate.NativeHandle();
    // Skipping every certificate named like the anchor keeps a look-alike CA out of the path. This
    // holds whether it is self-signed, issued elsewhere, or issued by the anchor itself.
    if (X509_NAME_cmp(X509_get_subject_name(native), anchor_subject) == 0) continue;
    // The stack borrows the handles; `chain` keeps them alive meanwhile.
    if (sk_X509_push(untrusted.get(), native) == 0) ThrowCryptographicError("The certificate chain is too long.");
  }

  if (X509_STORE_CTX_init(context.get(), store.get(), leaf.NativeHandle(), untrusted.get()) != 1) {
    ThrowCryptographicError("The certificate chain check could not be started.");
  }
  // The verifier's answer alone decides. The drain then clears errors it queued, so they cannot
  // end up in a later ThrowCryptographicError message on this thread.
  const bool valid = X509_verify_cert(context.get()) == 1;
  DrainOpenSslErrors();
  return valid;
}

bool PlatformCaChainValidator::ValidateServerCertificate(const X509Certificate& server_certificate,
                                                         const X509Certificate& platform_ca,
                                                         std::string_view expected_host,
                                                         std::span<const X509Certificate> chain) {
  // The blank check runs on the trimmed host, so "  " throws rather than returning false.
  const std::string_view host = Base::Trim(expected_host);
  if (host.empty()) throw ArgumentError("expectedHost is required.");
  if (!ValidateCertificateChainsToCa(server_certificate, platform_ca, chain)) return false;
  if (!AllowsServerAuthentication(server_certificate)) return false;
  return HostMatchesCertificate(server_certificate, host);
}

bool PlatformCaChainValidator::AllowsServerAuthentication(const X509Certificate& certificate) {
  X509* native = certificate.NativeHandle();
  const uint32_t flags = X509_get_extension_flags(native);
  // EXFLAG_INVALID marks a certificate whose extensions could not all be decoded; it is refused
  // rather than treated as unrestricted.
  if ((flags & EXFLAG_INVALID) != 0) return false;
  // Without an extended-key-usage extension nothing restricts the certificate. With one, for
  // example clientAuth only, serverAuth must be listed.
  if ((flags & EXFLAG_XKUSAGE) == 0) return true;
  return (X509_get_extended_key_usage(native) & XKU_SSL_SERVER) != 0;
}

bool PlatformCaChainValidator::HostMatchesCertificate(const X509Certificate& certificate, std::string_view host) {
  X509* native = certificate.NativeHandle();
  std::string_view name = Base::Trim(host);
  // Brackets are removed only as a matching pair, so "[::1]" becomes "::1".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) return false;
  const std::optional<std::vector<unsigned char>> address = ParseIpAddress(name);

  bool has_subject_alt_names = false;
  const int count = X509_get_ext_count(native);
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* extension = X509_get_ext(native, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) != NID_subject_alt_name) continue;
    has_subject_alt_names = true;
    // An extension that fails to decode is skipped after clearing OpenSSL's queue. It still counts
    // as present, so the common name remains excluded.
    GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(extension)));
    if (!names) {
      DrainOpenSslErrors();
      continue;
    }
    const int entries = sk_GENERAL_NAME_num(names.get());
    for (int j = 0; j < entries; ++j) {
      const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names.get(), j);
      // DNS names compare whole, ignoring ASCII case. A wildcard entry matches only the identical
      // text, never a host it would cover.
      if (entry->type == GEN_DNS && Base::EqualsIgnoreCase(AsView(entry->d.dNSName), name)) return true;
    }
    if (!address) continue;
    for (int j = 0; j < entries; ++j) {
      const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names.get(), j);
      if (entry->type != GEN_IPADD) continue;
      const std::string_view bytes = AsView(entry->d.iPAddress);
      // Lengths must agree first, so a 4-byte IPv4 entry never equals a 16-byte IPv6 address.
      if (bytes.size() == address->size() && std::equal(bytes.begin(), bytes.end(), address->begin(),
                                                        [](char a, unsigned char b) {
                                                          return static_cast<unsigned char>(a) == b;
                                                        })) {
        return true;
      }
    }
  }

  // The common name names the host only for certificates without any
  // subject-alternative names; otherwise the SAN list is authoritative.
  if (has_subject_alt_names) return false;
  const std::optional<std::string> common_name = certificate.SubjectCommonName();
  // Reached only when no subject-alternative-name extension exists. A certificate without a common
  // name fails here.
  return common_name.has_value() && Base::EqualsIgnoreCase(*common_name, name);
}

}  // namespace Varnel::Shared::Crypto
