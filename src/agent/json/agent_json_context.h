// Turns the agent's request records into their JSON text: properties in
// declaration order, snake_case names, every property written (absent values
// as null), no indentation, UTF-8. Enumerations are written as their
// lower-case words; a custody profile outside its two values throws
// JsonError "unknown custody profile.", a key algorithm outside its set is
// written as "either".
//
// Stateless; any thread.
#ifndef VARNEL_AGENT_JSON_AGENT_JSON_CONTEXT_H_
#define VARNEL_AGENT_JSON_AGENT_JSON_CONTEXT_H_

#include <string>
#include <string_view>

#include "agent/http/agent_http_contracts.h"

namespace Varnel::Agent::Json {

class AgentJsonContext {
 public:
  AgentJsonContext() = delete;

  // The content type the callers post these bodies with.
  static constexpr std::string_view kContentType = "application/json; charset=utf-8";

  static std::string Serialize(const Http::AgentEnrollRequest& request);
  static std::string Serialize(const Http::AgentCredentialRenewRequest& request);
  static std::string Serialize(const Http::AgentCredentialRotateRequest& request);
  static std::string Serialize(const Http::AgentCsrSubjectOverrideRequest& request);
  static std::string Serialize(const Http::AgentCertificateIssueRequest& request);
  static std::string Serialize(const Http::AgentRecordIssueDenialRequest& request);
};

}  // namespace Varnel::Agent::Json

#endif  // VARNEL_AGENT_JSON_AGENT_JSON_CONTEXT_H_
