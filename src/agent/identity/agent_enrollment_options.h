// The options of the `enroll` command and of the one-time enrollment at
// start-up, as given on the command line.
//
// Each option takes the next argument as its value; options are matched
// exactly and case-sensitively; an option at the end without a value and
// every unknown argument are ignored; a repeated option keeps its last value.
// A plain value; any thread.
#ifndef VARNEL_AGENT_IDENTITY_AGENT_ENROLLMENT_OPTIONS_H_
#define VARNEL_AGENT_IDENTITY_AGENT_ENROLLMENT_OPTIONS_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Varnel::Agent::Identity {

struct AgentEnrollmentOptions {
  std::optional<std::string> Server;                  // --server
  std::optional<std::string> Token;                   // --token
  std::optional<std::string> IdentityPath;            // --identity-path
  std::optional<std::string> CertificateStoragePath;  // --certificate-storage-path
  std::optional<std::string> StoragePath;             // --storage-path
  std::optional<std::string> CertOut;                 // --cert-out
  std::optional<std::string> KeyOut;                  // --key-out
  std::optional<std::string> CaOut;                   // --ca-out
  std::optional<std::string> ConfigPath;              // --config-path
  std::optional<std::string> KeyCustody;              // --key-custody

  static AgentEnrollmentOptions Parse(std::span<const std::string> args);

  // Whether an option was given with a value that is not blank.
  static bool IsGiven(const std::optional<std::string>& option);

  // The directory of the first of --cert-out, --key-out, --ca-out that was
  // given (normalized), or nullopt.
  std::optional<std::string> OutputDirectory() const;
};

// Trims white space, then trailing carriage returns and line feeds.
std::string NormalizeOutputPath(std::string_view path);

}  // namespace Varnel::Agent::Identity

#endif  // VARNEL_AGENT_IDENTITY_AGENT_ENROLLMENT_OPTIONS_H_
