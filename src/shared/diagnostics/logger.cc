#include "shared/diagnostics/logger.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace Varnel::Shared::Diagnostics {
namespace {

constexpr std::string_view kNullText = "(null)";

// The escaped form of one control character: "\r", "\n", "\t", else
// "\xNN" (C0 and DEL) or "\u00NN" (C1, which arrives as two UTF-8 bytes).
std::string EscapeControl(unsigned code) {
  switch (code) {
    case '\r':
      return "\\r";
    case '\n':
      return "\\n";
    case '\t':
      return "\\t";
    default:
      return code < 0x80 ? fmt::format("\\x{:02X}", code) : fmt::format("\\u{:04X}", code);
  }
}

// Appends `text` with every control character escaped, adding at most
// kMaxLogPlaceholderBytes; a longer value is cut at a character boundary and
// marked with the size it had.
void AppendEscaped(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::string_view piece = text.substr(i, 1);
    std::string escaped;
    if (byte < 0x20 || byte == 0x7F) {
      escaped = EscapeControl(byte);
      piece = escaped;
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      escaped = EscapeControl(static_cast<unsigned char>(text[i + 1]));
      piece = escaped;
      ++i;
    } else if (byte >= 0x80) {
      // A whole UTF-8 sequence at a time, so a cut never splits a character.
      std::size_t end = i + 1;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 && end - i < 4) ++end;
      piece = text.substr(i, end - i);
      i = end - 1;
    }
    if (out.size() - start + piece.size() > kMaxLogPlaceholderBytes) {
      out += fmt::format("... (cut, {} bytes in all)", text.size());
      return;
    }
    out += piece;
  }
}

std::optional<int> FixedDecimals(std::string_view format) {
  if (format.size() < 1 || (format[0] != 'F' && format[0] != 'f')) return std::nullopt;
  if (format.size() == 1) return 2;
  int digits = 0;
  auto [ptr, ec] = std::from_chars(format.data() + 1, format.data() + format.size(), digits);
  if (ec != std::errc() || ptr != format.data() + format.size() || digits < 0 || digits > 15) return std::nullopt;
  return digits;
}

std::string RenderDouble(double number, std::string_view format) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "Infinity" : "-Infinity";
  if (auto decimals = FixedDecimals(format)) return fmt::format("{:.{}f}", number, *decimals);
  return fmt::format("{}", number);
}

}  // namespace

std::string LogValue::Render(std::string_view format) const {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::string(kNullText);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "True" : "False";
        } else if constexpr (std::is_same_v<T, double>) {
          return RenderDouble(v, format);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          std::string joined;
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) joined += ", ";
            joined += v[i];
          }
          return joined;
        } else {
          if (auto decimals = FixedDecimals(format)) return fmt::format("{:.{}f}", static_cast<double>(v), *decimals);
          return fmt::format("{}", v);
        }
      },
      value_);
}

std::string RenderMessageTemplate(std::string_view message_template, std::span<const LogValue> values) {
  std::string out;
  out.reserve(message_template.size() + 16 * values.size());
  size_t next_value = 0;
  size_t i = 0;
  while (i < message_template.size()) {
    char c = message_template[i];
    if (c == '{') {
      if (i + 1 < message_template.size() && message_template[i + 1] == '{') {
        out += '{';
        i += 2;
        continue;
      }
      size_t close = message_template.find('}', i + 1);
      if (close == std::string_view::npos) {
        out.append(message_template.substr(i));
        break;
      }
      std::string_view hole = message_template.substr(i + 1, close - i - 1);
      std::string_view format;
      if (size_t colon = hole.find(':'); colon != std::string_view::npos) format = hole.substr(colon + 1);
      if (next_value < values.size()) {
        AppendEscaped(out, values[next_value].Render(format));
      } else {
        out += kNullText;
      }
      ++next_value;
      i = close + 1;
      continue;
    }
    if (c == '}' && i + 1 < message_template.size() && message_template[i + 1] == '}') {
      out += '}';
      i += 2;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::shared_ptr<ILogger> NullLogger::Instance() {
  static const std::shared_ptr<ILogger> instance = std::make_shared<NullLogger>();
  return instance;
}

}  // namespace Varnel::Shared::Diagnostics
