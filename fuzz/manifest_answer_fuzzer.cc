// The server's certificate manifest and catalogue detail answers, and the
// error text of any answer.
#include "agent/sync/certificate_manifest.h"
#include "fuzz/fuzz_support.h"
#include "shared/diagnostics/logger.h"

using namespace Varnel;
using Agent::Sync::CertificateManifestParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = Fuzz::AsText(data, size);
  Fuzz::RefusalsAllowed([&] {
    CertificateManifestParser::ParseManifest(body, *Shared::Diagnostics::NullLogger::Instance());
  });
  Fuzz::RefusalsAllowed([&] { CertificateManifestParser::ParseCertificateDetail(body, "www.example.test"); });
  Fuzz::RefusalsAllowed([&] { CertificateManifestParser::TryReadApiError(body); });
  return 0;
}
