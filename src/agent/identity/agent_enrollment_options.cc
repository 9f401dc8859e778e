/*
 * Fills AgentEnrollmentOptions from the raw argument list by walking it once and looking each
 * argument up in a fixed table of option names. A matched name takes the following argument as its
 * value. The output directory is derived from the first non-blank one of the three output-path
 * options, after the same normalization the plan uses.
 */
#include "agent/identity/agent_enrollment_options.h"

#include <filesystem>
#include <utility>

#include "shared/base/ascii_text.h"

namespace Varnel::Agent::Identity {
namespace {

using Shared::Base::IsBlank;
using Shared::Base::Trim;
using Shared::Base::TrimEnd;

// Looks the name up linearly, with an exact and case-sensitive comparison. It returns a pointer to
// the matching member of `options`, or nullptr for any other argument.
std::optional<std::string>* Slot(AgentEnrollmentOptions& options, std::string_view name) {
  static constexpr std::pair<std::string_view, std::optional<std::string> AgentEnrollmentOptions::*> kOptions[] = {
      {"--server", &AgentEnrollmentOptions::Server},
      {"--token", &AgentEnrollmentOptions::Token},
      {"--identity-path", &AgentEnrollmentOptions::IdentityPath},
      {"--certificate-storage-path", &AgentEnrollmentOptions::CertificateStoragePath},
      {"--storage-path", &AgentEnrollmentOptions::StoragePath},
      {"--cert-out", &AgentEnrollmentOptions::CertOut},
      {"--key-out", &AgentEnrollmentOptions::KeyOut},
      {"--ca-out", &AgentEnrollmentOptions::CaOut},
      {"--config-path", &AgentEnrollmentOptions::ConfigPath},
      {"--key-custody", &AgentEnrollmentOptions::KeyCustody},
  };
  for (const auto& [option_name, member] : kOptions) {
    if (option_name == name) return &(options.*member);
  }
  return nullptr;
}

}  // namespace

AgentEnrollmentOptions AgentEnrollmentOptions::Parse(std::span<const std::string> args) {
  AgentEnrollmentOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::optional<std::string>* slot = Slot(options, args[i]);
    // An unknown argument, or an option in the last position, is skipped. Otherwise the value is
    // consumed by pre-incrementing i, so it is never read as an option name. In "--server --token"
    // the server becomes "--token".
    if (slot == nullptr || i + 1 >= args.size()) continue;
    *slot = args[++i];
  }
  return options;
}

bool AgentEnrollmentOptions::IsGiven(const std::optional<std::string>& option) {
  return option.has_value() && !IsBlank(*option);
}

std::optional<std::string> AgentEnrollmentOptions::OutputDirectory() const {
  for (const auto* option : {&CertOut, &KeyOut, &CaOut}) {
    if (!IsGiven(*option)) continue;
    const std::filesystem::path path(NormalizeOutputPath(**option));
    // A bare file name such as "c.pem" has an empty parent, so "." is used instead.
    return path.parent_path().empty() ? std::string(".") : path.parent_path().string();
  }
  return std::nullopt;
}

// Trimming runs first so that the CR LF becomes the true end of the text before TrimEnd strips it.
std::string NormalizeOutputPath(std::string_view path) { return std::string(TrimEnd(Trim(path), "\r\n")); }

}  // namespace Varnel::Agent::Identity
