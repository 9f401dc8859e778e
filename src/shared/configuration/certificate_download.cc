/*
 * Maps download tokens to a canonical type and a default file name through a fixed table. Lookup
 * scans the table ignoring case. Expand trims the tokens, checks each one, and drops tokens whose
 * file name is already present, throwing FormatError when a list is absent, holds an unknown token
 * or yields nothing.
 */
#include "shared/configuration/certificate_download.h"

#include <array>

#include "shared/base/ascii_text.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Configuration {
namespace {

// The token and the type differ only for "key", which is an alias of privkey.
struct Row {
  std::string_view token;
  std::string_view type;
  std::string_view file_name;
};

// In case-insensitive ordinal order of the token, as the error text lists them.
constexpr std::array<Row, 7> kTable = {{
    {"cert", "cert", "cert.pem"},
    {"chain", "chain", "chain.pem"},
    {"concat", "concat", "concat.pem"},
    {"fullchain", "fullchain", "fullchain.pem"},
    {"key", "privkey", "privkey.pem"},
    {"pem-bundle", "pem-bundle", "concat.pem"},
    {"privkey", "privkey", "privkey.pem"},
}};

// Lists the tokens in table order, comma-separated, for the error text.
std::string AllowedTokens() {
  std::string out;
  for (const Row& row : kTable) {
    if (!out.empty()) out += ", ";
    out += row.token;
  }
  return out;
}

}  // namespace

// Linear scan that returns the first row matching the token, ignoring case.
std::optional<CertificateDownload::Item> CertificateDownload::Lookup(std::string_view token) {
  for (const Row& row : kTable) {
    if (Base::EqualsIgnoreCase(row.token, token)) return Item{std::string(row.type), std::string(row.file_name)};
  }
  return std::nullopt;
}

std::vector<CertificateDownload::Item> CertificateDownload::Expand(
    const std::optional<std::vector<std::string>>& tokens) {
  if (!tokens.has_value()) {
    throw Diagnostics::FormatError("Download directive is required: specify at least one type.");
  }
  return Expand(*tokens);
}

// Duplicates are found by file name, not by token. "key" and "privkey" share privkey.pem, and
// "concat" and "pem-bundle" share concat.pem, so in each pair only the first listed is kept. The
// error text quotes the raw, untrimmed token.
std::vector<CertificateDownload::Item> CertificateDownload::Expand(const std::vector<std::string>& tokens) {
  if (tokens.empty()) throw Diagnostics::FormatError("Download directive is required: specify at least one type.");
  std::vector<Item> items;
  for (const std::string& raw : tokens) {
    const std::string_view token = Base::Trim(raw);
    if (token.empty()) continue;
    std::optional<Item> item = Lookup(token);
    if (!item.has_value()) {
      throw Diagnostics::FormatError("Invalid Download token: '" + raw + "'. Allowed: " + AllowedTokens() + ".");
    }
    bool seen = false;
    for (const Item& existing : items) seen = seen || Base::EqualsIgnoreCase(existing.FileName, item->FileName);
    if (!seen) items.push_back(std::move(*item));
  }
  // A list holding only blanks, such as {" ", ""}, passes the emptiness check but ends up here.
  if (items.empty()) {
    throw Diagnostics::FormatError("Download directive is required: specify at least one valid type.");
  }
  return items;
}

}  // namespace Varnel::Shared::Configuration
