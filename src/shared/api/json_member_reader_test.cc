/*
 * Checks the member reader on one object that holds a string, a null, a number, an upper-case GUID
 * and a braced GUID. A local sentence function is used so that each refusal text can be compared
 * word for word.
 */
#include "shared/api/json_member_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Api {
namespace {

using Json = JsonMemberReader::Json;

std::string Sentence(std::string_view name, std::string_view expected) {
  return std::string(name) + " must be " + std::string(expected) + ".";
}
constexpr JsonMemberReader kReader(Sentence, "a GUID");

// Returns the JsonError text, or "(accepted)" when the read does not throw, so an accepted read
// fails against any expected sentence.
std::string RefusalOf(const std::function<void()>& read) {
  try {
    read();
  } catch (const Diagnostics::JsonError& error) {
    return error.Message();
  }
  return "(accepted)";
}

TEST(JsonMemberReaderTest, MissingKeepsNullEmptiesWrongTypesAreRefusedInTheReadersWords) {
  const Json object = Json::parse(R"({"s":"text","n":null,"i":7,
                                       "g":"6F9619FF-8B86-D011-B42D-00C04FC964FF","b":"{6f9619ff-8b86-d011-b42d-00c04fc964ff}"})");
  // Starts engaged so that the absent read can show the target kept as it was, and the null read
  // can show it emptied.
  std::optional<std::string> optional = "kept";
  kReader.ReadOptionalString(object, "absent", optional);
  EXPECT_EQ(optional, "kept");
  kReader.ReadOptionalString(object, "n", optional);
  EXPECT_EQ(optional, std::nullopt);
  kReader.ReadOptionalString(object, "s", optional);
  EXPECT_EQ(optional, "text");
  // The upper-case GUID "g" comes back lower-cased.
  kReader.ReadOptionalGuid(object, "g", optional);
  EXPECT_EQ(optional, "6f9619ff-8b86-d011-b42d-00c04fc964ff");

  std::string text = "kept";
  kReader.ReadString(object, "absent", text);
  EXPECT_EQ(text, "kept");
  // The required string reader refuses null, while the optional reader above accepted it.
  EXPECT_EQ(RefusalOf([&] { kReader.ReadString(object, "n", text); }), "n must be a string.");
  EXPECT_EQ(RefusalOf([&] { kReader.ReadOptionalString(object, "i", optional); }), "i must be a string.");
  // Only the hyphenated form: braces, numbers and null are no GUID.
  EXPECT_EQ(RefusalOf([&] { kReader.ReadOptionalGuid(object, "b", optional); }), "b must be a GUID.");
  EXPECT_EQ(RefusalOf([&] { kReader.ReadOptionalGuid(object, "i", optional); }), "i must be a GUID.");
  EXPECT_EQ(RefusalOf([&] { kReader.ReadGuid(object, "n", text); }), "n must be a GUID.");
}

}  // namespace
}  // namespace Varnel::Shared::Api
