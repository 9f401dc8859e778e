// The test server's certificate routes: the manifest of granted
// certificates (GET "/clients/me/certificates", with entity tags and 304s),
// artifact downloads (GET "/certificates/{name}/download?type=..." and
// "/certificates/requests/{id}/download?type=...", with Last-Modified and
// 304s for If-Modified-Since), issuance requests and their polling
// (POST "/certificates/requests", GET "/certificates/requests/{id}"),
// agent-side denials (POST "/certificates/requests/agent-denied") and the
// catalogue detail (GET "/certificates/{name}").
//
// Material is real: every granted certificate gets a key made here and a
// certificate issued by this object's issuing CA (an intermediate under its
// own root), so chains and thumbprints behave as they do against the real
// server. Tests program rows, re-issue or re-wrap material, force statuses
// and read back what the agent asked for.
//
// Ownership and threads: the test owns this object and keeps it alive while
// the server may call the routes (a late request after destruction gets
// 503). Every method is thread-safe; handlers run on server threads.
#ifndef VARNEL_TESTING_SERVER_CERTIFICATE_ROUTES_H_
#define VARNEL_TESTING_SERVER_CERTIFICATE_ROUTES_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/server/test_server.h"
#include "testing/support/test_pki.h"

namespace Varnel::Testing {

// One row of the manifest, as the server sends it.
struct TestGrantedCertificate {
  std::string primary_dns_name;
  bool allow_download = true;
  bool allow_issue = true;
  bool allow_renew = false;
  bool is_expiring_soon = false;
  bool issuance_in_progress = false;
  bool replacement_required = false;
  bool rekey_required = false;
  // Sent only when not empty.
  std::string key_source = "server_generated";
  std::string key_custody;
  std::string key_algorithm;
  // When set, the row carries "request_id" and the material is also served
  // on the request route.
  std::string request_id;
  std::vector<std::string> dns_names;  // catalogue detail; empty: the primary name
};

// The PEM texts of one certificate's current material.
struct TestCertificateMaterial {
  std::string cert;
  std::string chain;
  std::string fullchain;
  std::string privkey;
  std::chrono::sys_seconds last_modified{};
};

// One issuance request the agent posted.
struct TestIssueRequest {
  std::string request_id;
  std::string primary_dns_name;
  bool generate_key_on_server = false;
  bool csr_pem_is_null = true;
  std::string csr_pem;  // when sent; a request that carries one is issued for the CSR's key
  std::string key_algorithm;
  std::string body;  // as received
  bool signature_verified = false;
};

// One denial the agent recorded.
struct TestIssueDenial {
  std::string primary_dns_name;
  std::string deny_reason;
};

class TestCertificateRoutes {
 public:
  explicit TestCertificateRoutes(TestServer& server, TestKeyType key_type = TestKeyType::kEcP256);
  ~TestCertificateRoutes();
  TestCertificateRoutes(const TestCertificateRoutes&) = delete;
  TestCertificateRoutes& operator=(const TestCertificateRoutes&) = delete;

  // --- Manifest -------------------------------------------------------------
  // Adds or replaces a row (matched by name, any case) and makes material
  // for it when it has none. Every change of the rows changes the ETag.
  void Grant(TestGrantedCertificate row);
  // Grants `count` certificates "cert-<i>.<domain>" at once.
  void GrantMany(std::size_t count, std::string_view domain = "bench.example.test");
  void Revoke(std::string_view primary_dns_name);
  std::vector<TestGrantedCertificate> Rows() const;
  // The current entity tag (without quotes).
  std::string ManifestEtag() const;
  // Every later manifest request gets this answer until cleared.
  void SetManifestResponse(std::optional<TestResponse> response);
  // Send the rows without an ETag header.
  void SetSendManifestEtag(bool send);
  // Send weak tags (W/"...") and compare If-None-Match weakly.
  void SetWeakManifestEtag(bool weak);

  // --- Material -------------------------------------------------------------
  // A new key and certificate, with a later Last-Modified.
  void Reissue(std::string_view primary_dns_name);
  // The same certificates in the chain and full chain with other PEM line
  // wrapping, with a later Last-Modified.
  void RewrapChain(std::string_view primary_dns_name);
  TestCertificateMaterial Material(std::string_view primary_dns_name) const;
  // Serves `material` (with its Last-Modified) for a granted name from now on.
  void SetMaterial(std::string_view primary_dns_name, TestCertificateMaterial material);
  // Answers `status` (with an empty body) for one artifact type of one name.
  void SetArtifactStatus(std::string_view primary_dns_name, std::string_view type, int status);
  // Answers `response` for one artifact type of one name.
  void SetArtifactResponse(std::string_view primary_dns_name, std::string_view type, TestResponse response);
  // Ignore If-Modified-Since: always send the material.
  void SetIgnoreIfModifiedSince(bool ignore);
  // Downloads answered so far with material (200) and with 304.
  int DownloadCount() const;
  int NotModifiedCount() const;

  // --- Issuance -------------------------------------------------------------
  // The statuses that successive polls of a new request answer; the last one
  // repeats. "issued" makes new material for the name. Default: {"issued"}.
  void SetPollStatuses(std::vector<std::string> statuses);
  // Every later issuance POST gets this answer until cleared.
  void SetIssueResponse(std::optional<TestResponse> response);
  // Answer the issuance POST without a request id.
  void SetOmitRequestId(bool omit);
  std::vector<TestIssueRequest> IssueRequests() const;
  std::vector<TestIssueDenial> Denials() const;
  int PollCount() const;

  // PEM of the issuing CA (intermediate) and its root.
  std::string IssuingCaPem() const;
  std::string RootCaPem() const;

 private:
  struct State;
  TestServer& server_;
  std::shared_ptr<State> state_;
};

}  // namespace Varnel::Testing

#endif  // VARNEL_TESTING_SERVER_CERTIFICATE_ROUTES_H_
