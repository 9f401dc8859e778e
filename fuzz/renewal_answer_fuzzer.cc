// The server's renewal and rotation answer, read and then checked against an
// expected public key (the first 64 bytes of the input stand in for it).
#include "agent/identity/agent_identity_credential_response.h"
#include "fuzz/fuzz_support.h"

using namespace Varnel;
using Agent::Identity::AgentCredentialResponse;
using Agent::Identity::AgentIdentityCredentialWriter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t key_size = std::min<std::size_t>(size, 64);
  const std::span<const std::uint8_t> spki(data, key_size);
  const std::string_view body = Fuzz::AsText(data + key_size, size - key_size);
  Fuzz::RefusalsAllowed([&] {
    AgentCredentialResponse answer = AgentCredentialResponse::Parse(body);
    AgentIdentityCredentialWriter::Verify(std::move(answer), spki);
  });
  return 0;
}
