#include "shared/keys/certificate_key_source_kind.h"

#include <string>

#include "shared/base/ascii_text.h"

namespace Varnel::Shared::Keys {

std::string_view CertificateKeySourceToWord(CertificateKeySourceKind kind) noexcept {
  switch (kind) {
    case CertificateKeySourceKind::ServerGenerated:
      return "server_generated";
    case CertificateKeySourceKind::ClientSupplied:
      return "client_supplied";
    default:
      return "either";
  }
}

bool CertificatePrivateKeyRetention::DeniesPrivateKeyDownload(CertificateKeySourceKind key_source,
                                                              std::string_view download_type) noexcept {
  if (key_source != CertificateKeySourceKind::ClientSupplied) return false;
  const std::string_view type = Base::Trim(download_type);
  return Base::EqualsIgnoreCase(type, "privkey") || Base::EqualsIgnoreCase(type, "key") ||
         Base::EqualsIgnoreCase(type, "concat") || Base::EqualsIgnoreCase(type, "pem-bundle");
}

}  // namespace Varnel::Shared::Keys
