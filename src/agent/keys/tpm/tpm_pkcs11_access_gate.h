// The one process-wide lock around every call into the PKCS#11 module.
//
// The tpm2-pkcs11 module is initialised without locking callbacks and its
// state belongs to the whole process, so every use of it (stores, signers,
// probes, the runtime check, the shared module's re-initialisation) runs
// inside Run. The lock is re-entrant and has no time-out: a thread holding
// it may take it again (a store whose signer signs), and a hung module call
// blocks every other TPM user. Lock order: taken inside the worker gate,
// never the other way round; no other agent lock is taken while held.
// Static; any thread.
#ifndef VARNEL_AGENT_KEYS_TPM_TPM_PKCS11_ACCESS_GATE_H_
#define VARNEL_AGENT_KEYS_TPM_TPM_PKCS11_ACCESS_GATE_H_

#include <mutex>
#include <utility>

namespace Varnel::Agent::Tpm {

class TpmPkcs11AccessGate {
 public:
  // Runs `action` holding the gate and returns its result; the gate is
  // released on every exit path.
  template <typename Action>
  static decltype(auto) Run(Action&& action) {
    std::lock_guard hold(Lock());
    return std::forward<Action>(action)();
  }

  // For work that cannot run as one action, such as a TLS handshake that
  // signs with a TPM key between network waits: Enter, then Leave on the
  // same thread.
  static void Enter() { Lock().lock(); }
  static void Leave() { Lock().unlock(); }

 private:
  static std::recursive_mutex& Lock();
};

}  // namespace Varnel::Agent::Tpm

#endif  // VARNEL_AGENT_KEYS_TPM_TPM_PKCS11_ACCESS_GATE_H_
