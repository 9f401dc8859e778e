/*
 * Builds the test server's in-memory PKI with OpenSSL. The constructor makes two self-signed P-256
 * CAs, a platform CA and an agent identity CA, and then a localhost server certificate signed by
 * the platform CA, keeping every certificate and key as a PEM string. IssueClientCertificatePem
 * reloads the identity CA and its key from those strings and signs a leaf over a verified CSR's
 * key, adding the client-ID extension. MakeRsaKeyAndCsr produces an RSA key and a CSR of the kind
 * that method accepts. Every OpenSSL failure goes through Fail and surfaces as std::runtime_error.
 */
#include "testing/server/test_server_pki.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "shared/crypto/openssl_ptr_impl.h"

namespace Varnel::Testing {
namespace {

// Object identifier of the client-ID extension that IssueClientCertificatePem adds; code that
// reads the agent id back from a certificate must look for this same OID.
constexpr char kClientIdOid[] = "1.3.6.1.4.1.32473.1.1";


// Every error path in this file ends here, so callers see a single exception type whose message
// starts with "test PKI: ".
[[noreturn]] void Fail(const char* what) { throw std::runtime_error(std::string("test PKI: ") + what); }

// Both CAs and the server certificate use P-256 keys; client keys are RSA instead
// (MakeRsaKeyAndCsr).
Shared::Crypto::EvpPkeyPtr NewEcKey() {
  Shared::Crypto::EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Fail("key generation failed");
  return key;
}

// No cipher and no passphrase are given, so the key is written unencrypted; the memory BIO owns
// the bytes, so they are copied into the string before the BIO is freed.
std::string KeyToPem(EVP_PKEY* key) {
  Shared::Crypto::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) Fail("key PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string CertToPem(X509* cert) {
  Shared::Crypto::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert)) Fail("certificate PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Reads only the first certificate in `pem`; anything unparsable throws.
Shared::Crypto::X509Ptr CertFromPem(const std::string& pem) {
  Shared::Crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Shared::Crypto::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) Fail("certificate parse");
  return cert;
}

// Reloads a key written by KeyToPem, which is why no passphrase callback is needed.
Shared::Crypto::EvpPkeyPtr KeyFromPem(const std::string& pem) {
  Shared::Crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Shared::Crypto::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) Fail("key parse");
  return key;
}

// The context carries issuer and subject so that "hash" and "keyid" values can be computed:
// authorityKeyIdentifier "keyid" copies the issuer's subjectKeyIdentifier, which MakeCa therefore
// adds. A self-signed CA passes itself as its own issuer.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Shared::Crypto::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) Fail("extension");
}

void SetSerialAndValidity(X509* cert, std::chrono::hours lifetime) {
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) Fail("serial");
  // Clearing the top bit keeps the 16 random bytes a positive integer with no extra leading zero
  // byte when DER-encoded.
  serial_bytes[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // notBefore is one hour back so a certificate is already valid at a slightly earlier clock;
  // notAfter for the default 720 hours is now plus 2,592,000 seconds.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(lifetime.count()) * 3600);
}

// Every name built here holds O "Varnel Test" followed by the given CN.
Shared::Crypto::X509NamePtr CommonName(const char* cn) {
  Shared::Crypto::X509NamePtr name(X509_NAME_new());
  X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Varnel Test"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return name;
}

// Self-signed: subject and issuer are the same name and the CA signs with its own new key; its
// one-year lifetime is independent of the server certificate's lifetime.
void MakeCa(const char* cn, std::string& cert_pem, std::string& key_pem) {
  Shared::Crypto::EvpPkeyPtr key = NewEcKey();
  Shared::Crypto::X509Ptr cert(X509_new());
  SetSerialAndValidity(cert.get(), std::chrono::hours(24 * 365));
  Shared::Crypto::X509NamePtr name = CommonName(cn);
  X509_set_subject_name(cert.get(), name.get());
  X509_set_issuer_name(cert.get(), name.get());
  X509_set_pubkey(cert.get(), key.get());
  AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) Fail("CA signature");
  cert_pem = CertToPem(cert.get());
  key_pem = KeyToPem(key.get());
}

}  // namespace

TestServerPki::TestServerPki(std::chrono::hours server_lifetime) {
  // The platform CA must exist before the server certificate below, which is signed by it after
  // being reloaded from PEM.
  MakeCa("Varnel Test Platform CA", platform_ca_pem_, platform_ca_key_pem_);
  MakeCa("Varnel Test Agent Identity CA", identity_ca_pem_, identity_ca_key_pem_);

  Shared::Crypto::X509Ptr ca = CertFromPem(platform_ca_pem_);
  Shared::Crypto::EvpPkeyPtr ca_key = KeyFromPem(platform_ca_key_pem_);
  Shared::Crypto::EvpPkeyPtr key = NewEcKey();
  Shared::Crypto::X509Ptr cert(X509_new());
  SetSerialAndValidity(cert.get(), server_lifetime);
  Shared::Crypto::X509NamePtr name = CommonName("localhost");
  X509_set_subject_name(cert.get(), name.get());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  X509_set_pubkey(cert.get(), key.get());
  AddExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyAgreement");
  AddExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  AddExtension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid");
  if (!X509_sign(cert.get(), ca_key.get(), EVP_sha256())) Fail("server signature");
  server_cert_pem_ = CertToPem(cert.get());
  server_key_pem_ = KeyToPem(key.get());
}

std::string TestServerPki::IssueClientCertificatePem(std::string_view csr_pem, std::string_view client_id,
                                                     std::chrono::hours lifetime) const {
  // Fails on anything but a single PEM CSR, and throws when the CSR's signature does not verify
  // with its own key, as proof that the caller holds the matching private key.
  Shared::Crypto::BioPtr bio(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
  Shared::Crypto::X509ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!req) Fail("CSR does not parse");
  Shared::Crypto::EvpPkeyPtr req_key(X509_REQ_get_pubkey(req.get()));
  if (!req_key || X509_REQ_verify(req.get(), req_key.get()) != 1) Fail("CSR signature does not verify");

  Shared::Crypto::X509Ptr ca = CertFromPem(identity_ca_pem_);
  Shared::Crypto::EvpPkeyPtr ca_key = KeyFromPem(identity_ca_key_pem_);
  Shared::Crypto::X509Ptr cert(X509_new());
  SetSerialAndValidity(cert.get(), lifetime);
  // The subject is copied from the CSR as it stands, and the leaf's public key is the CSR's, so
  // only the CSR's key holder can use the certificate.
  X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(req.get()));
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  X509_set_pubkey(cert.get(), req_key.get());
  AddExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExtension(cert.get(), ca.get(), NID_ext_key_usage, "clientAuth");
  AddExtension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid");

  // The client-ID extension: a DER UTF8String holding the agent id.
  Shared::Crypto::Asn1StringPtr text(ASN1_UTF8STRING_new());
  // The extension value is the DER encoding of this UTF8String, wrapped in an OCTET STRING; i2d
  // allocates `der`, which is freed once copied into `octets`.
  ASN1_STRING_set(text.get(), client_id.data(), static_cast<int>(client_id.size()));
  unsigned char* der = nullptr;
  int der_len = i2d_ASN1_UTF8STRING(text.get(), &der);
  if (der_len <= 0) Fail("client id encoding");
  Shared::Crypto::Asn1StringPtr octets(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(octets.get(), der, der_len);
  OPENSSL_free(der);
  Shared::Crypto::Asn1ObjectPtr oid(OBJ_txt2obj(kClientIdOid, 1));
  // The critical flag is 0, so verifiers that do not know this OID still accept the certificate.
  Shared::Crypto::X509ExtensionPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, octets.get()));
  if (!ext || !X509_add_ext(cert.get(), ext.get(), -1)) Fail("client id extension");

  // Signing comes after every extension; anything added later would not be covered by the
  // signature.
  if (!X509_sign(cert.get(), ca_key.get(), EVP_sha256())) Fail("client signature");
  return CertToPem(cert.get());
}

// Generates a 2048-bit RSA key and a CSR with subject O "Varnel Test", CN "agent", signed by that
// key so that IssueClientCertificatePem's verification passes.
void TestServerPki::MakeRsaKeyAndCsr(std::string& key_pem, std::string& csr_pem) {
  Shared::Crypto::EvpPkeyPtr key(EVP_RSA_gen(2048));
  if (!key) Fail("RSA key generation failed");
  Shared::Crypto::X509ReqPtr req(X509_REQ_new());
  Shared::Crypto::X509NamePtr name = CommonName("agent");
  X509_REQ_set_subject_name(req.get(), name.get());
  X509_REQ_set_pubkey(req.get(), key.get());
  if (!X509_REQ_sign(req.get(), key.get(), EVP_sha256())) Fail("CSR signature");
  Shared::Crypto::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(bio.get(), req.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  csr_pem.assign(data, static_cast<size_t>(len));
  key_pem = KeyToPem(key.get());
}

}  // namespace Varnel::Testing
