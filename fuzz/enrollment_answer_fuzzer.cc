// The server's enrollment answer and the operator message of an error
// answer; the CSR reader on the same bytes.
#include "agent/identity/agent_enrollment_formats.h"
#include "fuzz/fuzz_support.h"

using namespace Varnel;
using Agent::Identity::AgentEnrollmentFormats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = Fuzz::AsText(data, size);
  Fuzz::RefusalsAllowed([&] { AgentEnrollmentFormats::ParseEnrollResponse(body); });
  Fuzz::RefusalsAllowed([&] { AgentEnrollmentFormats::TryReadApiErrorFromBody(body); });
  Fuzz::RefusalsAllowed([&] { AgentEnrollmentFormats::ParseCsrDer(body); });
  return 0;
}
