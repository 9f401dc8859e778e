/*
 * Parses distinguished-name text into ordered (attribute, value) pairs, accepting the builder's
 * quoted values and backslash escapes. Each pass takes the trimmed attribute before the next '=',
 * reads a quoted or unquoted value, then steps over one separator, where ',', ';' and '+' all end
 * a component. Any malformed part throws through Invalid.
 */
#include "shared/certificate/distinguished_name_text.h"

#include "shared/diagnostics/errors.h"
#include "shared/base/ascii_text.h"

namespace Varnel::Shared::Certificate {
namespace {


int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void Invalid(std::string_view text) {
  throw Diagnostics::ArgumentError("The subject '" + std::string(text) + "' is not a valid distinguished name.");
}

}  // namespace

std::vector<std::pair<std::string, std::string>> DistinguishedNameText::Parse(std::string_view text) {
  if (Base::IsBlank(text)) Invalid(text);
  std::vector<std::pair<std::string, std::string>> components;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const std::size_t equals = text.find('=', i);
    if (equals == std::string_view::npos) Invalid(text);
    const std::string attribute(Base::Trim(text.substr(i, equals - i)));
    // An attribute holding a separator means an '=' was missing earlier; for example, "a,CN=x"
    // gives the attribute "a,CN".
    if (attribute.empty() || attribute.find_first_of(",;+\"") != std::string::npos) Invalid(text);
    i = equals + 1;
    while (i < n && text[i] == ' ') ++i;
    std::string value;
    if (i < n && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        const char c = text[i];
        // Inside quotes a backslash takes the next character literally, with no hex form.
        if (c == '\\' && i + 1 < n) {
          value.push_back(text[i + 1]);
          i += 2;
        } else if (c == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value.push_back(c);
          ++i;
        }
      }
      if (!closed) Invalid(text);
      while (i < n && text[i] == ' ') ++i;
      // After the closing quote, only spaces may come before a separator or the end.
      if (i < n && text[i] != ',' && text[i] != ';' && text[i] != '+') Invalid(text);
    } else {
      std::size_t trailing_start = std::string::npos;  // Where unescaped trailing blanks begin.
      while (i < n && text[i] != ',' && text[i] != ';' && text[i] != '+') {
        const char c = text[i];
        if (c == '\\' && i + 1 < n) {
          // "\2c" decodes to 2*16+12 = 44, a comma; a backslash not followed by two hex digits
          // keeps only the next character.
          const int high = HexValue(text[i + 1]);
          const int low = i + 2 < n ? HexValue(text[i + 2]) : -1;
          if (high >= 0 && low >= 0) {
            value.push_back(static_cast<char>(high * 16 + low));
            i += 3;
          } else {
            value.push_back(text[i + 1]);
            i += 2;
          }
          trailing_start = std::string::npos;
        } else {
          // Marks where a run of plain spaces begins so it can be cut at the end; an escaped space
          // clears the mark and is kept, so "a b  " becomes "a b".
          if (c == ' ') {
            if (trailing_start == std::string::npos) trailing_start = value.size();
          } else {
            trailing_start = std::string::npos;
          }
          value.push_back(c);
          ++i;
        }
      }
      if (trailing_start != std::string::npos) value.resize(trailing_start);
    }
    components.emplace_back(attribute, std::move(value));
    // Stepping past a final separator ends the loop, so "CN=a," gives one pair and no empty one.
    if (i < n) ++i;  // Skip the separator.
  }
  return components;
}

}  // namespace Varnel::Shared::Certificate
