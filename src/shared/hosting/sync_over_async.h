// The process-wide gate that bounds how many worker threads run a blocking
// server cycle at the same time, and SyncOverAsync, which runs such a cycle
// on the calling worker thread inside the gate.
//
// CatalogueDbConcurrencyGate has 8 slots. A thread that already holds a slot
// re-enters without taking another (a per-thread depth counter), so a nested
// SyncOverAsync::Run never waits. Enter waits without time-out and without
// cancellation. Every thread may call it; Exit must be called on the thread
// that entered.
//
// SyncOverAsync::Run(operation) enters the gate, runs `operation` on the
// calling thread to completion, leaves the gate in every case and returns the
// result or rethrows the failure unchanged. The agent's "asynchronous" cycles
// are synchronous code that honours a std::stop_token, so the operation is
// simply called. The heartbeat, identity renewal, cloud-host provisioning,
// certificate sync and mesh cycles run through it; the terminal channel does
// not.
#ifndef VARNEL_SHARED_HOSTING_SYNC_OVER_ASYNC_H_
#define VARNEL_SHARED_HOSTING_SYNC_OVER_ASYNC_H_

#include <functional>
#include <type_traits>
#include <utility>

namespace Varnel::Shared::Hosting {

class CatalogueDbConcurrencyGate {
 public:
  static constexpr int kSlots = 8;

  static void Enter();
  static void Exit();

  // Slots not held by any thread right now (8 when idle).
  static int FreeSlots();
  // Threads blocked in Enter right now, waiting for a slot.
  static int Waiting();
  // How many nested entries the calling thread holds (0 outside the gate).
  static int Depth();
};

class SyncOverAsync {
 public:
  template <typename Operation>
  static std::invoke_result_t<Operation> Run(Operation&& operation) {
    CatalogueDbConcurrencyGate::Enter();
    struct ExitOnScopeEnd {
      ~ExitOnScopeEnd() { CatalogueDbConcurrencyGate::Exit(); }
    } exit_on_scope_end;
    return std::invoke(std::forward<Operation>(operation));
  }
};

}  // namespace Varnel::Shared::Hosting

#endif  // VARNEL_SHARED_HOSTING_SYNC_OVER_ASYNC_H_
