// A compact JSON text writer with the mesh's conservative escaping: every
// character outside printable ASCII and the HTML-sensitive characters
// (" & ' + < > `) are written as \u escapes (upper-case hex, UTF-16
// surrogate pairs beyond the basic plane), bytes that are not UTF-8 as
// \uFFFD; numbers in their shortest round-trip form.
//
// One writer builds one document on one thread; the caller keeps the
// structure balanced.
#ifndef VARNEL_TOVRIN_CONTRACTS_COMPACT_JSON_WRITER_H_
#define VARNEL_TOVRIN_CONTRACTS_COMPACT_JSON_WRITER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Tovrin::Contracts {

class CompactJsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The next property's name.
  void Name(std::string_view name);

  void String(std::string_view text);
  void Null();
  void Integer(std::int64_t value);
  // Shortest form that reads back to the same value ("1", "33.3", "5.062");
  // a value that is not finite is written as null.
  void Number(double value);

  void OptionalString(const std::optional<std::string>& text);
  void OptionalInteger(const std::optional<std::int32_t>& value);
  void OptionalNumber(const std::optional<double>& value);
  void StringArray(const std::vector<std::string>& texts);

  const std::string& Text() const { return text_; }

  // `text` as a quoted JSON string with the escaping above.
  static std::string Quote(std::string_view text);

 private:
  void BeforeValue();

  std::string text_;
  // Per open container: whether it already holds an element.
  std::vector<bool> has_element_;
  bool after_name_ = false;
};

}  // namespace Varnel::Tovrin::Contracts

#endif  // VARNEL_TOVRIN_CONTRACTS_COMPACT_JSON_WRITER_H_
