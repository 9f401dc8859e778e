// Lets an error message reach an operator only when it carries no internal
// detail (database, query, stack or exception wording), else replaces it by a
// generic sentence.
//
// Stateless; any thread.
#ifndef VARNEL_SHARED_API_MANAGEMENT_API_ERRORS_H_
#define VARNEL_SHARED_API_MANAGEMENT_API_ERRORS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace Varnel::Shared::Api {

class ManagementApiErrors {
 public:
  ManagementApiErrors() = delete;

  static constexpr std::string_view kGenericMessage =
      "The operation could not be completed. Try again or contact support.";
  // Longest message let through, in characters (UTF-8 code points).
  static constexpr std::size_t kMaxOperatorMessageLength = 512;

  // The message when IsOperatorSafeMessage holds, else kGenericMessage.
  static std::string MapArgument(std::string_view message);

  // Not blank, at most kMaxOperatorMessageLength characters, and no
  // infrastructure detail.
  static bool IsOperatorSafeMessage(std::string_view message);

  // Whether any infrastructure-detail entry occurs (see the .cc for the list).
  static bool ContainsInfrastructureDetail(std::string_view message);

  // Whether any common exception type name occurs (case-sensitive).
  static bool ContainsCommonExceptionTypeName(std::string_view message);
};

}  // namespace Varnel::Shared::Api

#endif  // VARNEL_SHARED_API_MANAGEMENT_API_ERRORS_H_
