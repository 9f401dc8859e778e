#include "shared/certificate/tls_csr_generator.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "shared/certificate/client_csr_subject_dn_builder.h"
#include "shared/certificate/distinguished_name_text.h"
#include "shared/crypto/crypto_error.h"
#include "shared/crypto/openssl_ptr_impl.h"
#include "shared/diagnostics/errors.h"
#include "shared/base/ascii_text.h"

namespace Varnel::Shared::Certificate {
namespace {

using Crypto::ThrowCryptographicError;
using Keys::CertificateKeyAlgorithmKind;

using KeyPtr = Crypto::EvpPkeyPtr;
using RequestPtr = Crypto::X509ReqPtr;
using NamePtr = Crypto::X509NamePtr;
using Crypto::BioPtr;
using Crypto::GeneralNamesPtr;
using ExtensionsPtr = Crypto::X509ExtensionStackPtr;

KeyPtr GenerateKey(CertificateKeyAlgorithmKind algorithm) {
  EVP_PKEY* key = nullptr;
  switch (algorithm) {
    case CertificateKeyAlgorithmKind::RSA4096:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(4096));
      break;
    case CertificateKeyAlgorithmKind::ECDSAP256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case CertificateKeyAlgorithmKind::ECDSAP384:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
      break;
    case CertificateKeyAlgorithmKind::ECDSAP521:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
      break;
    default:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
      break;
  }
  if (key == nullptr) ThrowCryptographicError("The key pair could not be generated.");
  return KeyPtr(key);
}

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Builds the subject from components in text order (most specific first):
// the encoded sequence runs the other way, most significant first.
NamePtr BuildName(const std::vector<std::pair<std::string, std::string>>& components) {
  NamePtr name(X509_NAME_new());
  if (!name) ThrowCryptographicError("The subject name could not be created.");
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    const int nid = OBJ_txt2nid(it->first.c_str());
    if (nid == NID_undef) {
      throw Diagnostics::ArgumentError("The subject attribute '" + it->first + "' is not known.");
    }
    int type = V_ASN1_UTF8STRING;
    if (nid == NID_countryName && IsAscii(it->second)) type = V_ASN1_PRINTABLESTRING;
    if ((nid == NID_pkcs9_emailAddress || nid == NID_domainComponent) && IsAscii(it->second)) type = V_ASN1_IA5STRING;
    // A plain string type (not an MBSTRING_ flag) stores the bytes as given,
    // so an empty value is kept as an empty attribute.
    if (X509_NAME_add_entry_by_NID(name.get(), nid, type,
                                   reinterpret_cast<const unsigned char*>(it->second.data()),
                                   static_cast<int>(it->second.size()), -1, 0) != 1) {
      ThrowCryptographicError("The subject name could not be built.");
    }
  }
  return name;
}

void AddSubjectAlternativeNames(X509_REQ* request, const std::vector<std::string>& dns_names) {
  GeneralNamesPtr names(GENERAL_NAMES_new());
  if (!names) ThrowCryptographicError("The subject alternative name could not be created.");
  for (const std::string& dns_name : dns_names) {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (text == nullptr ||
        ASN1_STRING_set(text, dns_name.data(), static_cast<int>(dns_name.size())) != 1) {
      ASN1_IA5STRING_free(text);
      ThrowCryptographicError("The subject alternative name could not be built.");
    }
    GENERAL_NAME* general = GENERAL_NAME_new();
    if (general == nullptr) {
      ASN1_IA5STRING_free(text);
      ThrowCryptographicError("The subject alternative name could not be built.");
    }
    GENERAL_NAME_set0_value(general, GEN_DNS, text);
    if (sk_GENERAL_NAME_push(names.get(), general) == 0) {
      GENERAL_NAME_free(general);
      ThrowCryptographicError("The subject alternative name could not be built.");
    }
  }
  ExtensionsPtr extensions(sk_X509_EXTENSION_new_null());
  X509_EXTENSION* extension = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
  if (!extensions || extension == nullptr || sk_X509_EXTENSION_push(extensions.get(), extension) == 0) {
    X509_EXTENSION_free(extension);
    ThrowCryptographicError("The subject alternative name could not be encoded.");
  }
  if (X509_REQ_add_extensions(request, extensions.get()) != 1) {
    ThrowCryptographicError("The subject alternative name could not be added to the request.");
  }
}

TlsCsrGenerationResult SignAndEncode(EVP_PKEY* key, X509_NAME* name, const std::vector<std::string>* dns_names) {
  RequestPtr request(X509_REQ_new());
  if (!request || X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_subject_name(request.get(), name) != 1 || X509_REQ_set_pubkey(request.get(), key) != 1) {
    ThrowCryptographicError("The certificate request could not be built.");
  }
  if (dns_names != nullptr) AddSubjectAlternativeNames(request.get(), *dns_names);
  if (X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0) {
    ThrowCryptographicError("The certificate request could not be signed.");
  }

  TlsCsrGenerationResult result;
  {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509_REQ(bio.get(), request.get()) != 1) {
      ThrowCryptographicError("The certificate request could not be encoded.");
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    result.CsrPem.assign(data, static_cast<std::size_t>(length));
  }
  {
    // Secure memory: the buffer is wiped when the BIO is freed.
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      ThrowCryptographicError("The private key could not be encoded.");
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    result.PrivateKeyPem = Keys::SecretString(std::string_view(data, static_cast<std::size_t>(length)));
  }
  return result;
}

}  // namespace

std::vector<std::string> TlsCsrGenerator::NormalizeDnsNames(std::string_view primary_dns_name,
                                                            const std::vector<std::string>& dns_names) {
  std::vector<std::string> names;
  for (const std::string& name : dns_names) {
    const std::string_view trimmed = Base::Trim(name);
    if (trimmed.empty()) continue;
    bool duplicate = false;
    for (const std::string& kept : names) {
      if (Base::EqualsIgnoreCase(kept, trimmed)) {
        duplicate = true;
        break;
      }
    }
    if (!duplicate) names.emplace_back(trimmed);
  }
  if (names.empty()) names.emplace_back(Base::Trim(primary_dns_name));
  return names;
}

TlsCsrGenerationResult TlsCsrGenerator::Generate(std::string_view primary_dns_name,
                                                 const std::vector<std::string>& dns_names,
                                                 CertificateKeyAlgorithmKind key_algorithm,
                                                 const ClientCsrSubjectOptions& subject) {
  if (Base::IsBlank(primary_dns_name)) throw Diagnostics::ArgumentError("Primary DNS name is required.");
  const std::vector<std::string> names = NormalizeDnsNames(primary_dns_name, dns_names);
  NamePtr name = BuildName(ClientCsrSubjectDnBuilder::BuildComponents(subject));
  KeyPtr key = GenerateKey(key_algorithm);
  return SignAndEncode(key.get(), name.get(), &names);
}

TlsCsrGenerationResult TlsCsrGenerator::GenerateWithSubjectText(std::string_view subject_dn, int rsa_bits) {
  NamePtr name = BuildName(DistinguishedNameText::Parse(subject_dn));
  KeyPtr key = GenerateKey(rsa_bits == 4096 ? CertificateKeyAlgorithmKind::RSA4096 : CertificateKeyAlgorithmKind::RSA2048);
  return SignAndEncode(key.get(), name.get(), nullptr);
}

}  // namespace Varnel::Shared::Certificate
