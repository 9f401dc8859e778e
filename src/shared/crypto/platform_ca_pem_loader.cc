#include "shared/crypto/platform_ca_pem_loader.h"

#include <openssl/crypto.h>

#include <system_error>

#include "shared/base/ascii_text.h"
#include "shared/crypto/pem_file_reader.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Crypto {
namespace {

using Diagnostics::ArgumentError;
using Diagnostics::InvalidStateError;
using Diagnostics::IoError;

bool FileExists(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

// The blocks of an existing file, or nothing for a blank path or a missing
// file. Read errors of an existing file propagate.
std::optional<std::vector<std::string>> TryReadBlocks(const std::filesystem::path& path) {
  if (IsBlankPath(path) || !FileExists(path)) return std::nullopt;
  return PlatformCaPemLoader::ExtractPemCertificateBlocks(ReadPemFile(path));
}

}  // namespace

std::string PlatformCaPemLoader::NormalizePemBoundaries(std::string_view pem_text) {
  std::string text;
  text.reserve(pem_text.size());
  for (char c : pem_text) {
    if (c != '\r') text.push_back(c);
  }
  static constexpr std::string_view kEnd = "-----END ";
  static constexpr std::string_view kDashes = "-----";
  static constexpr std::string_view kBegin = "-----BEGIN";
  std::string out;
  out.reserve(text.size() + 16);
  size_t copied = 0;
  size_t search = 0;
  while (true) {
    const size_t start = text.find(kEnd, search);
    if (start == std::string::npos) break;
    size_t label_end = start + kEnd.size();
    while (label_end < text.size() && text[label_end] != '-') ++label_end;
    const bool has_label = label_end > start + kEnd.size();
    const size_t boundary_end = label_end + kDashes.size();
    if (has_label && text.compare(label_end, kDashes.size(), kDashes) == 0 &&
        text.compare(boundary_end, kBegin.size(), kBegin) == 0) {
      out.append(text, copied, boundary_end - copied);
      out.push_back('\n');
      copied = boundary_end;
      search = boundary_end;
    } else {
      search = start + 1;
    }
  }
  out.append(text, copied, std::string::npos);
  return out;
}

std::vector<std::string> PlatformCaPemLoader::ExtractPemCertificateBlocks(std::string_view pem_text) {
  const std::string text = NormalizePemBoundaries(pem_text);
  std::vector<std::string> blocks;
  std::string current;
  bool in_block = false;
  size_t line_start = 0;
  while (line_start <= text.size()) {
    size_t line_end = text.find('\n', line_start);
    if (line_end == std::string::npos) line_end = text.size();
    const std::string_view line(text.data() + line_start, line_end - line_start);
    if (Base::ContainsIgnoreCase(line, "BEGIN CERTIFICATE")) {
      current.assign(line);
      current.push_back('\n');
      in_block = true;
    } else if (in_block) {
      current.append(line);
      current.push_back('\n');
      if (Base::ContainsIgnoreCase(line, "END CERTIFICATE")) {
        blocks.push_back(std::move(current));
        current.clear();
        in_block = false;
      }
    }
    line_start = line_end + 1;
  }
  return blocks;
}

X509Certificate PlatformCaPemLoader::LoadSingleCertificateFromPem(std::string_view pem_text, std::string_view path) {
  const std::vector<std::string> blocks = ExtractPemCertificateBlocks(pem_text);
  if (blocks.empty()) throw InvalidStateError("No certificate block found in " + std::string(path) + ".");
  return X509Certificate::FromPem(blocks.back());
}

X509Certificate PlatformCaPemLoader::LoadTrustCaFromFile(const std::filesystem::path& trust_ca_path) {
  if (IsBlankPath(trust_ca_path)) throw ArgumentError("trustCaPath is required.");
  if (!FileExists(trust_ca_path)) throw IoError("Platform CA file not found: " + trust_ca_path.string());
  return LoadSingleCertificateFromPem(ReadPemFile(trust_ca_path), trust_ca_path.string());
}

std::optional<X509Certificate> PlatformCaPemLoader::TryLoadAgentIdentityCaFromTrustFile(
    const std::filesystem::path& trust_ca_path) {
  const auto blocks = TryReadBlocks(trust_ca_path);
  if (!blocks || blocks->size() < 2) return std::nullopt;
  return X509Certificate::FromPem(blocks->front());
}

std::optional<X509Certificate> PlatformCaPemLoader::TryLoadTrustCaFromClientBundle(
    const std::filesystem::path& client_cert_path) {
  const auto blocks = TryReadBlocks(client_cert_path);
  if (!blocks || blocks->size() < 2) return std::nullopt;
  return X509Certificate::FromPem(blocks->back());
}

X509Certificate PlatformCaPemLoader::LoadClientLeafCertificate(const std::filesystem::path& client_cert_path,
                                                               const std::filesystem::path& client_key_path) {
  if (IsBlankPath(client_cert_path) || IsBlankPath(client_key_path)) {
    throw InvalidStateError("ClientCertPath and ClientKeyPath are required.");
  }
  const std::string certificate_text = ReadPemFile(client_cert_path);
  std::string key_text = ReadPemFile(client_key_path);
  struct Cleanse {
    std::string& text;
    ~Cleanse() { OPENSSL_cleanse(text.data(), text.size()); }
  } cleanse{key_text};
  const std::vector<std::string> blocks = ExtractPemCertificateBlocks(certificate_text);
  const X509Certificate certificate = X509Certificate::FromPem(blocks.empty() ? certificate_text : blocks.front());
  return certificate.WithPrivateKeyPem(key_text);
}

}  // namespace Varnel::Shared::Crypto
