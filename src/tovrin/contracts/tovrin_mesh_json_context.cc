/*
 * Converts the mesh records to and from JSON text, writing through CompactJsonWriter and reading
 * nlohmann::json trees through JsonMemberReader and local helpers that fill one record field each.
 * Writers emit every field of a record in order, with absent optionals as null. Each read first
 * bounds nesting with CheckDepth on the raw text. Probe batches and inventories are then parsed
 * whole and read from the tree. A measurement plan is parsed through PlanReader's callback, which
 * reads each entry as it completes and keeps only the plan's outline for Finish to check. Every
 * refusal surfaces as JsonError.
 */
#include "tovrin/contracts/tovrin_mesh_json_context.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "shared/api/json_member_reader.h"
#include "shared/diagnostics/errors.h"
#include "tovrin/contracts/compact_json_writer.h"

namespace Varnel::Tovrin::Contracts {
namespace {

using Json = nlohmann::json;
using Shared::Diagnostics::JsonError;

// ---- Writing ------------------------------------------------------------

void WriteHop(CompactJsonWriter& w, const TovrinTracerouteHopItem& hop) {
  // Hop members go out in the record's field order; rtt, loss, hostname and asn write null when
  // absent, while hop_index and hop_ip are always values.
  w.BeginObject();
  w.Name("hop_index"), w.Integer(hop.hop_index);
  w.Name("hop_ip"), w.String(hop.hop_ip);
  w.Name("rtt_ms"), w.OptionalNumber(hop.rtt_ms);
  w.Name("loss_percent"), w.OptionalNumber(hop.loss_percent);
  w.Name("reverse_hostname"), w.OptionalString(hop.reverse_hostname);
  w.Name("asn"), w.OptionalInteger(hop.asn);
  w.EndObject();
}

void WriteResult(CompactJsonWriter& w, const TovrinProbeResultItem& r) {
  w.BeginObject();
  // The tests expect this converter to cut the time to milliseconds without rounding, so a
  // read-back can differ below a millisecond.
  w.Name("timestamp_utc"), w.String(TovrinUtcDateTimeJsonConverter::Write(r.timestamp_utc));
  w.Name("test_key"), w.OptionalString(r.test_key);
  w.Name("protocol_kind"), w.String(TovrinProtocolKindJsonConverter::Write(r.protocol_kind));
  w.Name("ip_version_kind"), w.String(TovrinIpVersionKindJsonConverter::Write(r.ip_version_kind));
  w.Name("status_kind"), w.String(TovrinProbeStatusKindJsonConverter::Write(r.status_kind));
  w.Name("target_host"), w.OptionalString(r.target_host);
  w.Name("target_agent_id"), w.OptionalString(r.target_agent_id);
  w.Name("rtt_ms"), w.OptionalNumber(r.rtt_ms);
  w.Name("loss_percent"), w.OptionalNumber(r.loss_percent);
  w.Name("error_phase_kind"), w.OptionalString(r.error_phase_kind);
  w.Name("path_hash"), w.OptionalString(r.path_hash);
  w.Name("asn_path"), w.OptionalString(r.asn_path);
  w.Name("trace_id"), w.OptionalString(r.trace_id);
  w.Name("source_agent_id"), w.OptionalString(r.source_agent_id);
  // The optional kind has no Optional writer call, so null is written by hand and the converter
  // only ever sees a present kind.
  w.Name("path_direction_kind");
  if (r.path_direction_kind) {
    w.String(TovrinPathDirectionKindJsonConverter::Write(*r.path_direction_kind));
  } else {
    w.Null();
  }
  w.Name("path_round_id"), w.OptionalString(r.path_round_id);
  // Absent hops write null and an empty vector writes [], a difference ReadResult keeps on the way
  // back.
  w.Name("hops");
  if (r.hops) {
    w.BeginArray();
    for (const TovrinTracerouteHopItem& hop : *r.hops) WriteHop(w, hop);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

void WriteEntry(CompactJsonWriter& w, const TovrinMeasurementPlanEntry& e) {
  w.BeginObject();
  w.Name("test_key"), w.OptionalString(e.test_key);
  w.Name("protocol_kind"), w.String(TovrinProtocolKindJsonConverter::Write(e.protocol_kind));
  w.Name("ip_version_kind"), w.String(TovrinIpVersionKindJsonConverter::Write(e.ip_version_kind));
  w.Name("target_host"), w.OptionalString(e.target_host);
  w.Name("target_port"), w.OptionalInteger(e.target_port);
  w.Name("interval_seconds"), w.Integer(e.interval_seconds);
  w.Name("section_kind"), w.OptionalString(e.section_kind);
  w.Name("triangulation_country_code"), w.OptionalString(e.triangulation_country_code);
  w.Name("path_round_id"), w.OptionalString(e.path_round_id);
  w.EndObject();
}

// ---- Reading ------------------------------------------------------------

// Refuses nesting deeper than the limit before the parser builds anything.
void CheckDepth(std::string_view text) {
  // Scans the raw text without parsing. A bracket counts only outside string literals, and a
  // backslash inside a string skips the next character, so an escaped quote cannot end the string
  // early. In {"x":"[["} the depth peaks at 1.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // Fires on the opening bracket that makes the 65th level, so 64 nested containers still
      // pass.
      if (++depth > TovrinMeshJsonContext::kMaxDepth) {
        throw JsonError("The JSON value is nested deeper than 64 levels.");
      }
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
}

// Depth is checked before parsing, so over-deep input never reaches the parser. A parse failure
// becomes a JsonError with the fixed prefix the tests match. nlohmann's default settings refuse
// comments and trailing commas.
Json Parse(std::string_view text) {
  CheckDepth(text);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& error) {
    throw JsonError(std::string("The JSON value could not be read: ") + error.what());
  }
}

// Sentence("target_host", "a string") gives "The JSON value of 'target_host' must be a string.".
std::string Sentence(std::string_view name, std::string_view expected) {
  return "The JSON value of '" + std::string(name) + "' must be " + std::string(expected) + ".";
}

constexpr Shared::Api::JsonMemberReader kMembers(Sentence, "a GUID in the form 00000000-0000-0000-0000-000000000000");

// Marked noreturn so callers such as ToInt32 can end on it with no value to return.
[[noreturn]] void WrongType(std::string_view name, std::string_view expected) { kMembers.Refuse(name, expected); }

// Gives nullptr for an absent member, which the local readers below treat as keeping the field's
// current value; a present null is examined like any other value.
const Json* Find(const Json& object, std::string_view name) { return Shared::Api::JsonMemberReader::Find(object, name); }

// The `what` text names where the value sits, so a non-object entry reads "The JSON value of
// 'entries' must be an object." and a non-object root names 'measurement plan' or similar.
const Json& RequireObject(const Json& value, std::string_view what) {
  if (!value.is_object()) WrongType(what, "an object");
  return value;
}

void ReadOptionalString(const Json& object, std::string_view name, std::optional<std::string>& target) {
  kMembers.ReadOptionalString(object, name, target);
}

void ReadString(const Json& object, std::string_view name, std::string& target) {
  kMembers.ReadString(object, name, target);
}

std::int32_t ToInt32(const Json& value, std::string_view name) {
  // nlohmann stores a non-negative integer as unsigned, so that branch checks only the upper
  // bound; 4294967296 lands there and exceeds the int32 maximum. Floats such as 60.5, strings such
  // as "443" and null all fail is_number_integer and fall through to the refusal.
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return static_cast<std::int32_t>(number);
      }
    } else {
      const auto number = value.get<std::int64_t>();
      if (number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max()) {
        return static_cast<std::int32_t>(number);
      }
    }
  }
  WrongType(name, "a whole number within the 32-bit range");
}

void ReadInt32(const Json& object, std::string_view name, std::int32_t& target) {
  // An absent member keeps the default, so interval_seconds stays 60, but a present null is
  // refused because ToInt32 takes only integers.
  if (const Json* value = Find(object, name)) target = ToInt32(*value, name);
}

void ReadOptionalInt32(const Json& object, std::string_view name, std::optional<std::int32_t>& target) {
  const Json* value = Find(object, name);
  if (value == nullptr) return;
  if (value->is_null()) {
    target.reset();
  } else {
    target = ToInt32(*value, name);
  }
}

void ReadOptionalDouble(const Json& object, std::string_view name, std::optional<double>& target) {
  const Json* value = Find(object, name);
  if (value == nullptr) return;
  if (value->is_null()) {
    target.reset();
  } else if (value->is_number()) {
    target = value->get<double>();
  } else {
    WrongType(name, "a number");
  }
}

// The text a kind reader gets: the string, absent for a JSON null; any other
// token is refused.
std::optional<std::string_view> KindText(const Json& value, std::string_view name) {
  // Null becomes nullopt so the kind converter words the refusal, as in "protocol kind is
  // required.". The returned view points into the JSON value and is used at once by ReadKind.
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) WrongType(name, "a string");
  return value.get_ref<const std::string&>();
}

// Converter must be named; Kind is deduced from the target. An absent member keeps the record's
// default kind, such as Icmp or Ipv4 in a bare entry.
template <typename Converter, typename Kind>
void ReadKind(const Json& object, std::string_view name, Kind& target) {
  if (const Json* value = Find(object, name)) target = Converter::Read(KindText(*value, name));
}

void ReadOptionalGuid(const Json& object, std::string_view name, std::optional<std::string>& target) {
  // The plan tests show an upper-case GUID stored lower-cased, and one without hyphens or in
  // braces refused with the GUID sentence given to kMembers.
  kMembers.ReadOptionalGuid(object, name, target);
}

void ReadOptionalStringArray(const Json& object, std::string_view name,
                             std::optional<std::vector<std::string>>& target) {
  const Json* value = Find(object, name);
  if (value == nullptr) return;
  if (value->is_null()) {
    target.reset();
    return;
  }
  if (!value->is_array()) WrongType(name, "an array");
  // Strings are gathered aside and assigned only at the end, so a non-string item throws before
  // the target is touched.
  std::vector<std::string> texts;
  for (const Json& item : *value) {
    if (!item.is_string()) WrongType(name, "an array of strings");
    texts.push_back(item.get<std::string>());
  }
  target = std::move(texts);
}

TovrinMeasurementPlanEntry ReadEntry(const Json& value) {
  // Fields are read in the record's order, and the first refusal throws out of the whole entry;
  // PlanReader::Element catches it and records the entry as rejected.
  const Json& object = RequireObject(value, "entries");
  TovrinMeasurementPlanEntry entry;
  ReadOptionalString(object, "test_key", entry.test_key);
  ReadKind<TovrinProtocolKindJsonConverter>(object, "protocol_kind", entry.protocol_kind);
  ReadKind<TovrinIpVersionKindJsonConverter>(object, "ip_version_kind", entry.ip_version_kind);
  ReadOptionalString(object, "target_host", entry.target_host);
  ReadOptionalInt32(object, "target_port", entry.target_port);
  ReadInt32(object, "interval_seconds", entry.interval_seconds);
  ReadOptionalString(object, "section_kind", entry.section_kind);
  ReadOptionalString(object, "triangulation_country_code", entry.triangulation_country_code);
  ReadOptionalGuid(object, "path_round_id", entry.path_round_id);
  return entry;
}

TovrinTracerouteHopItem ReadHop(const Json& value) {
  const Json& object = RequireObject(value, "hops");
  TovrinTracerouteHopItem hop;
  ReadInt32(object, "hop_index", hop.hop_index);
  ReadString(object, "hop_ip", hop.hop_ip);
  ReadOptionalDouble(object, "rtt_ms", hop.rtt_ms);
  ReadOptionalDouble(object, "loss_percent", hop.loss_percent);
  ReadOptionalString(object, "reverse_hostname", hop.reverse_hostname);
  ReadOptionalInt32(object, "asn", hop.asn);
  return hop;
}

TovrinProbeResultItem ReadResult(const Json& value) {
  const Json& object = RequireObject(value, "results");
  TovrinProbeResultItem result;
  // A non-string time is passed on as missing, leaving the converter to judge it.
  if (const Json* time = Find(object, "timestamp_utc")) {
    result.timestamp_utc = TovrinUtcDateTimeJsonConverter::Read(
        time->is_string() ? std::optional<std::string_view>(time->get_ref<const std::string&>()) : std::nullopt);
  }
  ReadOptionalString(object, "test_key", result.test_key);
  ReadKind<TovrinProtocolKindJsonConverter>(object, "protocol_kind", result.protocol_kind);
  ReadKind<TovrinIpVersionKindJsonConverter>(object, "ip_version_kind", result.ip_version_kind);
  ReadKind<TovrinProbeStatusKindJsonConverter>(object, "status_kind", result.status_kind);
  ReadOptionalString(object, "target_host", result.target_host);
  ReadOptionalGuid(object, "target_agent_id", result.target_agent_id);
  ReadOptionalDouble(object, "rtt_ms", result.rtt_ms);
  ReadOptionalDouble(object, "loss_percent", result.loss_percent);
  ReadOptionalString(object, "error_phase_kind", result.error_phase_kind);
  ReadOptionalString(object, "path_hash", result.path_hash);
  ReadOptionalString(object, "asn_path", result.asn_path);
  ReadOptionalGuid(object, "trace_id", result.trace_id);
  ReadOptionalGuid(object, "source_agent_id", result.source_agent_id);
  // Null clears the direction; any other value goes through KindText, so a number is refused as
  // "must be a string".
  if (const Json* direction = Find(object, "path_direction_kind")) {
    if (direction->is_null()) {
      result.path_direction_kind.reset();
    } else {
      result.path_direction_kind =
          TovrinPathDirectionKindJsonConverter::Read(KindText(*direction, "path_direction_kind"));
    }
  }
  ReadOptionalGuid(object, "path_round_id", result.path_round_id);
  // One bad hop refuses the whole result, and through DeserializeProbeResultBatch the whole batch;
  // only plan entries are set aside one by one.
  if (const Json* hops = Find(object, "hops")) {
    if (hops->is_null()) {
      result.hops.reset();
    } else {
      if (!hops->is_array()) WrongType("hops", "an array");
      std::vector<TovrinTracerouteHopItem> items;
      for (const Json& hop : *hops) items.push_back(ReadHop(hop));
      result.hops = std::move(items);
    }
  }
  return result;
}

// Reads a measurement plan as the parser meets it. The parser's own tree
// keeps only the root object with "plan_hash" and an empty "entries": each
// element of "entries" is read into an entry (or a refusal) the moment it is
// complete and then dropped, elements past the limit are dropped unbuilt,
// and so are all other members and every element of a root that is not an
// object. A "plan_hash" or "entries" of the wrong kind of container is kept
// empty, enough to refuse it as the whole tree would. Refusals
// wait until the parser has accepted the whole body, so malformed JSON is
// refused as such first. A repeated name counts by its last value.
class PlanReader {
 public:
  // The callback captures this, so the reader must outlive the parse it is handed to.
  Json::parser_callback_t Callback() {
    return [this](int depth, Json::parse_event_t event, Json& parsed) { return OnEvent(depth, event, parsed); };
  }

  std::optional<TovrinMeasurementPlanResponse> Finish(const Json& root) {
    // These shape checks run only after the parser has accepted all the text, so malformed JSON is
    // refused before any shape problem. A root that is the JSON null gives nullopt.
    if (root.is_null()) return std::nullopt;
    const Json& object = RequireObject(root, "measurement plan");
    TovrinMeasurementPlanResponse plan;
    ReadOptionalString(object, "plan_hash", plan.plan_hash);
    if (const Json* entries = Find(object, "entries")) {
      // The tree holds the last "entries" value, so an "entries" array followed by "entries":null
      // gives a plan without entries, even though entries_ was filled earlier.
      if (entries->is_null()) return plan;
      if (!entries->is_array()) WrongType("entries", "an array");
      plan.entries = std::move(entries_);
      plan.rejected_entries = std::move(rejected_);
      plan.dropped_entries = dropped_;
    }
    return plan;
  }

 private:
  bool OnEvent(int depth, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    // The root itself is always kept, but only an object root lets deeper events through. A scalar
    // root reaches Finish whole, while an array root keeps no elements.
    if (depth == 0) {
      if (event == Event::object_start) root_is_object_ = true;
      return true;
    }
    if (!root_is_object_) return false;
    if (depth == 1) {
      // Returning false for a key makes the parser discard that member's value whatever it holds.
      // Only "plan_hash" and "entries" enter the tree, and clearing in_entries_ keeps a later
      // member from being read as entries.
      if (event == Event::key) {
        member_ = parsed.get<std::string>();
        in_entries_ = false;
        return member_ == "plan_hash" || member_ == "entries";
      }
      // A repeated "entries" array starts over, which is how the last one wins: in
      // {"entries":[a],"entries":[b,1]} only b is kept, and 1 is rejected at index 1.
      if (event == Event::array_start && member_ == "entries") {
        in_entries_ = true;
        entries_.clear();
        rejected_.clear();
        dropped_ = 0;
        next_index_ = 0;
        return true;
      }
      // Other depth-1 events are kept, such as a plan_hash string or the start of a wrongly typed
      // container. Because that container's children are discarded below, "plan_hash":{"a":[1]} is
      // kept as {} for Finish to refuse.
      if (event == Event::array_end) in_entries_ = false;
      return true;
    }
    // Below "plan_hash" or any other member: nothing is kept.
    if (!in_entries_) return false;
    // Depth-2 events are the elements of "entries". A container element within the limit is built
    // so its deeper members reach ReadEntry; past the limit it is counted at its start, since a
    // discarded start has no end event.
    if (depth == 2) {
      if (event == Event::object_start || event == Event::array_start) {
        if (next_index_ < TovrinMeshJsonContext::kMaxPlanEntries) return true;
        ++next_index_;
        ++dropped_;
        return false;  // dropped unbuilt: the parser reports no end for it
      }
      // A scalar element arrives as a value and a container as its end event; either is read or
      // rejected now, then discarded so the tree's "entries" stays empty. With 10,000 entries
      // before {..},[1],7,{..}, three are dropped at their starts and the 7 through Element, 4 in
      // all.
      if (event == Event::value || event == Event::object_end || event == Event::array_end) Element(parsed);
      return false;
    }
    return true;
  }

  void Element(const Json& element) {
    // The index is the element's position in "entries", counting rejected and dropped elements, so
    // a rejection points at the element the sender wrote. Only JsonError is caught.
    const std::size_t index = next_index_++;
    if (index >= TovrinMeshJsonContext::kMaxPlanEntries) {
      ++dropped_;
      return;
    }
    try {
      entries_.push_back(ReadEntry(element));
    } catch (const JsonError& error) {
      rejected_.push_back({index, error.Message()});
    }
  }

  // Set by the root's object_start; until then every deeper event is discarded.
  bool root_is_object_ = false;
  // True only between the start and end of the entries array at depth 1.
  bool in_entries_ = false;
  std::string member_;
  std::vector<TovrinMeasurementPlanEntry> entries_;
  std::vector<TovrinRejectedPlanEntry> rejected_;
  std::size_t dropped_ = 0;
  // Counts every element seen, read or not, and serves as the limit check on both the start path
  // and the Element path.
  std::size_t next_index_ = 0;
};

}  // namespace

// Only plan_hash and entries are written; rejected_entries and dropped_entries are not. Absent
// entries write null, and an empty list writes [].
std::string TovrinMeshJsonContext::Serialize(const TovrinMeasurementPlanResponse& plan) {
  CompactJsonWriter w;
  w.BeginObject();
  w.Name("plan_hash"), w.OptionalString(plan.plan_hash);
  w.Name("entries");
  if (plan.entries) {
    w.BeginArray();
    for (const TovrinMeasurementPlanEntry& entry : *plan.entries) WriteEntry(w, entry);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Text();
}

// results is a plain vector, so it always writes as an array, [] when empty.
std::string TovrinMeshJsonContext::Serialize(const TovrinProbeResultBatchRequest& batch) {
  CompactJsonWriter w;
  w.BeginObject();
  w.Name("results");
  w.BeginArray();
  for (const TovrinProbeResultItem& result : batch.results) WriteResult(w, result);
  w.EndArray();
  w.EndObject();
  return w.Text();
}

std::string TovrinMeshJsonContext::Serialize(const TovrinProbeResultItem& result) {
  CompactJsonWriter w;
  WriteResult(w, result);
  return w.Text();
}

std::string TovrinMeshJsonContext::Serialize(const TovrinNetworkInventoryRequest& inventory) {
  // The golden shows a whole-second time written with no fraction. Each string list writes null
  // when absent and [] when empty, while an interface's addresses always write as an array.
  CompactJsonWriter w;
  w.BeginObject();
  w.Name("collected_at_utc"), w.String(FormatIsoUtc(inventory.collected_at_utc));
  w.Name("primary_interface_ipv4"), w.OptionalString(inventory.primary_interface_ipv4);
  w.Name("public_egress_ipv4"), w.OptionalString(inventory.public_egress_ipv4);
  w.Name("primary_public_ipv4"), w.OptionalString(inventory.primary_public_ipv4);
  w.Name("gateway_ipv4"), w.OptionalString(inventory.gateway_ipv4);
  w.Name("dns_resolvers");
  if (inventory.dns_resolvers) {
    w.StringArray(*inventory.dns_resolvers);
  } else {
    w.Null();
  }
  w.Name("route_prefixes");
  if (inventory.route_prefixes) {
    w.StringArray(*inventory.route_prefixes);
  } else {
    w.Null();
  }
  w.Name("interfaces");
  if (inventory.interfaces) {
    w.BeginArray();
    for (const TovrinInterfaceSnapshot& snapshot : *inventory.interfaces) {
      w.BeginObject();
      w.Name("name"), w.String(snapshot.name);
      w.Name("addresses"), w.StringArray(snapshot.addresses);
      w.EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Text();
}

std::optional<TovrinMeasurementPlanResponse> TovrinMeshJsonContext::DeserializeMeasurementPlan(std::string_view json) {
  // Uses the same depth check and error prefix as Parse, but the parse runs with PlanReader's
  // callback, so the tree keeps only the plan's outline. Finish runs only after the parser has
  // accepted the whole text.
  CheckDepth(json);
  PlanReader reader;
  Json root;
  try {
    root = Json::parse(json.begin(), json.end(), reader.Callback());
  } catch (const Json::exception& error) {
    throw JsonError(std::string("The JSON value could not be read: ") + error.what());
  }
  return reader.Finish(root);
}

std::optional<TovrinProbeResultBatchRequest> TovrinMeshJsonContext::DeserializeProbeResultBatch(std::string_view json) {
  // The whole body becomes one tree. An absent or null "results" leaves the batch empty, and any
  // unreadable result refuses the whole batch.
  const Json root = Parse(json);
  if (root.is_null()) return std::nullopt;
  const Json& object = RequireObject(root, "probe results");
  TovrinProbeResultBatchRequest batch;
  if (const Json* results = Find(object, "results"); results != nullptr && !results->is_null()) {
    if (!results->is_array()) WrongType("results", "an array");
    for (const Json& result : *results) batch.results.push_back(ReadResult(result));
  }
  return batch;
}

std::optional<TovrinNetworkInventoryRequest> TovrinMeshJsonContext::DeserializeNetworkInventory(std::string_view json) {
  const Json root = Parse(json);
  if (root.is_null()) return std::nullopt;
  const Json& object = RequireObject(root, "network inventory");
  TovrinNetworkInventoryRequest inventory;
  if (const Json* time = Find(object, "collected_at_utc")) {
    if (!time->is_string()) WrongType("collected_at_utc", "a string");
    // The time must be a string that TryParseIsoTime accepts; an absent member keeps the record's
    // default time.
    std::optional<TovrinUtcTime> parsed = TryParseIsoTime(time->get_ref<const std::string&>());
    if (!parsed) throw JsonError("The JSON value of 'collected_at_utc' is not an ISO 8601 time.");
    inventory.collected_at_utc = *parsed;
  }
  ReadOptionalString(object, "primary_interface_ipv4", inventory.primary_interface_ipv4);
  ReadOptionalString(object, "public_egress_ipv4", inventory.public_egress_ipv4);
  ReadOptionalString(object, "primary_public_ipv4", inventory.primary_public_ipv4);
  ReadOptionalString(object, "gateway_ipv4", inventory.gateway_ipv4);
  ReadOptionalStringArray(object, "dns_resolvers", inventory.dns_resolvers);
  ReadOptionalStringArray(object, "route_prefixes", inventory.route_prefixes);
  if (const Json* interfaces = Find(object, "interfaces")) {
    if (interfaces->is_null()) {
      inventory.interfaces.reset();
    } else {
      if (!interfaces->is_array()) WrongType("interfaces", "an array");
      std::vector<TovrinInterfaceSnapshot> snapshots;
      for (const Json& item : *interfaces) {
        const Json& snapshot_object = RequireObject(item, "interfaces");
        TovrinInterfaceSnapshot snapshot;
        ReadString(snapshot_object, "name", snapshot.name);
        std::optional<std::vector<std::string>> addresses;
        ReadOptionalStringArray(snapshot_object, "addresses", addresses);
        // Only a present list is moved in, so absent or null addresses keep the snapshot's
        // default.
        if (addresses) snapshot.addresses = std::move(*addresses);
        snapshots.push_back(std::move(snapshot));
      }
      inventory.interfaces = std::move(snapshots);
    }
  }
  return inventory;
}

}  // namespace Varnel::Tovrin::Contracts
