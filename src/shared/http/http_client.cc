/*
 * Looks up a response header by name: lengths must match, then each byte pair is compared
 * lower-cased, and the first match in header order wins.
 */
#include "shared/http/http_client.h"

#include <algorithm>
#include <cctype>

namespace Varnel::Shared::Http {

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const HttpHeader& header : headers) {
    if (header.name.size() == name.size() &&
        std::equal(name.begin(), name.end(), header.name.begin(), [](char a, char b) {
          // The cast to unsigned char keeps tolower defined for bytes above 127.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return header.value;
    }
  }
  return std::nullopt;
}

}  // namespace Varnel::Shared::Http
