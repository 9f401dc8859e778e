#include "tovrin/contracts/compact_json_writer.h"

#include <charconv>
#include <cmath>

namespace Varnel::Tovrin::Contracts {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendUnicodeEscape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at `pos`; returns the code point and advances,
// or U+FFFD and one byte for an invalid sequence.
std::uint32_t DecodeUtf8(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 0;
  std::uint32_t code = 0;
  std::uint32_t minimum = 0;
  // C0, C1 and leads above F4 can only start overlong or out-of-range sequences and are rejected
  // with other stray bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1Fu, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0Fu, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07u, minimum = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text.
  if (pos + length > text.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    code = (code << 6) | (next & 0x3Fu);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values above U+10FFFF and
  // surrogates; each failure consumes only one byte, so the next byte is decoded afresh.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += length;
  return code;
}

}  // namespace

std::string CompactJsonWriter::Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
      switch (c) {
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '"': case '&': case '\'': case '+': case '<': case '>': case '`': case 0x7F:
          AppendUnicodeEscape(out, c);
          continue;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
          continue;
      }
    }
    const std::uint32_t code = DecodeUtf8(text, pos);
    if (code >= 0x10000) {
      const std::uint32_t value = code - 0x10000;
      AppendUnicodeEscape(out, 0xD800 + (value >> 10));
      AppendUnicodeEscape(out, 0xDC00 + (value & 0x3FF));
    } else {
      AppendUnicodeEscape(out, code);
    }
  }
  out += '"';
  return out;
}

void CompactJsonWriter::BeforeValue() {
  // A value right after Name takes no comma; Name already marked the container as holding an
  // element.
  if (after_name_) {
    after_name_ = false;
    return;
  }
  // At top level the stack is empty and no comma is written.
  if (!has_element_.empty()) {
    if (has_element_.back()) text_ += ',';
    has_element_.back() = true;
  }
}

void CompactJsonWriter::BeginObject() {
  BeforeValue();
  text_ += '{';
  has_element_.push_back(false);
}

void CompactJsonWriter::EndObject() {
  // Pops the flag pushed by the matching Begin; balance is left to the caller.
  has_element_.pop_back();
  text_ += '}';
}

void CompactJsonWriter::BeginArray() {
  BeforeValue();
  text_ += '[';
  has_element_.push_back(false);
}

void CompactJsonWriter::EndArray() {
  has_element_.pop_back();
  text_ += ']';
}

void CompactJsonWriter::Name(std::string_view name) {
  BeforeValue();
  text_ += Quote(name);
  text_ += ':';
  after_name_ = true;
}

void CompactJsonWriter::String(std::string_view text) {
  BeforeValue();
  text_ += Quote(text);
}

void CompactJsonWriter::Null() {
  BeforeValue();
  text_ += "null";
}

void CompactJsonWriter::Integer(std::int64_t value) {
  BeforeValue();
  text_ += std::to_string(value);
}

void CompactJsonWriter::Number(double value) {
  // JSON has no form for NaN or infinities, so they become null.
  if (!std::isfinite(value)) {
    Null();
    return;
  }
  BeforeValue();
  char buffer[64];
  // to_chars without a format gives the shortest text that reads back to the same double.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  text_.append(buffer, result.ptr);
}

void CompactJsonWriter::OptionalString(const std::optional<std::string>& text) {
  if (text) {
    String(*text);
  } else {
    Null();
  }
}

void CompactJsonWriter::OptionalInteger(const std::optional<std::int32_t>& value) {
  if (value) {
    // The 32-bit value widens to Integer's 64-bit parameter.
    Integer(*value);
  } else {
    Null();
  }
}

void CompactJsonWriter::OptionalNumber(const std::optional<double>& value) {
  if (value) {
    Number(*value);
  } else {
    Null();
  }
}

void CompactJsonWriter::StringArray(const std::vector<std::string>& texts) {
  BeginArray();
  for (const std::string& text : texts) String(text);
  EndArray();
}

}  // namespace Varnel::Tovrin::Contracts
