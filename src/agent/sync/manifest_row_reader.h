// Reads the rows of a certificate manifest body as the JSON parser meets
// them: each element of the root array is built on its own, turned into a
// ManifestEntry and dropped, so the whole document never exists as a tree.
// The rules are those of CertificateManifestParser::ParseEntry; a body that
// is not valid JSON is refused as such whatever its rows held, as when the
// whole document was parsed first.
//
// Used as the SAX handler of one nlohmann::json::sax_parse call; not
// thread-safe.
#ifndef VARNEL_AGENT_SYNC_MANIFEST_ROW_READER_H_
#define VARNEL_AGENT_SYNC_MANIFEST_ROW_READER_H_

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/sync/certificate_manifest.h"
#include "shared/diagnostics/logger.h"

namespace Varnel::Agent::Sync {

class ManifestRowReader {
 public:
  using Json = nlohmann::json;

  // The rows read, once the parser accepted the whole body. Logs the
  // warning of each row skipped for want of a primary DNS name; throws
  // JsonError for a root that is not an array or the first malformed row
  // (after the warnings of the rows before it, as row-by-row reading would).
  std::vector<ManifestEntry> TakeRows(Shared::Diagnostics::ILogger& logger);

  // The SAX interface of nlohmann::json.
  bool null() { return Value(Json(nullptr)); }
  bool boolean(bool value) { return Value(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return Value(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return Value(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return Value(Json(value)); }
  bool string(Json::string_t& value) { return Value(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return Value(Json(std::move(value))); }
  bool start_object(std::size_t);
  bool key(Json::string_t& name);
  bool end_object() { return EndContainer(); }
  bool start_array(std::size_t);
  bool end_array() { return EndContainer(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Places `value` where the parser is: into the element being built, or as
  // an element of the root array on its own.
  bool Value(Json&& value);
  bool StartContainer(Json&& empty);
  bool EndContainer();
  // A finished element of the root array.
  void Element(const Json& element);

  int depth_ = 0;  // containers open, the root array included
  bool root_is_array_ = false;
  Json element_;                  // the element of the root array being built
  std::vector<Json*> open_;       // its open containers, innermost last
  Json* member_slot_ = nullptr;   // where the next value of an object goes
  std::vector<ManifestEntry> rows_;
  std::size_t skipped_ = 0;       // rows without a name before the first malformed one
  std::exception_ptr malformed_;  // the first malformed row
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_MANIFEST_ROW_READER_H_
