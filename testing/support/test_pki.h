// A small certificate authority for tests, made with OpenSSL at test time.
//
// Tests build root and intermediate CAs, server certificates with chosen
// subject-alternative names, common name, extended key usage and validity
// (expired ones included), client certificates that carry the agent's
// client-ID extension, impostor CAs that copy another CA's subject, and
// certificates for a certificate signing request. Everything comes out as
// PEM text; Write* helpers put it into files (keys 0600).
//
// Objects are immutable values once built; a TestCertificateAuthority may
// issue from several threads at once. Nothing here is for production use.
#ifndef VARNEL_TESTING_SUPPORT_TEST_PKI_H_
#define VARNEL_TESTING_SUPPORT_TEST_PKI_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Testing {

// OID of the agent's client-ID extension (value: DER UTF8String with a GUID).
inline constexpr std::string_view kClientIdExtensionOid = "1.3.6.1.4.1.32473.1.1";

enum class TestKeyType {
  kRsa2048,   // the agent's identity and signing keys are RSA
  kEcP256,    // quick to make; the default for CAs and servers
};

enum class TestKeyUsage {
  kNone,                 // no extended-key-usage extension at all
  kServerAuth,           // EKU serverAuth
  kClientAuth,           // EKU clientAuth
  kServerAndClientAuth,  // EKU serverAuth, clientAuth
};

// An extra X.509 extension: its OID text and its value as DER.
struct TestExtension {
  std::string oid;
  std::vector<std::uint8_t> value_der;
  bool critical = false;
};

// DER of a UTF8String (tag 12) / IA5String (tag 22) holding `text`.
std::vector<std::uint8_t> Utf8StringDer(std::string_view text);
std::vector<std::uint8_t> Ia5StringDer(std::string_view text);

struct TestCertificateOptions {
  // Subject common name; empty: a subject with only O=Varnel Test.
  std::string common_name;
  // Extra subject organization (O); empty: "Varnel Test".
  std::string organization;
  // Subject-alternative names; with both empty the certificate has no SAN.
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;  // IPv4 or IPv6 literals, no brackets
  TestKeyUsage key_usage = TestKeyUsage::kServerAuth;
  // Validity relative to now.
  std::chrono::seconds not_before_offset = std::chrono::hours(-1);
  std::chrono::seconds not_after_offset = std::chrono::hours(24 * 30);
  // Each entry becomes one client-ID extension (OID above) holding the text
  // as a UTF8String, in this order.
  std::vector<std::string> client_ids;
  std::vector<TestExtension> extra_extensions;
  TestKeyType key_type = TestKeyType::kEcP256;

  // Shorthands.
  static TestCertificateOptions Server(std::string common_name, std::vector<std::string> dns_names = {},
                                       std::vector<std::string> ip_addresses = {});
  // RSA key, EKU clientAuth, the client-ID extension with `client_id`.
  static TestCertificateOptions Client(std::string client_id, std::string common_name = "agent");
  // Not before two days ago, not after one day ago.
  TestCertificateOptions& Expired();
};

// A certificate with its private key (both PEM).
struct TestCredential {
  std::string certificate_pem;
  std::string private_key_pem;  // PKCS#8 "PRIVATE KEY"; empty for a signed CSR

  // Writes the certificate (0644) / the key (0600), creating parent dirs.
  void WriteCertificate(const std::filesystem::path& path) const;
  void WritePrivateKey(const std::filesystem::path& path) const;
};

// A certificate request with its key, for tests of CSR handling.
struct TestCsr {
  std::string csr_pem;
  std::vector<std::uint8_t> csr_der;
  std::string private_key_pem;
  // DER SubjectPublicKeyInfo of the request's key.
  std::vector<std::uint8_t> public_key_spki_der;
};

// A request for `common_name` over a new key.
TestCsr MakeTestCsr(std::string_view common_name, TestKeyType key_type = TestKeyType::kRsa2048);

class TestCertificateAuthority {
 public:
  // A self-signed root CA (basic constraints CA:TRUE, keyCertSign, cRLSign).
  static TestCertificateAuthority CreateRoot(std::string_view common_name,
                                             TestKeyType key_type = TestKeyType::kEcP256);
  // A CA with a new key whose subject copies `victim`'s subject exactly:
  // self-signed, or issued by `signer` when given.
  static TestCertificateAuthority CreateImpostorOf(const TestCertificateAuthority& victim,
                                                   const TestCertificateAuthority* signer = nullptr);

  TestCertificateAuthority(const TestCertificateAuthority&);
  TestCertificateAuthority& operator=(const TestCertificateAuthority&);
  TestCertificateAuthority(TestCertificateAuthority&&) noexcept;
  TestCertificateAuthority& operator=(TestCertificateAuthority&&) noexcept;
  ~TestCertificateAuthority();

  // An intermediate CA issued by this one.
  TestCertificateAuthority CreateIntermediate(std::string_view common_name,
                                              std::chrono::seconds not_after_offset = std::chrono::hours(24 * 365)) const;

  // A leaf certificate with a new key.
  TestCredential Issue(const TestCertificateOptions& options) const;
  // A certificate for the key and subject of a PEM or DER request. `options`
  // give usage, validity, SAN and extensions; its common_name, organization
  // and key_type are ignored. Returns the certificate PEM.
  std::string SignCsr(std::string_view csr_pem_or_der, const TestCertificateOptions& options) const;

  const std::string& CertificatePem() const;
  const std::string& PrivateKeyPem() const;
  // Subject in RFC 2253 form.
  std::string SubjectName() const;
  void WriteCertificate(const std::filesystem::path& path) const;

 private:
  struct Impl;
  explicit TestCertificateAuthority(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace Varnel::Testing

#endif  // VARNEL_TESTING_SUPPORT_TEST_PKI_H_
