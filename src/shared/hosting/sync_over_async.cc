/*
 * Counts free slots under one leaked mutex and condition variable shared by all threads. A
 * thread_local depth lets a thread that already holds a slot re-enter and leave without touching
 * the shared count. Only the outermost Enter takes a slot, and only the matching outermost Exit
 * returns it.
 */
#include "shared/hosting/sync_over_async.h"

#include <condition_variable>
#include <mutex>

namespace Varnel::Shared::Hosting {
namespace {

struct GateState {
  std::mutex mutex;
  std::condition_variable slot_freed;
  int free_slots = CatalogueDbConcurrencyGate::kSlots;
  int waiting = 0;
};

GateState& Gate() {
  static GateState* state = new GateState();  // never destroyed: worker threads may outlive statics
  return *state;
}

thread_local int t_depth = 0;

}  // namespace

void CatalogueDbConcurrencyGate::Enter() {
  if (t_depth > 0) {
    ++t_depth;
    return;
  }
  GateState& gate = Gate();
  std::unique_lock lock(gate.mutex);
  // The waiting count covers exactly the time spent blocked below and exists for Waiting().
  ++gate.waiting;
  gate.slot_freed.wait(lock, [&] { return gate.free_slots > 0; });
  --gate.waiting;
  --gate.free_slots;
  t_depth = 1;
}

void CatalogueDbConcurrencyGate::Exit() {
  if (t_depth > 1) {
    --t_depth;
    return;
  }
  if (t_depth == 0) return;  // not inside: nothing to release
  t_depth = 0;
  GateState& gate = Gate();
  {
    std::lock_guard lock(gate.mutex);
    ++gate.free_slots;
  }
  // Notifies after unlocking; each freed slot admits one waiting thread.
  gate.slot_freed.notify_one();
}

int CatalogueDbConcurrencyGate::FreeSlots() {
  GateState& gate = Gate();
  std::lock_guard lock(gate.mutex);
  return gate.free_slots;
}

int CatalogueDbConcurrencyGate::Waiting() {
  GateState& gate = Gate();
  std::lock_guard lock(gate.mutex);
  return gate.waiting;
}

int CatalogueDbConcurrencyGate::Depth() { return t_depth; }

}  // namespace Varnel::Shared::Hosting
