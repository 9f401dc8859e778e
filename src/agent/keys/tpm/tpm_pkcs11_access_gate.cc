/*
 * Provides the gate's one recursive mutex, created on first use and shared by the whole process.
 */
#include "agent/keys/tpm/tpm_pkcs11_access_gate.h"

namespace Varnel::Agent::Tpm {

std::recursive_mutex& TpmPkcs11AccessGate::Lock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace Varnel::Agent::Tpm
