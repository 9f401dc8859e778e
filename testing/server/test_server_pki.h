// The test server's own PKI: platform CA, agent identity CA and the server
// certificate, made fresh in memory when a server starts.
//
// Owned by TestServer; immutable after construction, so any thread may read
// it. Certificates and keys are kept as PEM text (no OpenSSL types here).
#ifndef VARNEL_TESTING_SERVER_TEST_SERVER_PKI_H_
#define VARNEL_TESTING_SERVER_TEST_SERVER_PKI_H_

#include <chrono>
#include <string>
#include <string_view>

namespace Varnel::Testing {

class TestServerPki {
 public:
  explicit TestServerPki(std::chrono::hours server_lifetime);

  const std::string& PlatformCaPem() const { return platform_ca_pem_; }
  const std::string& IdentityCaPem() const { return identity_ca_pem_; }
  const std::string& ServerCertificatePem() const { return server_cert_pem_; }
  const std::string& ServerKeyPem() const { return server_key_pem_; }

  // See TestServer::IssueClientCertificatePem.
  std::string IssueClientCertificatePem(std::string_view csr_pem, std::string_view client_id,
                                        std::chrono::hours lifetime) const;
  // A new RSA 2048 key (PKCS#8 PEM) and a CSR over it (PEM), subject CN "agent".
  static void MakeRsaKeyAndCsr(std::string& key_pem, std::string& csr_pem);

 private:
  std::string platform_ca_pem_;
  std::string platform_ca_key_pem_;
  std::string identity_ca_pem_;
  std::string identity_ca_key_pem_;
  std::string server_cert_pem_;
  std::string server_key_pem_;
};

}  // namespace Varnel::Testing

#endif  // VARNEL_TESTING_SERVER_TEST_SERVER_PKI_H_
