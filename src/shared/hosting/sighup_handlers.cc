/*
 * Keeps one leaked, mutex-guarded list of id/handler pairs. Register appends a handler with a
 * fresh id and returns a Registration carrying that id, Dispatch runs a copy of the list, and
 * Reset or destruction erases the id. Because Dispatch holds the mutex while handlers run, removal
 * waits for any dispatch in progress.
 */
#include "shared/hosting/sighup_handlers.h"

#include <mutex>
#include <utility>
#include <vector>

namespace Varnel::Shared::Hosting {
namespace {

struct HandlerList {
  // Recursive so that a handler may register another one or ask Count().
  std::recursive_mutex mutex;
  // Ids start at 1 because 0 marks an inactive Registration.
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> handlers;
};

HandlerList& Handlers() {
  static HandlerList* list = new HandlerList();  // never destroyed: used from threads until exit
  return *list;
}

void Remove(std::uint64_t id) {
  HandlerList& list = Handlers();
  std::lock_guard lock(list.mutex);
  // Blocks while Dispatch holds the mutex, so the handler cannot be running once this returns.
  std::erase_if(list.handlers, [id](const auto& entry) { return entry.first == id; });
}

}  // namespace

SighupHandlers::Registration::~Registration() { Reset(); }

// Zeroing the source's id keeps its destructor from removing the handler now owned here.
SighupHandlers::Registration::Registration(Registration&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

SighupHandlers::Registration& SighupHandlers::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void SighupHandlers::Registration::Reset() {
  if (id_ == 0) return;
  Remove(std::exchange(id_, 0));
}

SighupHandlers::Registration SighupHandlers::Register(std::function<void()> handler) {
  HandlerList& list = Handlers();
  std::lock_guard lock(list.mutex);
  std::uint64_t id = list.next_id++;
  list.handlers.emplace_back(id, std::move(handler));
  return Registration(id);
}

bool SighupHandlers::Dispatch() {
  HandlerList& list = Handlers();
  std::lock_guard lock(list.mutex);
  if (list.handlers.empty()) return false;
  // Looping over a copy keeps iteration valid when a handler on this thread registers another one;
  // a handler added that way first runs on the next Dispatch.
  auto snapshot = list.handlers;
  for (auto& [id, handler] : snapshot) {
    try {
      if (handler) handler();
    } catch (...) {
      // One failing handler must not keep the others from running.
    }
  }
  return true;
}

std::size_t SighupHandlers::Count() {
  HandlerList& list = Handlers();
  std::lock_guard lock(list.mutex);
  return list.handlers.size();
}

}  // namespace Varnel::Shared::Hosting
