// The server's heartbeat answer: the list of enabled services.
#include "agent/heartbeat/agent_heartbeat_json.h"
#include "fuzz/fuzz_support.h"

using namespace Varnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::RefusalsAllowed(
      [&] { Agent::Heartbeat::AgentHeartbeatJsonContext::ReadEnabledServices(Fuzz::AsText(data, size)); });
  return 0;
}
