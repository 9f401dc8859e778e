/*
 * Validates the PEM files of one certificate's set in two passes. The first pass parses each file
 * by its type and keeps the certificates and the decoded key of item i at index i of two parallel
 * vectors, stopping at the first file that does not parse. The second pass picks one reference
 * certificate by type priority, then checks that each full chain and bundle starts with it and
 * that each key belongs to it. DescribeDownloadProblem turns the returned problem into an operator
 * sentence.
 */
#include "agent/sync/certificate_material_check.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <limits>
#include <vector>

#include "agent/sync/certificate_material_equality.h"
#include "shared/base/ascii_text.h"
#include "shared/crypto/openssl_ptr_impl.h"
#include "shared/crypto/x509_certificate.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/pem_bytes.h"

namespace Varnel::Agent::Sync {
namespace {

using Shared::Base::EqualsIgnoreCase;
using Shared::Crypto::X509Certificate;
using Kind = CertificateMaterialCheck::Problem::Kind;

constexpr std::string_view kBeginCertificate = "-----BEGIN CERTIFICATE-----";

bool IsBundle(std::string_view type) { return EqualsIgnoreCase(type, "concat") || EqualsIgnoreCase(type, "pem-bundle"); }
bool IsPrivateKey(std::string_view type) { return EqualsIgnoreCase(type, "privkey"); }

std::size_t CountOccurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Every certificate of the text; nothing when a block does not parse or a
// begin marker has no end (half a block).
std::optional<std::vector<X509Certificate>> ReadCertificates(std::string_view text) {
  std::vector<std::string_view> blocks = CertificateSyncMaterialEquality::SplitCertificatePemBlocks(text);
  // A begin marker without its end yields no block: two markers but one complete block count 2
  // against 1, and the whole text is refused rather than read in part.
  if (CountOccurrences(text, kBeginCertificate) != blocks.size()) return std::nullopt;
  std::vector<X509Certificate> certificates;
  for (std::string_view block : blocks) {
    try {
      // One block that fails to parse refuses the whole text; it is not skipped.
      certificates.push_back(X509Certificate::FromPem(block));
    } catch (const Shared::Diagnostics::Error&) {
      return std::nullopt;
    }
  }
  return certificates;
}

// The first unencrypted private key of the text, decoded once for both
// checks (that it parses, that it is its certificate's); null when the text
// has none or it does not parse.
Shared::Crypto::EvpPkeyPtr ReadPrivateKey(std::string_view text) {
  std::string_view block;
  try {
    block = Shared::Keys::PemBytes::PrivateKeyBlock(text);
  } catch (const Shared::Diagnostics::Error&) {
    return nullptr;
  }
  // BIO_new_mem_buf takes an int length, so a larger block is refused before the cast could wrap.
  if (block.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  Shared::Crypto::BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  // No password callback: an encrypted key fails instead of prompting.
  Shared::Crypto::EvpPkeyPtr key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, Shared::Crypto::RefusePemPassphrase, nullptr) : nullptr);
  // A failed read leaves entries on OpenSSL's per-thread error queue; clearing them keeps them out
  // of later, unrelated error reports.
  if (!key) ERR_clear_error();
  return key;
}

bool PrivateKeyMatches(const X509Certificate& certificate, evp_pkey_st* key) {
  // X509_check_private_key returns 1 only on a match; any other result has its queued errors
  // cleared.
  if (X509_check_private_key(certificate.NativeHandle(), key) == 1) return true;
  ERR_clear_error();
  return false;
}

// Any type that is neither a key nor a bundle, "chain" and unknown types included, is called a
// certificate file.
std::string_view WhatTheTypeHolds(std::string_view type) {
  if (IsPrivateKey(type)) return "private key";
  if (IsBundle(type)) return "private key and certificate bundle";
  return "certificate file";
}

}  // namespace

std::optional<CertificateMaterialCheck::Problem> CertificateMaterialCheck::FindProblem(std::span<const Item> items) {
  // Each file on its own.
  std::vector<std::vector<X509Certificate>> certificates(items.size());
  std::vector<Shared::Crypto::EvpPkeyPtr> keys(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    const bool key = IsPrivateKey(item.type);
    const bool bundle = IsBundle(item.type);
    if (key || bundle) {
      keys[i] = ReadPrivateKey(item.content);
      if (!keys[i]) return Problem{std::string(item.type), Kind::kNotValid};
      // A privkey file is not searched for certificates; a bundle falls through and must hold them
      // too.
      if (key) continue;
    }
    auto read = ReadCertificates(item.content);
    if (!read) return Problem{std::string(item.type), Kind::kNotValid};
    // Example: a "chain" of only whitespace passes with no certificates, but a "chain" of other
    // text without markers splits into no blocks, reads as empty and is refused, as is an empty
    // "cert".
    const bool may_be_empty =
        EqualsIgnoreCase(item.type, "chain") && Shared::Base::IsBlank(item.content);
    if (read->empty() && !may_be_empty) return Problem{std::string(item.type), Kind::kNotValid};
    certificates[i] = std::move(*read);
  }

  // The set's certificate: the first of "cert", else of "fullchain", else of
  // a bundle.
  const X509Certificate* certificate = nullptr;
  // The inner loop stops once a certificate is found, so a later type is tried only when earlier
  // ones gave none: with both "fullchain" and "cert" in the set, "cert" wins wherever it sits in
  // the list.
  for (std::string_view wanted : {"cert", "fullchain", "concat", "pem-bundle"}) {
    for (std::size_t i = 0; i < items.size() && certificate == nullptr; ++i) {
      if (EqualsIgnoreCase(items[i].type, wanted) && !certificates[i].empty()) certificate = &certificates[i].front();
    }
  }
  // Without a reference there is no cross-check: a set of only privkey, or only chain, passes once
  // each file parses.
  if (certificate == nullptr) return std::nullopt;

  // Everything else must belong to it.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    const bool starts_a_chain = EqualsIgnoreCase(item.type, "fullchain") || IsBundle(item.type);
    // front() has a certificate here, since only a blank "chain" may read as empty; "chain" items
    // are not compared.
    if (starts_a_chain && !(certificates[i].front() == *certificate)) {
      return Problem{std::string(item.type), Kind::kNotMatching};
    }
    if (keys[i] && !PrivateKeyMatches(*certificate, keys[i].get())) {
      return Problem{std::string(item.type), Kind::kNotMatching};
    }
  }
  return std::nullopt;
}

std::string CertificateMaterialCheck::DescribeDownloadProblem(const Problem& problem,
                                                              std::string_view primary_dns_name) {
  // Example: a privkey refused for a.test reads "The privkey downloaded for a.test is not a valid
  // private key; the deployed files were kept."
  std::string subject = "The " + problem.type + " downloaded for " + std::string(primary_dns_name);
  if (problem.kind == Kind::kNotMatching) {
    return subject + " does not belong to its certificate; the deployed files were kept.";
  }
  return subject + " is not a valid " + std::string(WhatTheTypeHolds(problem.type)) +
         "; the deployed files were kept.";
}

}  // namespace Varnel::Agent::Sync
