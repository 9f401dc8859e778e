// The server's answers to an issuance request and its polling: the request
// id and the error detail.
#include "agent/sync/certificate_issuer.h"
#include "fuzz/fuzz_support.h"
#include "shared/http/http_client.h"

using namespace Varnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Shared::Http::HttpResponse response;
  response.status = size > 0 && (data[0] & 1) ? 202 : 400;
  response.body.assign(Fuzz::AsText(data, size));
  Fuzz::RefusalsAllowed([&] {
    std::optional<std::string> id = Agent::Sync::CertificateIssuer::TryReadRequestIdFromResponse(response);
    // A request id goes into a URL path: only a GUID may come back.
    if (id && id->find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos) __builtin_trap();
  });
  Fuzz::RefusalsAllowed([&] { Agent::Sync::CertificateIssuer::ReadIssueErrorDetail(response); });
  return 0;
}
