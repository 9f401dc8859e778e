// Who generates a certificate's key, and which download types are refused
// for keys the agent generates itself. Stateless; any thread.
#ifndef VARNEL_SHARED_KEYS_CERTIFICATE_KEY_SOURCE_KIND_H_
#define VARNEL_SHARED_KEYS_CERTIFICATE_KEY_SOURCE_KIND_H_

#include <cstdint>
#include <string_view>

namespace Varnel::Shared::Keys {

enum class CertificateKeySourceKind : std::int32_t {
  ServerGenerated = 0,  // "server_generated"
  ClientSupplied = 1,   // "client_supplied"
  Either = 2,           // "either"
};

// "server_generated", "client_supplied", or "either" for every other value.
std::string_view CertificateKeySourceToWord(CertificateKeySourceKind kind) noexcept;

class CertificatePrivateKeyRetention {
 public:
  // True only for a ClientSupplied key and a download type that carries the
  // private key ("privkey", "key", "concat", "pem-bundle"; trimmed, any case).
  static bool DeniesPrivateKeyDownload(CertificateKeySourceKind key_source, std::string_view download_type) noexcept;
};

}  // namespace Varnel::Shared::Keys

#endif  // VARNEL_SHARED_KEYS_CERTIFICATE_KEY_SOURCE_KIND_H_
