/*
 * Reads single members out of a parsed JSON object. Every method first finds the member by its
 * exact name and returns without touching the target when the member is absent. A value of the
 * wrong type goes to Refuse, which builds the sentence through the function pointer given at
 * construction. All the GUID readers go through the value-level ReadGuid, so they accept and
 * refuse the same texts.
 */
#include "shared/api/json_member_reader.h"

#include "shared/crypto/guid_text.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Api {

const JsonMemberReader::Json* JsonMemberReader::Find(const Json& object, std::string_view name) {
  // The key must match exactly and in case, so "Enabled" does not find "enabled".
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

void JsonMemberReader::Refuse(std::string_view name, std::string_view expected) const {
  throw Diagnostics::JsonError(sentence_(name, expected));
}

void JsonMemberReader::ReadOptionalString(const Json& object, std::string_view name,
                                          std::optional<std::string>& target) const {
  const Json* value = Find(object, name);
  if (value == nullptr) return;
  if (value->is_null()) {
    target.reset();
  } else if (value->is_string()) {
    target = value->get<std::string>();
  } else {
    Refuse(name, "a string");
  }
}

void JsonMemberReader::ReadString(const Json& object, std::string_view name, std::string& target) const {
  const Json* value = Find(object, name);
  if (value == nullptr) return;
  if (!value->is_string()) Refuse(name, "a string");
  // Only a string gets here, because Refuse never returns.
  target = value->get<std::string>();
}

std::string JsonMemberReader::ReadGuid(const Json& value, std::string_view name) const {
  std::optional<std::string> guid =
      value.is_string() ? Crypto::TryParseHyphenatedGuid(value.get_ref<const std::string&>()) : std::nullopt;
  // A value that is not a string never reaches the parser, so a number or a null is refused with
  // the GUID phrase rather than "a string". Refuse does not return, so the dereference below runs
  // only on a parsed GUID.
  if (!guid) Refuse(name, guid_phrase_);
  return std::move(*guid);
}

void JsonMemberReader::ReadOptionalGuid(const Json& object, std::string_view name,
                                        std::optional<std::string>& target) const {
  const Json* value = Find(object, name);
  if (value == nullptr) return;
  if (value->is_null()) {
    target.reset();
  } else {
    target = ReadGuid(*value, name);
  }
}

void JsonMemberReader::ReadGuid(const Json& object, std::string_view name, std::string& target) const {
  // An absent member keeps the target, while a null reaches the value-level ReadGuid and is
  // refused.
  if (const Json* value = Find(object, name)) target = ReadGuid(*value, name);
}

}  // namespace Varnel::Shared::Api
