// Keeps the download requests of the next certificates announced to the
// cycle's HTTPS client (IHttpClient::SendAhead, one chain per certificate),
// so that a pipelining client has them on the wire while the current
// certificate is handled, and keeps what each of those certificates has
// deployed (read once, for the announced requests and for the handling).
// Certificates are still handled one after another in manifest order, each
// through Send() as without it; a certificate's next artifact goes out only
// after a 304 or new material for the one before, and an announced request
// that the handling does not send is passed over.
//
// One instance per download loop, used on the sync worker thread.
#ifndef VARNEL_AGENT_SYNC_DOWNLOAD_LOOKAHEAD_H_
#define VARNEL_AGENT_SYNC_DOWNLOAD_LOOKAHEAD_H_

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>

#include "agent/sync/certificate_artifact_sync.h"
#include "shared/http/http_client.h"

namespace Varnel::Agent::Sync {

class DownloadLookahead {
 public:
  struct Item {
    std::filesystem::path directory;
    PreparedCertificate prepared;
    std::vector<Shared::Http::HttpRequest> requests;
  };
  // The item of certificate `index`; a failure means nothing is prepared
  // for it (its handling meets the failure itself).
  using Planner = std::function<Item(std::size_t index)>;

  // `count` certificates; at most `depth` of them announced ahead.
  DownloadLookahead(std::size_t count, Planner planner, std::size_t depth = 24);

  // Called before certificate `index` is handled (indexes ascending):
  // announces the certificates from `index` on until `depth` are ahead and
  // gives what was read for `index`, or nothing when it was not prepared.
  std::optional<PreparedCertificate> Advance(std::size_t index, Shared::Http::IHttpClient& client);

 private:
  const std::size_t count_;
  const Planner planner_;
  const std::size_t depth_;
  std::size_t first_ = 0;  // the certificate of window_.front()
  std::deque<std::optional<Item>> window_;
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_DOWNLOAD_LOOKAHEAD_H_
