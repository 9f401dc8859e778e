// Key files that are not PEM: sealed blobs (the first 32 bytes are the
// wrapping key, the rest the blob), key-reference files with the PKCS#11
// URIs built from them, and TPM-wrapped sidecars.
#include "fuzz/fuzz_support.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "shared/keys/software_sealed_key_crypto.h"
#include "shared/keys/tpm_wrapped_disk_sidecar.h"

using namespace Varnel;
using namespace Varnel::Shared::Keys;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes = Fuzz::AsBytes(data, size);
  const std::size_t key_size = std::min<std::size_t>(size, 32);
  Fuzz::RefusalsAllowed([&] { SoftwareSealedKeyCrypto::Unseal(bytes.subspan(key_size), bytes.first(key_size)); });

  const std::filesystem::path& dir = Fuzz::FreshScratchDirectory();
  const std::string_view text = Fuzz::AsText(data, size);
  Fuzz::WriteFile(dir / "agent.keyref", text);
  Fuzz::WriteFile(dir / "agent.tpmwrap.json", text);
  Fuzz::RefusalsAllowed([&] {
    AgentPrivateKeyReference reference;
    std::string error;
    if (AgentPrivateKeyReferenceFile::TryRead((dir / "agent.keyref").string(), reference, error)) {
      reference.BuildPkcs11Uri();
      reference.BuildOpenSslPkcs11Uri();
      // What is written back reads back the same.
      AgentPrivateKeyReferenceFile::Write((dir / "again.keyref").string(), reference);
      if (!(AgentPrivateKeyReferenceFile::Read((dir / "again.keyref").string()) == reference)) __builtin_trap();
    }
  });
  Fuzz::RefusalsAllowed([&] {
    TpmWrappedDiskSidecar sidecar;
    std::string error;
    TpmWrappedDiskSidecar::TryRead((dir / "agent.tpmwrap.json").string(), sidecar, error);
  });
  return 0;
}
