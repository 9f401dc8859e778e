/*
 * Keeps for each name, matched without regard to case, the current wait and the earliest time of
 * the next request; a name never recorded may always be submitted, and Forget resets it.
 */
#include "agent/sync/requested_issuance_backoff.h"

#include <algorithm>

namespace Varnel::Agent::Sync {

// A null clock falls back to the system clock.
RequestedIssuanceBackoff::RequestedIssuanceBackoff(std::function<std::chrono::system_clock::time_point()> utc_now)
    : utc_now_(utc_now ? std::move(utc_now) : [] { return std::chrono::system_clock::now(); }) {}

bool RequestedIssuanceBackoff::ShouldSubmit(std::string_view name) const {
  auto it = names_.find(name);
  return it == names_.end() || utc_now_() >= it->second.next;
}

void RequestedIssuanceBackoff::RecordSubmitted(std::string_view name, Shared::Diagnostics::ILogger& logger) {
  State& state = names_[std::string(name)];
  std::chrono::minutes longest = std::chrono::duration_cast<std::chrono::minutes>(kLongestWait);
  // The waits run 5, 10, 20 and so on up to 1280 minutes, and are then held at 1440, one day.
  std::chrono::minutes wait = state.wait.count() == 0 ? kFirstWait : std::min(state.wait * 2, longest);
  // The log line comes only when the wait grows, so it stops once the wait reaches its cap.
  if (wait != state.wait) {
    logger.LogInformation("issue: {Domain} is not granted to this agent; next request in {Minutes} minutes", name,
                          wait.count());
  }
  state.wait = wait;
  state.next = utc_now_() + wait;
}

void RequestedIssuanceBackoff::Forget(std::string_view name) {
  auto it = names_.find(name);
  if (it != names_.end()) names_.erase(it);
}

}  // namespace Varnel::Agent::Sync
