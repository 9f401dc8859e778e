/*
 * Validates a merged CSR subject and renders it as distinguished-name text. BuildComponents
 * requires a common name, applies per-field limits counted in code points through DecodeUtf8, and
 * checks that the country is two letters, using a C.UTF-8 locale for non-ASCII ones. It then
 * upper-cases the country and re-encodes it with AppendUtf8. Build joins the pairs with commas and
 * passes each value through EscapeValue.
 */
#include "shared/certificate/client_csr_subject_dn_builder.h"

#include <locale.h>
#include <wctype.h>

#include "shared/diagnostics/errors.h"
#include "shared/base/ascii_text.h"

namespace Varnel::Shared::Certificate {
namespace {

using Diagnostics::ArgumentError;

// Decodes UTF-8 into code points; an invalid byte counts as one character of
// its own (U+FFFD), so lengths never exceed the byte count.
std::u32string DecodeUtf8(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the number of continuation bytes: 0xC3 >> 5 is 6, so one follows. A
    // stray continuation byte, or a byte of 0xF8 or above, gives -1.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    // A sequence cut off by the end of the text becomes one U+FFFD for its lead byte alone; the
    // bytes after it are decoded on their own.
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Keeps the payload bits of the lead byte. For "\xC3\xA4" that is 0x03, and (0x03 << 6) | 0x24
    // gives U+00E4.
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    bool valid = true;
    for (int k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      cp = (cp << 6) | (next & 0x3F);
    }
    // Advancing by one byte lets the offending byte be read again as a possible lead byte.
    if (!valid) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// Reverses DecodeUtf8 for one code point; for example, U+00C4 becomes 0xC3 0x84.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A locale with Unicode character classes, independent of the process locale.
locale_t UnicodeLocale() {
  // Created once, on first use, and thread-safe as a function-local static. If C.UTF-8 is
  // unavailable, newlocale gives a null locale_t, which callers check for.
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return locale;
}

bool IsLetter(char32_t cp) {
  // ASCII is decided without the locale, so plain codes such as "us" still work if the locale
  // failed; digits never count as letters.
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  locale_t locale = UnicodeLocale();
  // U+FFFD is excluded so that an invalid byte never passes as a letter.
  return locale != static_cast<locale_t>(0) && cp != 0xFFFD && iswalpha_l(static_cast<wint_t>(cp), locale) != 0;
}

char32_t ToUpper(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 'a' + 'A' : cp;
  locale_t locale = UnicodeLocale();
  if (locale == static_cast<locale_t>(0)) return cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), locale));
}

void CheckLimit(const std::optional<std::string>& value, std::string_view field, std::size_t limit) {
  // Counts code points, not bytes: 64 two-byte letters take 128 bytes yet stay within a limit of
  // 64.
  if (value && DecodeUtf8(*value).size() > limit) {
    throw ArgumentError(std::string(field) + " must be at most " + std::to_string(limit) + " characters.");
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ClientCsrSubjectDnBuilder::BuildComponents(
    const ClientCsrSubjectOptions& subject) {
  if (Base::IsBlank(subject.CommonName)) throw ArgumentError("Common name is required.");
  CheckLimit(subject.CommonName, "Common name", 64);
  CheckLimit(subject.Organization, "Organization", 64);
  CheckLimit(subject.OrganizationalUnit, "Organizational unit", 64);
  CheckLimit(subject.Locality, "Locality", 128);
  CheckLimit(subject.State, "State", 128);
  std::optional<std::string> country;
  if (subject.Country) {
    const std::u32string letters = DecodeUtf8(*subject.Country);
    // An empty string decodes to zero code points and "USA" to three, so both are refused.
    if (letters.size() != 2 || !IsLetter(letters[0]) || !IsLetter(letters[1])) {
      throw ArgumentError("Country must be a 2-letter code.");
    }
    country.emplace();
    for (char32_t cp : letters) AppendUtf8(*country, ToUpper(cp));
  }

  std::vector<std::pair<std::string, std::string>> components;
  // A field that is present but empty is still written, giving for example "OU=".
  components.emplace_back("CN", subject.CommonName);
  if (subject.Organization) components.emplace_back("O", *subject.Organization);
  if (subject.OrganizationalUnit) components.emplace_back("OU", *subject.OrganizationalUnit);
  if (subject.Locality) components.emplace_back("L", *subject.Locality);
  if (subject.State) components.emplace_back("ST", *subject.State);
  if (country) components.emplace_back("C", *country);
  return components;
}

std::string ClientCsrSubjectDnBuilder::Build(const ClientCsrSubjectOptions& subject) {
  std::string text;
  for (const auto& [attribute, value] : BuildComponents(subject)) {
    if (!text.empty()) text.push_back(',');
    text += attribute;
    text.push_back('=');
    text += EscapeValue(value);
  }
  return text;
}

std::string ClientCsrSubjectDnBuilder::EscapeValue(std::string_view value) {
  if (value.empty()) return {};
  const bool needs_quotes = value.front() == ' ' || value.back() == ' ' ||
                            value.find_first_of(",+\"\\<>;#=") != std::string_view::npos;
  if (!needs_quotes) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace Varnel::Shared::Certificate
