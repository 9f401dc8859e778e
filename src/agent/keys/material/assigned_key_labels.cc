#include "agent/keys/material/assigned_key_labels.h"

#include <algorithm>
#include <stdexcept>

#include "agent/keys/material/agent_tpm_privkey_importer.h"
#include "shared/base/ascii_text.h"

namespace Varnel::Agent::Keys {
namespace {

std::uint32_t Offset(std::size_t value) {
  if (value >= UINT32_MAX) throw std::length_error("key label assignment: more text than its index can address");
  return static_cast<std::uint32_t>(value);
}

}  // namespace

const AssignedKeyLabels::Record* AssignedKeyLabels::FindRecord(std::string_view dns_name) const {
  const Shared::Base::CaseInsensitiveLess less;
  auto it = std::lower_bound(records_.begin(), records_.end(), dns_name,
                             [&](const Record& record, std::string_view name) { return less(Name(record), name); });
  if (it == records_.end() || less(dns_name, Name(*it))) return nullptr;
  return &*it;
}

std::optional<std::string> AssignedKeyLabels::Find(std::string_view dns_name) const {
  const Record* record = FindRecord(dns_name);
  if (record == nullptr) return std::nullopt;
  if (record->label_offset == kTpmSafeName) return Tpm::AgentTpmPrivkeyImporter::SanitizeTpmObjectLabel(Name(*record));
  return text_.substr(record->label_offset, record->label_size);
}

AssignedKeyLabels::Builder::Builder(std::size_t expected_names, std::size_t expected_text) {
  labels_.records_.reserve(expected_names);
  labels_.text_.reserve(expected_text);
}

void AssignedKeyLabels::Builder::Add(std::string_view dns_name, std::string_view label) {
  std::string& text = labels_.text_;
  Record record{Offset(text.size()), Offset(dns_name.size()), kTpmSafeName, 0};
  text.append(dns_name);
  if (label != Tpm::AgentTpmPrivkeyImporter::SanitizeTpmObjectLabel(dns_name)) {
    record.label_offset = Offset(text.size());
    record.label_size = Offset(label.size());
    text.append(label);
  }
  labels_.records_.push_back(record);
}

AssignedKeyLabels AssignedKeyLabels::Builder::Build() && {
  std::vector<Record>& records = labels_.records_;
  const Shared::Base::CaseInsensitiveLess less;
  auto by_name = [&](const Record& a, const Record& b) { return less(labels_.Name(a), labels_.Name(b)); };
  std::stable_sort(records.begin(), records.end(), by_name);
  // Of equal names the one added last wins: keep the last of each run.
  auto out = records.begin();
  for (auto it = records.begin(); it != records.end();) {
    auto next = std::upper_bound(it, records.end(), *it, by_name);
    *out++ = *(next - 1);
    it = next;
  }
  records.erase(out, records.end());
  records.shrink_to_fit();
  labels_.text_.shrink_to_fit();
  return std::move(labels_);
}

}  // namespace Varnel::Agent::Keys
