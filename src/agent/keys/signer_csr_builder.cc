#include "agent/keys/signer_csr_builder.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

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

}  // namespace

std::string SignerCsrBuilder::BuildPlainCsrPem(std::span<const std::uint8_t> subject_name_der,
                                               const IAgentRsaSigner& signer) {
  const std::vector<std::uint8_t> spki = signer.PublicKeySpkiDer();
  const unsigned char* cursor = spki.data();
  KeyPtr public_key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size())));
  if (!public_key) ThrowCryptographicError("The signer's public key could not be read.");
  NamePtr name = SubjectName(subject_name_der);

  RequestPtr request(X509_REQ_new());
  if (!request || X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_subject_name(request.get(), name.get()) != 1 ||
      X509_REQ_set_pubkey(request.get(), public_key.get()) != 1) {
    ThrowCryptographicError("The certificate request could not be built.");
  }
  AlgorithmPtr algorithm(X509_ALGOR_new());
  if (!algorithm ||
      X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_sha256WithRSAEncryption), V_ASN1_NULL, nullptr) != 1 ||
      X509_REQ_set1_signature_algo(request.get(), algorithm.get()) != 1) {
    ThrowCryptographicError("The request's signature algorithm could not be set.");
  }

  unsigned char* tbs = nullptr;
  const int tbs_length = i2d_re_X509_REQ_tbs(request.get(), &tbs);
  if (tbs_length <= 0) ThrowCryptographicError("The certificate request could not be encoded.");
  std::vector<std::uint8_t> signature;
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
  X509_REQ_set0_signature(request.get(), bits);

  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), request.get()) != 1) {
    ThrowCryptographicError("The certificate request could not be encoded.");
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace Varnel::Agent::Keys
