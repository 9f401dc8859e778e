// Lenient readers of a request body's members for the test server's routes:
// a missing member or one of another type reads as absent, so a route
// answers a malformed request instead of throwing on the server thread.
// Stateless; any thread.
#ifndef VARNEL_TESTING_SERVER_JSON_MEMBERS_H_
#define VARNEL_TESTING_SERVER_JSON_MEMBERS_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace Varnel::Testing {

// The string member `name` of `body`, or nullopt.
inline std::optional<std::string> OptionalStringMember(const nlohmann::json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The string member `name` of `body`, or "".
inline std::string StringMember(const nlohmann::json& body, const char* name) {
  return OptionalStringMember(body, name).value_or("");
}

}  // namespace Varnel::Testing

#endif  // VARNEL_TESTING_SERVER_JSON_MEMBERS_H_
