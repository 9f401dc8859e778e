/*
 * Builds PKCS#10 certificate requests whose key and signature come from an IAgentRsaSigner instead
 * of a local OpenSSL private key. Both public entry points first make an X509_NAME, from DER or
 * from distinguished-name text, and pass it to SignRequest. SignRequest takes the public key from
 * the signer's SPKI, optionally adds a subjectAltName extension, encodes the to-be-signed part,
 * and has the signer sign it with SHA-256 and PKCS#1 v1.5. It then attaches the signature and
 * returns the request as PEM. OpenSSL failures throw CryptographicError, while errors from the
 * signer pass through unchanged.
 */
#include "agent/keys/signer_csr_builder.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <vector>

#include "shared/certificate/distinguished_name_text.h"
#include "shared/crypto/crypto_error.h"
#include "shared/crypto/openssl_ptr_impl.h"

namespace Varnel::Agent::Keys {
namespace {

using Shared::Crypto::ThrowCryptographicError;

using RequestPtr = Shared::Crypto::X509ReqPtr;
using NamePtr = Shared::Crypto::X509NamePtr;
using KeyPtr = Shared::Crypto::EvpPkeyPtr;
using AlgorithmPtr = Shared::Crypto::X509AlgorithmPtr;
using Shared::Crypto::BioPtr;

// A non-empty `der` that does not parse throws. An empty one, or a parsed name with no entries, is
// replaced by a single UTF8String commonName, and sizeof kDefault - 1 leaves out the array's
// terminating NUL.
NamePtr SubjectName(std::span<const std::uint8_t> der) {
  NamePtr name;
  if (!der.empty()) {
    const unsigned char* cursor = der.data();
    name.reset(d2i_X509_NAME(nullptr, &cursor, static_cast<long>(der.size())));
    if (!name) ThrowCryptographicError("The certificate subject could not be read.");
  }
  if (!name || X509_NAME_entry_count(name.get()) == 0) {
    name.reset(X509_NAME_new());
    static constexpr unsigned char kDefault[] = "varnel-agent";
    if (!name || X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING, kDefault,
                                            static_cast<int>(sizeof kDefault - 1), -1, 0) != 1) {
      ThrowCryptographicError("The request subject could not be built.");
    }
  }
  return name;
}

NamePtr SubjectNameFromText(std::string_view subject_dn) {
  NamePtr name(X509_NAME_new());
  if (!name) ThrowCryptographicError("The request subject could not be built.");
  // The text lists the most specific component first; the encoded name the
  // least specific first.
  const auto components = Shared::Certificate::DistinguishedNameText::Parse(subject_dn);
  // Walking the components in reverse adds the last component of the text first, turning text
  // order into encoded order. The -1 appends each entry after the ones already added.
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    if (X509_NAME_add_entry_by_txt(name.get(), it->first.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(it->second.data()),
                                   static_cast<int>(it->second.size()), -1, 0) != 1) {
      ThrowCryptographicError("The request subject could not be built.");
    }
  }
  return name;
}

// Declared here so the two public builders can call it; its definition follows them in the same
// anonymous namespace.
std::string SignRequest(const IAgentRsaSigner& signer, X509_NAME* name, const std::vector<std::string>& dns_names);

}  // namespace

std::string SignerCsrBuilder::BuildPlainCsrPem(std::span<const std::uint8_t> subject_name_der,
                                               const IAgentRsaSigner& signer) {
  NamePtr name = SubjectName(subject_name_der);
  return SignRequest(signer, name.get(), {});
}

std::string SignerCsrBuilder::BuildCsrPem(std::string_view subject_dn, const std::vector<std::string>& dns_names,
                                          const IAgentRsaSigner& signer) {
  NamePtr name = SubjectNameFromText(subject_dn);
  return SignRequest(signer, name.get(), dns_names);
}

namespace {

std::string SignRequest(const IAgentRsaSigner& signer, X509_NAME* name, const std::vector<std::string>& dns_names) {
  // The request carries the public key decoded from the signer's own SPKI, so the signature made
  // below verifies against the key in the request.
  const std::vector<std::uint8_t> spki = signer.PublicKeySpkiDer();
  const unsigned char* cursor = spki.data();
  KeyPtr public_key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size())));
  if (!public_key) ThrowCryptographicError("The signer's public key could not be read.");

  RequestPtr request(X509_REQ_new());
  // Neither the subject nor the public key is taken over by the request, so `name` stays owned by
  // the caller's NamePtr and public_key by its KeyPtr.
  if (!request || X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_subject_name(request.get(), name) != 1 ||
      X509_REQ_set_pubkey(request.get(), public_key.get()) != 1) {
    ThrowCryptographicError("The certificate request could not be built.");
  }
  if (!dns_names.empty()) {
    Shared::Crypto::GeneralNamesPtr names(GENERAL_NAMES_new());
    for (const std::string& dns : dns_names) {
      GENERAL_NAME* entry = GENERAL_NAME_new();
      ASN1_IA5STRING* text = ASN1_IA5STRING_new();
      if (entry == nullptr || text == nullptr ||
          ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) != 1) {
        // Both free functions accept null, so this releases whichever of the two allocations
        // succeeded before throwing.
        GENERAL_NAME_free(entry);
        ASN1_IA5STRING_free(text);
        ThrowCryptographicError("The subject alternative names could not be built.");
      }
      // From here `text` belongs to `entry`, and after the push `entry` belongs to `names`, whose
      // smart pointer frees the whole list.
      GENERAL_NAME_set0_value(entry, GEN_DNS, text);
      sk_GENERAL_NAME_push(names.get(), entry);
    }
    Shared::Crypto::X509ExtensionStackPtr extensions(sk_X509_EXTENSION_new_null());
    // Encodes all the names as one subjectAltName extension; the 0 marks it non-critical.
    X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
    if (san == nullptr || !extensions || sk_X509_EXTENSION_push(extensions.get(), san) <= 0 ||
        X509_REQ_add_extensions(request.get(), extensions.get()) != 1) {
      ThrowCryptographicError("The subject alternative names could not be added.");
    }
  }
  // The signature algorithm is set on the request by hand because no OpenSSL key signs it. It
  // names sha256WithRSAEncryption with NULL parameters, which matches what SignSha256 produces.
  AlgorithmPtr algorithm(X509_ALGOR_new());
  if (!algorithm ||
      X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_sha256WithRSAEncryption), V_ASN1_NULL, nullptr) != 1 ||
      X509_REQ_set1_signature_algo(request.get(), algorithm.get()) != 1) {
    ThrowCryptographicError("The request's signature algorithm could not be set.");
  }

  unsigned char* tbs = nullptr;
  // i2d_re_X509_REQ_tbs re-encodes the request info after the changes above instead of reusing a
  // cached encoding. These bytes are what the signer hashes and signs.
  const int tbs_length = i2d_re_X509_REQ_tbs(request.get(), &tbs);
  if (tbs_length <= 0) ThrowCryptographicError("The certificate request could not be encoded.");
  std::vector<std::uint8_t> signature;
  // tbs is freed on both the throwing and the normal path, and the signer's exception is rethrown
  // unchanged.
  try {
    signature = signer.SignSha256(std::span<const std::uint8_t>(tbs, static_cast<std::size_t>(tbs_length)));
  } catch (...) {
    OPENSSL_free(tbs);
    throw;
  }
  OPENSSL_free(tbs);

  ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
  if (bits == nullptr || ASN1_BIT_STRING_set(bits, signature.data(), static_cast<int>(signature.size())) != 1) {
    ASN1_BIT_STRING_free(bits);
    ThrowCryptographicError("The request signature could not be stored.");
  }
  // Whole bytes: no unused bits, and trailing zero bytes must be kept.
  bits->flags &= ~0x07L;
  bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
  // The request takes ownership of bits.
  X509_REQ_set0_signature(request.get(), bits);

  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), request.get()) != 1) {
    ThrowCryptographicError("The certificate request could not be encoded.");
  }
  char* data = nullptr;
  // data points into the memory BIO, so it is copied into the string before bio is freed.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace
}  // namespace Varnel::Agent::Keys
