/*
 * Builds PKCS#11 URIs for key references, recognises key-reference paths and PEM private-key
 * files, and maps key output paths to key-reference file names. BuildOpenSslPkcs11Uri prefers the
 * label form and otherwise filters the full URI part by part. LooksLikePemPrivateKeyFile reads
 * only up to the first newline, within a size bound.
 */
#include "shared/keys/agent_private_key_reference.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "shared/base/hex_text.h"
#include "shared/diagnostics/errors.h"
#include "shared/base/ascii_text.h"

namespace Varnel::Shared::Keys {
namespace {

constexpr std::string_view kKeyReferenceSuffix = ".keyref";
// Reading stops once this much text has gathered without a newline; since the check comes before
// each read, up to one 4096-byte buffer more may be read.
constexpr std::size_t kFirstLineLimit = 64 * 1024;

// Both labels are percent-encoded, so a ';' or '=' inside a label cannot add attributes to the
// URI.
std::string LabelUri(std::string_view token_label, std::string_view object_label) {
  return "pkcs11:token=" + AgentPrivateKeyReference::PercentEncodePkcs11Value(token_label) +
         ";object=" + AgentPrivateKeyReference::PercentEncodePkcs11Value(object_label) + ";type=private";
}

}  // namespace

std::string AgentPrivateKeyReference::PercentEncodePkcs11Value(std::string_view value) {
  return Base::PercentEncode(value);
}

std::string AgentPrivateKeyReference::BuildPkcs11Uri() const {
  // A stored URI is returned as it stands, handle attributes included; only a blank one falls back
  // to the labels.
  if (!Base::IsBlank(Pkcs11Uri)) return Pkcs11Uri;
  return LabelUri(TokenLabel, ObjectLabel);
}

std::string AgentPrivateKeyReference::BuildOpenSslPkcs11Uri() const {
  // With both labels known, the stored URI is not consulted, so any handles it carries never reach
  // OpenSSL.
  if (!Base::IsBlank(TokenLabel) && !Base::IsBlank(ObjectLabel)) return LabelUri(TokenLabel, ObjectLabel);

  const std::string full = BuildPkcs11Uri();
  std::string_view uri = Base::Trim(full);
  // The scheme is kept aside, so that a handle written as the first attribute
  // ("pkcs11:handle=3;...") is dropped like any other.
  std::string scheme;
  // 7 is the length of "pkcs11:"; the scheme keeps the case it was written in.
  if (Base::StartsWithIgnoreCase(uri, "pkcs11:")) {
    scheme = std::string(uri.substr(0, 7));
    uri.remove_prefix(7);
  }
  std::string joined;
  std::size_t start = 0;
  // The <= lets the part after the last ';' be processed; an empty uri yields one empty part that
  // is skipped. For example "pkcs11:handle=3;token=t;;object=o" gives "pkcs11:token=t;object=o".
  while (start <= uri.size()) {
    std::size_t end = uri.find(';', start);
    if (end == std::string_view::npos) end = uri.size();
    const std::string_view part = Base::Trim(uri.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    if (Base::StartsWithIgnoreCase(part, "handle=") || Base::StartsWithIgnoreCase(part, "public=")) continue;
    if (!joined.empty()) joined.push_back(';');
    joined.append(part);
  }
  return scheme + joined;
}

bool AgentPrivateKeyReference::IsKeyReferencePath(std::string_view path) noexcept {
  // The length test rejects paths shorter than ".keyref" before the suffix comparison.
  if (Base::IsBlank(path) || path.size() < kKeyReferenceSuffix.size()) return false;
  return Base::EndsWithIgnoreCase(path, kKeyReferenceSuffix);
}

bool AgentPrivateKeyReference::LooksLikePemPrivateKeyFile(std::string_view path) {
  if (Base::IsBlank(path) || IsKeyReferencePath(path)) return false;
  const std::string file(path);
  struct stat st {};
  // Missing paths, directories and devices are never opened.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a denied open throws; any other open failure, such as a file removed since the stat,
    // gives false.
    if (errno == EACCES || errno == EPERM) {
      throw Diagnostics::IoError("Access to the key file " + file + " was denied.");
    }
    return false;
  }
  std::string first_line;
  char buffer[4096];
  bool failed = false;
  while (first_line.size() < kFirstLineLimit) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // An interrupted read is retried rather than treated as failure.
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (got == 0) break;
    first_line.append(buffer, static_cast<std::size_t>(got));
    // Stops after the first chunk holding a newline; the bytes past it are cut below.
    if (first_line.find('\n') != std::string::npos) break;
  }
  ::close(fd);
  if (failed) return false;
  if (auto newline = first_line.find('\n'); newline != std::string::npos) first_line.resize(newline);
  // The markers may sit anywhere in the first line and match in any case.
  return Base::ContainsIgnoreCase(first_line, "BEGIN PRIVATE KEY") ||
         Base::ContainsIgnoreCase(first_line, "BEGIN RSA PRIVATE KEY") ||
         Base::ContainsIgnoreCase(first_line, "BEGIN EC PRIVATE KEY");
}

std::string AgentPrivateKeyReferencePath::Normalize(std::string_view key_output_path) {
  if (Base::IsBlank(key_output_path)) throw Diagnostics::ArgumentError("Key output path is required.");
  std::string path(key_output_path);
  // A path that is already a key-reference path is returned untrimmed and unchanged.
  if (AgentPrivateKeyReference::IsKeyReferencePath(path)) return path;
  // The ".key" test is made by hand: the byte four from the end must be a dot and the last three
  // letters match in any case. "agent.KEY" becomes "agent.keyref", while "agent.pem" becomes
  // "agent.pem.keyref".
  if (path.size() >= 4 && path.compare(path.size() - 4, 1, ".") == 0 &&
      Base::EqualsIgnoreCase(std::string_view(path).substr(path.size() - 3), "key")) {
    path.resize(path.size() - 4);
  }
  return path + ".keyref";
}

}  // namespace Varnel::Shared::Keys
