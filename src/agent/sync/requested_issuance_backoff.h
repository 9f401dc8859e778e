// Spaces out the issuance requests for a name that agent.conf requests but
// the server does not grant to this host: every request may make a fresh
// key on the host, so after each one the next waits twice as long as the
// last (five minutes, then ten, ... at most a day). Each longer wait is
// logged once. A name that appears in the manifest starts over.
//
// Owned by the sync cycle, kept for the life of the process; used on the
// sync worker thread only.
#ifndef VARNEL_AGENT_SYNC_REQUESTED_ISSUANCE_BACKOFF_H_
#define VARNEL_AGENT_SYNC_REQUESTED_ISSUANCE_BACKOFF_H_

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "shared/base/ascii_text.h"
#include "shared/diagnostics/logger.h"

namespace Varnel::Agent::Sync {

class RequestedIssuanceBackoff {
 public:
  static constexpr std::chrono::minutes kFirstWait{5};
  static constexpr std::chrono::hours kLongestWait{24};

  explicit RequestedIssuanceBackoff(std::function<std::chrono::system_clock::time_point()> utc_now);

  // Whether a request for the (ungranted) name may go out now.
  bool ShouldSubmit(std::string_view name) const;
  // A request went out: the next one waits longer.
  void RecordSubmitted(std::string_view name, Shared::Diagnostics::ILogger& logger);
  // The name is in the manifest now.
  void Forget(std::string_view name);

 private:
  struct State {
    std::chrono::system_clock::time_point next;
    std::chrono::minutes wait{0};
  };
  std::function<std::chrono::system_clock::time_point()> utc_now_;
  std::map<std::string, State, Shared::Base::CaseInsensitiveLess> names_;
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_REQUESTED_ISSUANCE_BACKOFF_H_
