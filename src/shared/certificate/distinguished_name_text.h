// Reads a distinguished name written as text in RFC 4514 order ("CN=a,O=b",
// most specific first) into its (attribute, value) components in the same
// order. Quoted values ("...") and backslash escapes (\, \" \\ \XX) are
// undone; unquoted values are trimmed; "," ";" and "+" separate components.
// Stateless; any thread.
#ifndef VARNEL_SHARED_CERTIFICATE_DISTINGUISHED_NAME_TEXT_H_
#define VARNEL_SHARED_CERTIFICATE_DISTINGUISHED_NAME_TEXT_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Varnel::Shared::Certificate {

class DistinguishedNameText {
 public:
  // ArgumentError "The subject '<text>' is not a valid distinguished name."
  // for a blank text, a component without "=" or an unterminated quote.
  static std::vector<std::pair<std::string, std::string>> Parse(std::string_view text);
};

}  // namespace Varnel::Shared::Certificate

#endif  // VARNEL_SHARED_CERTIFICATE_DISTINGUISHED_NAME_TEXT_H_
