// Gives every granted certificate a key label of its own. The default label
// of a certificate (its rule's TpmObjectLabel, else its name made TPM-safe)
// can be shared: "example.test" and "*.example.test" both give
// "example-test", "web.example.com" and "web-example.com" both give
// "web-example-com", and labels that differ can still share a key file name
// ("a.b" and "a_b"). Within such a group the certificate whose deploy
// directory already names the label in its key reference or sidecar keeps
// it (when none or several do, the certificate whose name sorts first); each
// other one gets the label with "-" and the first 8 hexadecimal digits of the
// SHA-256 of its lower-cased name appended, which stays the same from cycle
// to cycle. Every such collision is logged. A certificate whose deploy
// directory names its distinct label keeps that label.
//
// Static; called on the certificate sync thread.
#ifndef VARNEL_AGENT_KEYS_MATERIAL_CERTIFICATE_KEY_LABELS_H_
#define VARNEL_AGENT_KEYS_MATERIAL_CERTIFICATE_KEY_LABELS_H_

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/ascii_text.h"
#include "shared/configuration/client_config.h"
#include "shared/diagnostics/logger.h"

namespace Varnel::Agent::Keys {

class CertificateKeyLabels {
 public:
  struct Certificate {
    std::string PrimaryDnsName;
    const Shared::Configuration::ClientCertificateRule* Rule = nullptr;
    // Held as its text: a path object keeps every component apart, several
    // times the size, and there is one per granted certificate.
    std::string DeployDir;
  };
  using LabelsByDns = std::map<std::string, std::string, Shared::Base::CaseInsensitiveLess>;

  // The label of each certificate; one whose default label is reserved for
  // the agent's own keys is left out (its key operations refuse it).
  static LabelsByDns Assign(const Shared::Configuration::ClientConfig& config,
                            const std::vector<Certificate>& certificates, Shared::Diagnostics::ILogger& logger);

  // `label` + "-" + the first 8 hex digits of SHA-256(lower-cased name).
  static std::string DistinctLabel(std::string_view label, std::string_view primary_dns_name);
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_MATERIAL_CERTIFICATE_KEY_LABELS_H_
