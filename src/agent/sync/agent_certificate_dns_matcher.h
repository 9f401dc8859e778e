// The leaf certificate deployed in a certificate's directory and whether a
// certificate names a DNS name. Used by the private-key availability test
// and the key-location line.
//
// Stateless free functions; any thread.
#ifndef VARNEL_AGENT_SYNC_AGENT_CERTIFICATE_DNS_MATCHER_H_
#define VARNEL_AGENT_SYNC_AGENT_CERTIFICATE_DNS_MATCHER_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/configuration/client_config.h"
#include "shared/crypto/x509_certificate.h"

namespace Varnel::Agent::Sync::AgentCertificateDnsMatcher {

// The first certificate found in the rule's "fullchain", "cert" and "chain"
// files, then "fullchain.pem", "cert.pem", "chain.pem", then any other
// ".pem" file of the directory; nothing when none loads.
std::optional<Shared::Crypto::X509Certificate> TryLoadSyncedLeafCertificate(
    const std::filesystem::path& directory, const Shared::Configuration::ClientCertificateRule* rule);

// The first certificate of a PEM file; nothing for a missing file, an
// unreadable one or one that does not parse.
std::optional<Shared::Crypto::X509Certificate> TryLoadLeafCertificateFromPemFile(const std::filesystem::path& path);

// The "BEGIN CERTIFICATE" ... "END CERTIFICATE" blocks of a text (carriage
// returns removed, lines matched in any case), each ending in "\n".
std::vector<std::string> ExtractPemCertificateBlocks(std::string_view text);

// The trimmed name equals (any case) the certificate's first DNS name (or
// its common name when it has no DNS name) or any DNS name of its
// subject-alternative-name extension.
bool CertificateContainsDnsName(const Shared::Crypto::X509Certificate& certificate, std::string_view dns_name);

}  // namespace Varnel::Agent::Sync::AgentCertificateDnsMatcher

#endif  // VARNEL_AGENT_SYNC_AGENT_CERTIFICATE_DNS_MATCHER_H_
