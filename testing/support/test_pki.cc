/*
 * Generates keys, certificate authorities, leaf certificates and certificate requests with OpenSSL
 * for tests, all in memory and returned as PEM or DER. Every certificate is made by
 * BuildCertificate, which sets a random serial, the names, a validity relative to now and
 * extensions chosen by CA or leaf role and by the options, then signs with SHA-256 and the
 * issuer's key. A TestCertificateAuthority keeps its certificate and key in a shared immutable
 * Impl, so Issue, SignCsr and CreateIntermediate all sign with the same key. OpenSSL failures
 * become std::runtime_error carrying the library's queued error text.
 */
#include "testing/support/test_pki.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "shared/crypto/openssl_ptr_impl.h"

namespace Varnel::Testing {
namespace {

// Drains the whole OpenSSL error queue into the message, one bracketed entry per error. This also
// leaves the queue empty for the next call.
[[noreturn]] void Fail(const std::string& what) {
  std::string message = "test PKI: " + what;
  unsigned long code = 0;
  while ((code = ERR_get_error()) != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    message += " [";
    message += buffer;
    message += "]";
  }
  throw std::runtime_error(message);
}

using Shared::Crypto::BioPtr;
using Shared::Crypto::X509Ptr;
using KeyPtr = Shared::Crypto::EvpPkeyPtr;
using NamePtr = Shared::Crypto::X509NamePtr;
using ReqPtr = Shared::Crypto::X509ReqPtr;
using ExtPtr = Shared::Crypto::X509ExtensionPtr;

// Each call makes a fresh key, so no two certificates share one. A key_type outside the two cases
// leaves key null and fails.
KeyPtr MakeKey(TestKeyType type) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case TestKeyType::kRsa2048:
      key = EVP_RSA_gen(2048);
      break;
    case TestKeyType::kEcP256:
      key = EVP_EC_gen("P-256");
      break;
  }
  if (key == nullptr) Fail("key generation failed");
  return KeyPtr(key);
}

// Copies the memory BIO's contents; an empty BIO gives an empty string.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string CertificateToPem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) Fail("certificate PEM encoding failed");
  return BioText(bio.get());
}

std::string KeyToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Fail("key PEM encoding failed");
  }
  return BioText(bio.get());
}

// Organization comes first and defaults to "Varnel Test" when empty. The common name is added only
// when non-empty, so an empty one yields a subject with just O.
NamePtr MakeName(const std::string& common_name, const std::string& organization) {
  NamePtr name(X509_NAME_new());
  const std::string org = organization.empty() ? "Varnel Test" : organization;
  if (!name ||
      X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0) != 1) {
    Fail("subject name could not be built");
  }
  if (!common_name.empty() &&
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) != 1) {
    Fail("subject common name could not be set");
  }
  return name;
}

void SetRandomSerial(X509* certificate) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) Fail("random serial failed");
  // Clearing the top bit keeps the DER integer positive. Setting the low bit makes the first byte
  // nonzero, so the serial is always a full 16 bytes and never zero: 0xF0 becomes 0x70, then 0x71.
  bytes[0] &= 0x7f;
  bytes[0] |= 0x01;
  BIGNUM* number = BN_bin2bn(bytes, sizeof(bytes), nullptr);
  if (number == nullptr || BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) == nullptr) {
    BN_free(number);
    Fail("serial could not be set");
  }
  BN_free(number);
}

void AddConfExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The issuer and subject in the context let "hash" compute the subject key identifier and
  // "keyid:always" copy the issuer's identifier. The nodb form means values cannot refer to
  // configuration sections.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  ExtPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
    Fail(std::string("extension could not be added: ") + OBJ_nid2sn(nid) + "=" + value);
  }
}

void AddRawExtension(X509* certificate, const TestExtension& raw) {
  // The final argument 1 accepts only a dotted numeric OID, not a short or long name.
  ASN1_OBJECT* object = OBJ_txt2obj(raw.oid.c_str(), 1);
  if (object == nullptr) Fail("bad extension OID " + raw.oid);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  if (value == nullptr ||
      ASN1_OCTET_STRING_set(value, raw.value_der.data(), static_cast<int>(raw.value_der.size())) != 1) {
    ASN1_OBJECT_free(object);
    ASN1_OCTET_STRING_free(value);
    Fail("extension value could not be set");
  }
  // The object and the value are freed right after creation, whether or not the extension was
  // made.
  ExtPtr extension(X509_EXTENSION_create_by_OBJ(nullptr, object, raw.critical ? 1 : 0, value));
  ASN1_OBJECT_free(object);
  ASN1_OCTET_STRING_free(value);
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) Fail("raw extension could not be added");
}

void AddSubjectAltNames(X509* certificate, const TestCertificateOptions& options) {
  // With no DNS names and no IP addresses, the certificate gets no subject alternative name
  // extension at all.
  if (options.dns_names.empty() && options.ip_addresses.empty()) return;
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (names == nullptr) Fail("SAN list allocation failed");
  // On failure, frees the one name and the whole list before throwing. On success the list holds
  // the name and frees it with itself.
  auto push = [&](GENERAL_NAME* name) {
    if (name == nullptr || sk_GENERAL_NAME_push(names, name) == 0) {
      GENERAL_NAME_free(name);
      GENERAL_NAMES_free(names);
      Fail("SAN entry could not be added");
    }
  };
  for (const std::string& dns : options.dns_names) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (name == nullptr || text == nullptr || ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) != 1) {
      GENERAL_NAME_free(name);
      ASN1_IA5STRING_free(text);
      GENERAL_NAMES_free(names);
      Fail("SAN DNS entry could not be built");
    }
    // set0 hands the string to the name, so only the name is freed later.
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    push(name);
  }
  for (const std::string& ip : options.ip_addresses) {
    // Takes IPv4 or IPv6 text; text that does not parse fails the whole build.
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(ip.c_str());
    if (address == nullptr) {
      GENERAL_NAMES_free(names);
      Fail("bad SAN IP address " + ip);
    }
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (name == nullptr) {
      ASN1_OCTET_STRING_free(address);
      GENERAL_NAMES_free(names);
      Fail("SAN IP entry could not be built");
    }
    GENERAL_NAME_set0_value(name, GEN_IPADD, address);
    push(name);
  }
  // The list is encoded into the extension and then freed here, whether or not the add succeeded.
  const int added = X509_add1_ext_i2d(certificate, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  if (added != 1) Fail("SAN extension could not be added");
}

// Returns null for kNone, so the caller adds no extended key usage extension.
const char* ExtendedKeyUsageText(TestKeyUsage usage) {
  switch (usage) {
    case TestKeyUsage::kServerAuth:
      return "serverAuth";
    case TestKeyUsage::kClientAuth:
      return "clientAuth";
    case TestKeyUsage::kServerAndClientAuth:
      return "serverAuth,clientAuth";
    case TestKeyUsage::kNone:
      break;
  }
  return nullptr;
}

// Builds and signs a certificate. `issuer` null means self-signed (issuer
// name and signing key are the subject's own).
X509Ptr BuildCertificate(const X509_NAME* subject, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key,
                         bool is_ca, const TestCertificateOptions& options) {
  X509Ptr certificate(X509_new());
  // Version value 2 is X.509 version 3, which extensions require.
  if (!certificate || X509_set_version(certificate.get(), 2) != 1) Fail("certificate allocation failed");
  SetRandomSerial(certificate.get());
  if (X509_set_subject_name(certificate.get(), subject) != 1 ||
      X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : subject) != 1 ||
      X509_set_pubkey(certificate.get(), subject_key) != 1) {
    Fail("certificate names or key could not be set");
  }
  // Offsets are seconds from the current time: CreateRoot's -24 hours puts notBefore one day back,
  // and its 3650 days put notAfter about ten years ahead.
  if (X509_gmtime_adj(X509_getm_notBefore(certificate.get()), static_cast<long>(options.not_before_offset.count())) ==
          nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(options.not_after_offset.count())) ==
          nullptr) {
    Fail("validity could not be set");
  }
  // A self-signed certificate is its own issuer for extension computation.
  X509* context_issuer = issuer ? issuer : certificate.get();
  if (is_ca) {
    AddConfExtension(certificate.get(), context_issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddConfExtension(certificate.get(), context_issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddConfExtension(certificate.get(), context_issuer, NID_basic_constraints, "critical,CA:FALSE");
    // RSA leaves also get keyEncipherment for RSA key exchange; other keys get digitalSignature
    // only.
    AddConfExtension(certificate.get(), context_issuer, NID_key_usage,
                     EVP_PKEY_is_a(subject_key, "RSA") ? "critical,digitalSignature,keyEncipherment"
                                                       : "critical,digitalSignature");
    if (const char* eku = ExtendedKeyUsageText(options.key_usage)) {
      AddConfExtension(certificate.get(), context_issuer, NID_ext_key_usage, eku);
    }
  }
  AddConfExtension(certificate.get(), context_issuer, NID_subject_key_identifier, "hash");
  // Only an issued certificate gets an authority key identifier; self-signed ones carry just the
  // subject key identifier.
  if (issuer != nullptr) {
    AddConfExtension(certificate.get(), context_issuer, NID_authority_key_identifier, "keyid:always");
  }
  AddSubjectAltNames(certificate.get(), options);
  // Each client id becomes its own extension under kClientIdExtensionOid, holding the id
  // DER-encoded as a UTF8String. Several ids give several extensions with the same OID.
  for (const std::string& client_id : options.client_ids) {
    AddRawExtension(certificate.get(), TestExtension{std::string(kClientIdExtensionOid), Utf8StringDer(client_id)});
  }
  for (const TestExtension& extension : options.extra_extensions) AddRawExtension(certificate.get(), extension);
  // Extensions are all added before signing, because the signature covers them.
  if (X509_sign(certificate.get(), issuer_key, EVP_sha256()) <= 0) Fail("certificate signing failed");
  return certificate;
}

// DER length: below 128 bytes it is one byte, so "ab" with tag 0x0c gives 0C 02 61 62. Otherwise
// 0x80 plus the byte count comes first: 300 bytes gives 82 01 2C.
std::vector<std::uint8_t> TaggedStringDer(std::uint8_t tag, std::string_view text) {
  std::vector<std::uint8_t> der{tag};
  const size_t length = text.size();
  if (length < 0x80) {
    der.push_back(static_cast<std::uint8_t>(length));
  } else {
    std::vector<std::uint8_t> length_bytes;
    // Each step puts the lowest remaining byte at the front, which gives big-endian order.
    for (size_t rest = length; rest > 0; rest >>= 8) length_bytes.insert(length_bytes.begin(), rest & 0xff);
    der.push_back(static_cast<std::uint8_t>(0x80 | length_bytes.size()));
    der.insert(der.end(), length_bytes.begin(), length_bytes.end());
  }
  der.insert(der.end(), text.begin(), text.end());
  return der;
}

void WriteWithMode(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // open applies the mode only when it creates the file, and only after the umask. The fchmod
  // after writing sets the exact mode, even for a file that already existed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("test PKI: cannot write " + path.string() + ": " + std::strerror(errno));
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    // A write interrupted by a signal is retried; zero or an error closes the file and throws.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("test PKI: write failed for " + path.string());
    }
    written += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

}  // namespace

// 0x0c and 0x16 are the DER tags for UTF8String and IA5String.
std::vector<std::uint8_t> Utf8StringDer(std::string_view text) { return TaggedStringDer(0x0c, text); }
std::vector<std::uint8_t> Ia5StringDer(std::string_view text) { return TaggedStringDer(0x16, text); }

// A leaf for TLS servers with serverAuth only. The key type is left at the options' default.
TestCertificateOptions TestCertificateOptions::Server(std::string common_name, std::vector<std::string> dns_names,
                                                      std::vector<std::string> ip_addresses) {
  TestCertificateOptions options;
  options.common_name = std::move(common_name);
  options.dns_names = std::move(dns_names);
  options.ip_addresses = std::move(ip_addresses);
  options.key_usage = TestKeyUsage::kServerAuth;
  return options;
}

// A client leaf with clientAuth, exactly one client id extension and an RSA 2048 key.
TestCertificateOptions TestCertificateOptions::Client(std::string client_id, std::string common_name) {
  TestCertificateOptions options;
  options.common_name = std::move(common_name);
  options.key_usage = TestKeyUsage::kClientAuth;
  options.client_ids = {std::move(client_id)};
  options.key_type = TestKeyType::kRsa2048;
  return options;
}

// Both times lie in the past, from 48 down to 24 hours ago. The method returns this object so
// calls can be chained after Server or Client.
TestCertificateOptions& TestCertificateOptions::Expired() {
  not_before_offset = std::chrono::hours(-48);
  not_after_offset = std::chrono::hours(-24);
  return *this;
}

// A certificate is written world-readable (0644); the private key below is written owner-only
// (0600).
void TestCredential::WriteCertificate(const std::filesystem::path& path) const {
  WriteWithMode(path, certificate_pem, 0644);
}

void TestCredential::WritePrivateKey(const std::filesystem::path& path) const {
  WriteWithMode(path, private_key_pem, 0600);
}

// Builds a self-signed version 1 request for a fresh key and returns it as PEM and DER, with the
// public key as SubjectPublicKeyInfo DER and the private key as PEM.
TestCsr MakeTestCsr(std::string_view common_name, TestKeyType key_type) {
  KeyPtr key = MakeKey(key_type);
  ReqPtr request(X509_REQ_new());
  NamePtr name = MakeName(std::string(common_name), "");
  if (!request || X509_REQ_set_version(request.get(), 0) != 1 ||
      X509_REQ_set_subject_name(request.get(), name.get()) != 1 || X509_REQ_set_pubkey(request.get(), key.get()) != 1 ||
      X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0) {
    Fail("request could not be built");
  }
  TestCsr csr;
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), request.get()) != 1) Fail("request PEM encoding failed");
  csr.csr_pem = BioText(bio.get());
  unsigned char* der = nullptr;
  // With a null output pointer, i2d allocates the buffer, which OPENSSL_free releases after
  // copying.
  int length = i2d_X509_REQ(request.get(), &der);
  if (length < 0) Fail("request DER encoding failed");
  csr.csr_der.assign(der, der + length);
  OPENSSL_free(der);
  der = nullptr;
  length = i2d_PUBKEY(key.get(), &der);
  if (length < 0) Fail("public key encoding failed");
  csr.public_key_spki_der.assign(der, der + length);
  OPENSSL_free(der);
  csr.private_key_pem = KeyToPem(key.get());
  return csr;
}

// Keeps the parsed certificate and key for signing, and their PEM text for the accessors to
// return.
struct TestCertificateAuthority::Impl {
  X509Ptr certificate;
  KeyPtr key;
  std::string certificate_pem;
  std::string key_pem;
};

// The copy and move members only share or move the pointer, so every copy signs with the same key.
TestCertificateAuthority::TestCertificateAuthority(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
TestCertificateAuthority::TestCertificateAuthority(const TestCertificateAuthority&) = default;
TestCertificateAuthority& TestCertificateAuthority::operator=(const TestCertificateAuthority&) = default;
TestCertificateAuthority::TestCertificateAuthority(TestCertificateAuthority&&) noexcept = default;
TestCertificateAuthority& TestCertificateAuthority::operator=(TestCertificateAuthority&&) noexcept = default;
TestCertificateAuthority::~TestCertificateAuthority() = default;

// A self-signed CA valid from one day ago for ten years, with the O "Varnel Test" and the given
// CN.
TestCertificateAuthority TestCertificateAuthority::CreateRoot(std::string_view common_name, TestKeyType key_type) {
  auto impl = std::make_shared<Impl>();
  impl->key = MakeKey(key_type);
  NamePtr name = MakeName(std::string(common_name), "");
  TestCertificateOptions options;
  options.not_before_offset = std::chrono::hours(-24);
  options.not_after_offset = std::chrono::hours(24 * 3650);
  impl->certificate = BuildCertificate(name.get(), impl->key.get(), nullptr, impl->key.get(), true, options);
  impl->certificate_pem = CertificateToPem(impl->certificate.get());
  impl->key_pem = KeyToPem(impl->key.get());
  return TestCertificateAuthority(std::move(impl));
}

// A CA certificate that carries the victim's exact subject name under a new P-256 key. Any check
// against the victim's key fails, even though the names match. It is signed by signer when one is
// given, otherwise self-signed, and is valid for one year.
TestCertificateAuthority TestCertificateAuthority::CreateImpostorOf(const TestCertificateAuthority& victim,
                                                                    const TestCertificateAuthority* signer) {
  auto impl = std::make_shared<Impl>();
  impl->key = MakeKey(TestKeyType::kEcP256);
  const X509_NAME* name = X509_get_subject_name(victim.impl_->certificate.get());
  TestCertificateOptions options;
  options.not_before_offset = std::chrono::hours(-24);
  options.not_after_offset = std::chrono::hours(24 * 365);
  if (signer != nullptr) {
    impl->certificate = BuildCertificate(name, impl->key.get(), signer->impl_->certificate.get(),
                                         signer->impl_->key.get(), true, options);
  } else {
    impl->certificate = BuildCertificate(name, impl->key.get(), nullptr, impl->key.get(), true, options);
  }
  impl->certificate_pem = CertificateToPem(impl->certificate.get());
  impl->key_pem = KeyToPem(impl->key.get());
  return TestCertificateAuthority(std::move(impl));
}

// A new P-256 CA signed by this one, valid from one day ago until not_after_offset from now.
TestCertificateAuthority TestCertificateAuthority::CreateIntermediate(std::string_view common_name,
                                                                      std::chrono::seconds not_after_offset) const {
  auto impl = std::make_shared<Impl>();
  impl->key = MakeKey(TestKeyType::kEcP256);
  NamePtr name = MakeName(std::string(common_name), "");
  TestCertificateOptions options;
  options.not_before_offset = std::chrono::hours(-24);
  options.not_after_offset = not_after_offset;
  impl->certificate =
      BuildCertificate(name.get(), impl->key.get(), impl_->certificate.get(), impl_->key.get(), true, options);
  impl->certificate_pem = CertificateToPem(impl->certificate.get());
  impl->key_pem = KeyToPem(impl->key.get());
  return TestCertificateAuthority(std::move(impl));
}

// Each call makes a new key of options.key_type and a leaf signed by this CA.
TestCredential TestCertificateAuthority::Issue(const TestCertificateOptions& options) const {
  KeyPtr key = MakeKey(options.key_type);
  NamePtr name = MakeName(options.common_name, options.organization);
  X509Ptr certificate =
      BuildCertificate(name.get(), key.get(), impl_->certificate.get(), impl_->key.get(), false, options);
  return TestCredential{CertificateToPem(certificate.get()), KeyToPem(key.get())};
}

std::string TestCertificateAuthority::SignCsr(std::string_view csr_pem_or_der,
                                              const TestCertificateOptions& options) const {
  ReqPtr request;
  // Input holding a PEM header is read as PEM; any other input is read as DER.
  if (csr_pem_or_der.find("-----BEGIN") != std::string_view::npos) {
    BioPtr bio(BIO_new_mem_buf(csr_pem_or_der.data(), static_cast<int>(csr_pem_or_der.size())));
    if (bio) request.reset(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  } else {
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(csr_pem_or_der.data());
    request.reset(d2i_X509_REQ(nullptr, &cursor, static_cast<long>(csr_pem_or_der.size())));
  }
  if (!request) Fail("request could not be parsed");
  EVP_PKEY* public_key = X509_REQ_get0_pubkey(request.get());
  // The request must verify under its own public key before anything is signed.
  if (public_key == nullptr || X509_REQ_verify(request.get(), public_key) != 1) Fail("request signature is invalid");
  // The subject and key come from the request; validity and extensions come from options, so
  // options.common_name is not used here.
  X509Ptr certificate = BuildCertificate(X509_REQ_get_subject_name(request.get()), public_key,
                                         impl_->certificate.get(), impl_->key.get(), false, options);
  return CertificateToPem(certificate.get());
}

const std::string& TestCertificateAuthority::CertificatePem() const { return impl_->certificate_pem; }

const std::string& TestCertificateAuthority::PrivateKeyPem() const { return impl_->key_pem; }

// RFC 2253 lists the name's parts in reverse order, so a root made by CreateRoot("Root", ...)
// prints as "CN=Root,O=Varnel Test".
std::string TestCertificateAuthority::SubjectName() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(impl_->certificate.get()), 0, XN_FLAG_RFC2253) < 0) {
    Fail("subject could not be printed");
  }
  return BioText(bio.get());
}

// Written with mode 0644, like an issued credential's certificate.
void TestCertificateAuthority::WriteCertificate(const std::filesystem::path& path) const {
  WriteWithMode(path, impl_->certificate_pem, 0644);
}

}  // namespace Varnel::Testing
