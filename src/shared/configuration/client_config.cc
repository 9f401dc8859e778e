/*
 * Implements the environment side of ClientConfig. ProcessEnvironment wraps getenv as an
 * EnvironmentLookup. ApplyEnvironmentOverrides sets the mesh switch from TOVRIN_MESH_ENABLED,
 * falling back to the deprecated name with a warning, and parses its value through
 * ParseEnvironmentBool.
 */
#include "shared/configuration/client_config.h"

#include <cstdlib>
#include <iostream>
#include <ostream>

#include "shared/base/ascii_text.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Configuration {
namespace {

constexpr std::string_view kMeshVariable = "TOVRIN_MESH_ENABLED";
constexpr std::string_view kLegacyMeshVariable = "REACHABILITY_MESH_ENABLED";

}  // namespace

EnvironmentLookup ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // Copies the value into a std::string, so the result does not depend on the environment's own
    // buffer.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

void ClientConfig::ApplyEnvironmentOverrides(ClientConfig& config) {
  ApplyEnvironmentOverrides(config, ProcessEnvironment(), std::cerr);
}

void ClientConfig::ApplyEnvironmentOverrides(ClientConfig& config, const EnvironmentLookup& environment,
                                             std::ostream& standard_error) {
  // Records which variable supplied the value, so an error names the one actually read.
  std::string_view used = kMeshVariable;
  std::optional<std::string> value = environment(kMeshVariable);
  // A blank current variable counts as unset, so the deprecated one is tried next.
  if (!value.has_value() || Base::IsBlank(*value)) {
    used = kLegacyMeshVariable;
    value = environment(kLegacyMeshVariable);
    // With neither variable set, the configured value stays unchanged.
    if (!value.has_value() || Base::IsBlank(*value)) return;
    standard_error << "[agent] REACHABILITY_MESH_ENABLED is deprecated; use TOVRIN_MESH_ENABLED.\n";
    standard_error.flush();
  }
  config.TovrinMeshEnabled = ParseEnvironmentBool(*value, used);
}

bool ClientConfig::ParseEnvironmentBool(std::string_view value, std::string_view variable_name) {
  // For example, " YES " gives true. "2" throws, quoting the original untrimmed text.
  const std::string word = Base::ToLowerAscii(Base::Trim(value));
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  throw Diagnostics::FormatError(std::string(variable_name) + " must be true or false (got '" + std::string(value) +
                                 "').");
}

}  // namespace Varnel::Shared::Configuration
