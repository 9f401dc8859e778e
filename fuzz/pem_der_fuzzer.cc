// PEM and DER: certificates, private keys in every PEM form, the trust file's
// block splitting and the identity files read from disk.
#include "fuzz/fuzz_support.h"
#include "shared/crypto/platform_ca_pem_loader.h"
#include "shared/crypto/x509_certificate.h"
#include "shared/keys/agent_private_key_reference.h"
#include "shared/keys/pem_bytes.h"

using namespace Varnel;
using Shared::Crypto::PlatformCaPemLoader;
using Shared::Crypto::X509Certificate;

// The same input is given to the DER reader as bytes and to the PEM readers as text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = Fuzz::AsText(data, size);
  Fuzz::RefusalsAllowed([&] { X509Certificate::FromDer(Fuzz::AsBytes(data, size)); });
  Fuzz::RefusalsAllowed([&] { X509Certificate::FromPem(text); });
  Fuzz::RefusalsAllowed([&] { Shared::Keys::PemBytes::ToPkcs8Der(text); });
  Fuzz::RefusalsAllowed([&] { Shared::Keys::PemBytes::FromPkcs8PrivateKey(text); });
  Fuzz::RefusalsAllowed([&] {
    // The outer guard catches a refusal from the block splitter itself. The inner one lets each
    // block be refused alone, so later blocks are still loaded.
    for (const std::string& block : PlatformCaPemLoader::ExtractPemCertificateBlocks(text)) {
      Fuzz::RefusalsAllowed([&] { PlatformCaPemLoader::LoadSingleCertificateFromPem(block, "fuzz.crt"); });
    }
  });

  const std::filesystem::path& dir = Fuzz::FreshScratchDirectory();
  // The same bytes become both the trust file and the private key file.
  Fuzz::WriteFile(dir / "varnel-ca.crt", text);
  Fuzz::WriteFile(dir / "agent.key", text);
  // Three trust-file readers parse the same file one after another; each refusal is caught
  // separately.
  Fuzz::RefusalsAllowed([&] { PlatformCaPemLoader::LoadTrustCaFromFile(dir / "varnel-ca.crt"); });
  Fuzz::RefusalsAllowed([&] { PlatformCaPemLoader::TryLoadAgentIdentityCaFromTrustFile(dir / "varnel-ca.crt"); });
  Fuzz::RefusalsAllowed([&] { PlatformCaPemLoader::TryLoadTrustCaFromClientBundle(dir / "varnel-ca.crt"); });
  Fuzz::RefusalsAllowed(
      [&] { Shared::Keys::AgentPrivateKeyReference::LooksLikePemPrivateKeyFile((dir / "agent.key").string()); });
  return 0;
}
