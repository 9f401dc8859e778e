// For tests only: a client-key lock that records how deeply it is held, how
// often it was taken and by which thread last. Used from the thread that
// runs the transport's handshakes. Header-only.
#ifndef VARNEL_AGENT_HTTP_TESTING_RECORDING_KEY_LOCK_H_
#define VARNEL_AGENT_HTTP_TESTING_RECORDING_KEY_LOCK_H_

#include <thread>

#include "agent/http/tls_client_setup.h"

namespace Varnel::Agent::Http {

class RecordingKeyLock final : public IClientKeyLock {
 public:
  void lock() override {
    ++depth;
    ++taken;
    owner = std::this_thread::get_id();
  }
  void unlock() override { --depth; }

  int depth = 0;
  int taken = 0;
  std::thread::id owner;
};

}  // namespace Varnel::Agent::Http

#endif  // VARNEL_AGENT_HTTP_TESTING_RECORDING_KEY_LOCK_H_
