/*
 * Looks up members of a JSON object under more than one spelling and reads non-blank strings or
 * string lists from them. FindMember does the lookup. The two TryRead methods clear their output,
 * then report success only for non-blank values. ReadPrimaryDnsName and ReadDnsNames try their
 * spellings in a fixed order and stop at the first that yields a value.
 */
#include "agent/sync/agent_manifest_json_reader.h"

#include <nlohmann/json.hpp>

#include "shared/base/ascii_text.h"

namespace Varnel::Agent::Sync {

using Shared::Base::IsBlank;
using Shared::Base::Trim;

const nlohmann::json* AgentManifestJsonReader::FindMember(const nlohmann::json& object, std::string_view snake_name,
                                                          std::string_view camel_name) {
  // A non-object yields null, so every reader below returns its empty result for it.
  if (!object.is_object()) return nullptr;
  auto it = object.find(snake_name);
  if (it != object.end()) return &*it;
  // An empty camel name means a single lookup.
  if (camel_name.empty()) return nullptr;
  it = object.find(camel_name);
  return it != object.end() ? &*it : nullptr;
}

bool AgentManifestJsonReader::TryReadStringProperty(const nlohmann::json& object, std::string_view name,
                                                    std::string& value) {
  value.clear();
  const nlohmann::json* member = FindMember(object, name);
  if (member == nullptr || !member->is_string()) return false;
  // The value is handed out even when blank, yet false is returned for it.
  value = member->get_ref<const std::string&>();
  return !IsBlank(value);
}

bool AgentManifestJsonReader::TryReadStringArrayProperty(const nlohmann::json& object, std::string_view name,
                                                         std::vector<std::string>& values) {
  values.clear();
  const nlohmann::json* member = FindMember(object, name);
  if (member == nullptr || !member->is_array()) return false;
  for (const auto& element : *member) {
    if (element.is_string() && !IsBlank(element.get_ref<const std::string&>())) {
      values.push_back(element.get<std::string>());
    }
  }
  return !values.empty();
}

std::string AgentManifestJsonReader::ReadPrimaryDnsName(const nlohmann::json& object) {
  std::string value;
  // A blank value under an earlier spelling falls through to the next spelling. The value found is
  // returned untrimmed.
  for (std::string_view name : {"primary_dns_name", "primaryDnsName", "primaryDNSName"}) {
    if (TryReadStringProperty(object, name, value)) return value;
  }
  return std::string();
}

std::vector<std::string> AgentManifestJsonReader::ReadDnsNames(const nlohmann::json& object,
                                                               std::string_view fallback_primary_dns_name) {
  std::vector<std::string> values;
  for (std::string_view name : {"dns_names", "dnsNames", "DNSNames"}) {
    // Each try clears `values`, so a spelling holding only blank elements leaves nothing behind.
    if (TryReadStringArrayProperty(object, name, values)) return values;
  }
  // Fallback "  a.example " gives {"a.example"}; an empty fallback gives a list holding one empty
  // string.
  return {std::string(Trim(fallback_primary_dns_name))};
}

}  // namespace Varnel::Agent::Sync
