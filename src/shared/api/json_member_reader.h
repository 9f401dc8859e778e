// Reads the members of a JSON object for the strict record readers (the
// cloud records, the mesh documents): names match exactly, a missing member
// leaves the target as it is, a JSON null empties an optional target, and a
// value of another type is refused with a JsonError in the reader's own
// wording. GUIDs are taken only in the 36-character hyphenated form (hex
// digits in any case) and kept lower-cased.
//
// A value type holding the wording; any thread.
#ifndef VARNEL_SHARED_API_JSON_MEMBER_READER_H_
#define VARNEL_SHARED_API_JSON_MEMBER_READER_H_

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace Varnel::Shared::Api {

class JsonMemberReader {
 public:
  using Json = nlohmann::json;
  // The sentence refusing member `name`, which must be `expected` ("a
  // string", or the reader's GUID phrase).
  using Sentence = std::string (*)(std::string_view name, std::string_view expected);

  constexpr JsonMemberReader(Sentence sentence, std::string_view guid_phrase)
      : sentence_(sentence), guid_phrase_(guid_phrase) {}

  // The member, or null when absent.
  static const Json* Find(const Json& object, std::string_view name);

  // Throws the JsonError for `name`, which must be `expected`.
  [[noreturn]] void Refuse(std::string_view name, std::string_view expected) const;

  // A string or null.
  void ReadOptionalString(const Json& object, std::string_view name, std::optional<std::string>& target) const;
  // A string; null is refused.
  void ReadString(const Json& object, std::string_view name, std::string& target) const;
  // A GUID string or null.
  void ReadOptionalGuid(const Json& object, std::string_view name, std::optional<std::string>& target) const;
  // A GUID string; null is refused.
  void ReadGuid(const Json& object, std::string_view name, std::string& target) const;
  std::string ReadGuid(const Json& value, std::string_view name) const;

 private:
  Sentence sentence_;
  std::string_view guid_phrase_;
};

}  // namespace Varnel::Shared::Api

#endif  // VARNEL_SHARED_API_JSON_MEMBER_READER_H_
