#include "agent/sync/download_lookahead.h"

#include <algorithm>
#include <exception>

namespace Varnel::Agent::Sync {

DownloadLookahead::DownloadLookahead(std::size_t count, Planner planner, std::size_t depth)
    : count_(count), planner_(std::move(planner)), depth_(std::max<std::size_t>(depth, 1)) {}

std::optional<PreparedCertificate> DownloadLookahead::Advance(std::size_t index, Shared::Http::IHttpClient& client) {
  while (first_ < index && !window_.empty()) {
    window_.pop_front();
    ++first_;
  }
  if (window_.empty()) first_ = index;
  while (first_ + window_.size() < count_ && window_.size() < depth_) {
    std::optional<Item> item;
    try {
      item = planner_(first_ + window_.size());
    } catch (const std::exception&) {
      item.reset();  // handled (and reported) when its turn comes
    }
    // Two certificates that share a directory: the later one reads it when
    // its turn comes, after the earlier one has written.
    if (item && std::any_of(window_.begin(), window_.end(), [&](const std::optional<Item>& other) {
          return other && other->directory == item->directory;
        })) {
      item.reset();
    }
    if (item && !item->requests.empty()) client.SendAhead(item->requests);
    window_.push_back(std::move(item));
  }
  if (window_.empty() || first_ != index || !window_.front()) return std::nullopt;
  return std::move(window_.front()->prepared);
}

}  // namespace Varnel::Agent::Sync
