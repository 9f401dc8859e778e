/*
 * Rebuilds each element of the root array from the parser's events as a small Json tree, hands it
 * to ParseEntry and keeps only the resulting row. depth_ counts open containers, while open_ and
 * member_slot_ point into element_ where the next value belongs. A root that is not an array is
 * only walked and is refused in TakeRows. After the first malformed row, nothing more is built,
 * but events are still accepted so the rest of the body is parsed.
 */
#include "agent/sync/manifest_row_reader.h"

#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Sync {

bool ManifestRowReader::start_object(std::size_t) { return StartContainer(Json::object()); }

bool ManifestRowReader::start_array(std::size_t) {
  // The root array itself is never built; only its depth counts, so each element is converted and
  // dropped on its own.
  if (depth_ == 0) {
    root_is_array_ = true;
    ++depth_;
    return true;
  }
  return StartContainer(Json::array());
}

bool ManifestRowReader::key(Json::string_t& name) {
  if (!open_.empty()) member_slot_ = &(*open_.back())[name];  // a repeated name: its last value, as a tree keeps
  return true;
}

bool ManifestRowReader::Value(Json&& value) {
  if (!root_is_array_ || depth_ == 0) return true;  // only checked for being JSON
  if (depth_ == 1) {
    Element(value);
    return true;
  }
  if (open_.empty()) return true;  // inside a container of a root that is no array
  Json& container = *open_.back();
  if (container.is_array()) {
    container.push_back(std::move(value));
  } else if (member_slot_ != nullptr) {
    *member_slot_ = std::move(value);
    member_slot_ = nullptr;
  }
  return true;
}

bool ManifestRowReader::StartContainer(Json&& empty) {
  ++depth_;
  if (!root_is_array_) return true;
  // Once a row is malformed, the rest only has to be JSON.
  bool building = malformed_ == nullptr;
  // Depth 2 is a container directly inside the root array, so a new element starts here and
  // replaces the one before.
  if (depth_ == 2) {
    open_.clear();
    element_ = std::move(empty);
    if (building) open_.push_back(&element_);
    return true;
  }
  if (open_.empty()) return true;
  Json& container = *open_.back();
  Json* child = nullptr;
  if (container.is_array()) {
    container.push_back(std::move(empty));
    child = &container.back();
  } else if (member_slot_ != nullptr) {
    *member_slot_ = std::move(empty);
    child = member_slot_;
    member_slot_ = nullptr;
  }
  if (child != nullptr) open_.push_back(child);
  return true;
}

bool ManifestRowReader::EndContainer() {
  --depth_;
  if (!root_is_array_ || depth_ == 0) return true;
  if (!open_.empty()) open_.pop_back();
  if (depth_ == 1) {
    // Back at depth 1 the element is complete; it is converted, then emptied to free its tree.
    if (malformed_ == nullptr) Element(element_);
    element_ = Json();
  }
  return true;
}

void ManifestRowReader::Element(const Json& element) {
  if (malformed_ != nullptr) return;
  try {
    auto entry = CertificateManifestParser::ParseEntry(element);
    if (entry) {
      rows_.push_back(std::move(*entry));
    } else {
      ++skipped_;
    }
  } catch (const Shared::Diagnostics::JsonError&) {
    malformed_ = std::current_exception();
    // The rows read so far are dropped, since TakeRows rethrows this error instead of returning
    // them.
    rows_.clear();
    rows_.shrink_to_fit();
  }
}

std::vector<ManifestEntry> ManifestRowReader::TakeRows(Shared::Diagnostics::ILogger& logger) {
  if (!root_is_array_) throw Shared::Diagnostics::JsonError("The certificate manifest from the server is not a JSON array.");
  for (std::size_t i = 0; i < skipped_; ++i) logger.LogWarning("sync: manifest entry missing primaryDnsName; skipping");
  if (malformed_ != nullptr) std::rethrow_exception(malformed_);
  rows_.shrink_to_fit();
  return std::move(rows_);
}

}  // namespace Varnel::Agent::Sync
