// A map keyed by primary DNS name, compared ordinally ignoring ASCII case,
// that keeps the first value of each name and enumerates in the order in
// which each name first occurred. The sync cycle keys manifest rows and
// <Certificate> rules this way.
//
// A plain value; not thread-safe (one cycle owns it).
#ifndef VARNEL_AGENT_SYNC_DNS_NAME_MAP_H_
#define VARNEL_AGENT_SYNC_DNS_NAME_MAP_H_

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/base/ascii_text.h"

namespace Varnel::Agent::Sync {

template <typename T>
class DnsNameMap {
 public:
  // Room for `count` names without moving the entries again.
  void reserve(std::size_t count) { entries_.reserve(count); }

  // Adds `value` under `name` unless the name (any case) is already there.
  // Returns true when it was added.
  bool TryAdd(std::string name, T value) {
    auto [it, inserted] = index_.try_emplace(name, entries_.size());
    if (!inserted) return false;
    entries_.emplace_back(std::move(name), std::move(value));
    return true;
  }

  // The value of `name` (any case), or null.
  const T* Find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }

  bool Contains(std::string_view name) const { return index_.find(name) != index_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // (name as first spelled, value) pairs in first-occurrence order.
  const std::vector<std::pair<std::string, T>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, T>> entries_;
  std::map<std::string, std::size_t, Shared::Base::CaseInsensitiveLess> index_;
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_DNS_NAME_MAP_H_
