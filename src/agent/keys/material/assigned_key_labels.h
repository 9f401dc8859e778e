// The key labels one assignment (CertificateKeyLabels::Assign) gave, by DNS
// name in any letter case. Held compactly because there is one per granted
// certificate: every name, and every label that is not simply the name made
// TPM-safe, in one text; one sorted array of fixed-size records indexes it.
//
// Built once by CertificateKeyLabels, then read-only; readers on the
// certificate sync thread borrow it for one cycle.
#ifndef VARNEL_AGENT_KEYS_MATERIAL_ASSIGNED_KEY_LABELS_H_
#define VARNEL_AGENT_KEYS_MATERIAL_ASSIGNED_KEY_LABELS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Agent::Keys {

class AssignedKeyLabels {
 public:
  // The label given to `dns_name`, or nothing when the name was left out.
  std::optional<std::string> Find(std::string_view dns_name) const;
  // 1 when the name was given a label, else 0.
  std::size_t count(std::string_view dns_name) const { return FindRecord(dns_name) != nullptr ? 1 : 0; }
  // The label given to `dns_name`, empty when none.
  std::string operator[](std::string_view dns_name) const { return Find(dns_name).value_or(std::string()); }
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }

  // Collects the labels; Build() sorts and hands them out. A name given
  // twice (in any letter case) keeps the label added last.
  class Builder;

 private:
  // Marks a record whose label is its name made TPM-safe.
  static constexpr std::uint32_t kTpmSafeName = UINT32_MAX;
  struct Record {
    std::uint32_t name_offset;
    std::uint32_t name_size;
    std::uint32_t label_offset;  // kTpmSafeName: computed from the name
    std::uint32_t label_size;
  };
  std::string_view Name(const Record& record) const { return {text_.data() + record.name_offset, record.name_size}; }
  const Record* FindRecord(std::string_view dns_name) const;

  std::string text_;
  std::vector<Record> records_;  // sorted by name, case-insensitively; names unique
};

class AssignedKeyLabels::Builder {
 public:
  // `expected_names` and `expected_text` (bytes of names and labels)
  // size the storage once.
  Builder(std::size_t expected_names, std::size_t expected_text);
  void Add(std::string_view dns_name, std::string_view label);
  AssignedKeyLabels Build() &&;

 private:
  AssignedKeyLabels labels_;
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_MATERIAL_ASSIGNED_KEY_LABELS_H_
