// Small readers for members of the server's certificate JSON (manifest rows
// and catalogue detail), which may be spelled in snake_case or camelCase.
//
// Stateless; any thread.
#ifndef VARNEL_AGENT_SYNC_AGENT_MANIFEST_JSON_READER_H_
#define VARNEL_AGENT_SYNC_AGENT_MANIFEST_JSON_READER_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace Varnel::Agent::Sync {

class AgentManifestJsonReader {
 public:
  // `value` is set to "" first; when the member exists and is a string it is
  // handed out (even blank), and true is returned only when it is not blank.
  // `object` must be a JSON object.
  static bool TryReadStringProperty(const nlohmann::json& object, std::string_view name, std::string& value);

  // Collects the member's string elements that are not blank, in order,
  // skipping others; true when at least one was collected.
  static bool TryReadStringArrayProperty(const nlohmann::json& object, std::string_view name,
                                         std::vector<std::string>& values);

  // The first of "primary_dns_name", "primaryDnsName", "primaryDNSName" that
  // holds a non-blank string, as sent; "" when none does.
  static std::string ReadPrimaryDnsName(const nlohmann::json& object);

  // The first of "dns_names", "dnsNames", "DNSNames" with at least one name;
  // else a list holding only the trimmed fallback.
  static std::vector<std::string> ReadDnsNames(const nlohmann::json& object, std::string_view fallback_primary_dns_name);

  // The member named `snake_name` when present, else `camel_name` when
  // present, else null.
  static const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view snake_name,
                                          std::string_view camel_name = {});
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_AGENT_MANIFEST_JSON_READER_H_
