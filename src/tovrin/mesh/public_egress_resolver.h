// Finds the public IPv4 address under which the host reaches the internet:
// the primary address itself when it is public, otherwise the answer of a
// public HTTPS service that returns the caller's address as plain text.
//
// Every failure (no probe URL, an answer outside 2xx, an answer that is not
// a public dotted quad, no answer at all) is logged once as a warning and
// yields nothing; only a stop request leaves ResolveAsync, as CanceledError.
// The answer is returned in canonical dotted-quad form.
//
// Owned by the mesh runtime; called from the mesh worker's thread.
#ifndef VARNEL_TOVRIN_MESH_PUBLIC_EGRESS_RESOLVER_H_
#define VARNEL_TOVRIN_MESH_PUBLIC_EGRESS_RESOLVER_H_

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "shared/diagnostics/logger.h"
#include "shared/http/http_client.h"

namespace Varnel::Tovrin::Mesh {

class IPublicEgressResolver {
 public:
  virtual ~IPublicEgressResolver() = default;
  virtual std::optional<std::string> ResolveAsync(const std::optional<std::string>& primary_interface_ipv4,
                                                  std::stop_token stop) = 0;
};

class PublicEgressResolver final : public IPublicEgressResolver {
 public:
  // `http_client`: no client certificate, the usual server check, a 10-second
  // time-out. `probe_url` is used trimmed. `logger` may be null.
  PublicEgressResolver(std::shared_ptr<Shared::Http::IHttpClient> http_client, std::string probe_url,
                       std::shared_ptr<Shared::Diagnostics::ILogger> logger);

  std::optional<std::string> ResolveAsync(const std::optional<std::string>& primary_interface_ipv4,
                                          std::stop_token stop) override;

 private:
  std::shared_ptr<Shared::Http::IHttpClient> http_client_;
  std::string probe_url_;
  std::shared_ptr<Shared::Diagnostics::ILogger> logger_;
};

}  // namespace Varnel::Tovrin::Mesh

#endif  // VARNEL_TOVRIN_MESH_PUBLIC_EGRESS_RESOLVER_H_
