// The download types a certificate rule may name, with their canonical type
// and default file name, and the expansion of a rule's token list.
//
// The table is built once per process and never changes; any thread may call.
#ifndef VARNEL_SHARED_CONFIGURATION_CERTIFICATE_DOWNLOAD_H_
#define VARNEL_SHARED_CONFIGURATION_CERTIFICATE_DOWNLOAD_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Shared::Configuration {

class CertificateDownload {
 public:
  // One artifact to download: its canonical type and default file name.
  struct Item {
    std::string Type;
    std::string FileName;
    bool operator==(const Item&) const = default;
  };

  // The canonical type and default file name of a token (any case), or
  // nullopt for an unknown token.
  static std::optional<Item> Lookup(std::string_view token);

  // Expands tokens in order: trimmed, blanks skipped, a repeated default file
  // name dropped (the first token wins). Throws FormatError for an absent or
  // empty list, an unknown token, or a list that yields nothing.
  static std::vector<Item> Expand(const std::optional<std::vector<std::string>>& tokens);
  static std::vector<Item> Expand(const std::vector<std::string>& tokens);
};

}  // namespace Varnel::Shared::Configuration

#endif  // VARNEL_SHARED_CONFIGURATION_CERTIFICATE_DOWNLOAD_H_
