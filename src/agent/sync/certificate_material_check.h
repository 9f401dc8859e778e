// Checks that the files of one certificate are what their types say and
// belong together, before anything of them is deployed and before a
// deployed set is trusted to be intact:
//
// - "cert", "chain" and "fullchain" hold only whole certificate blocks that
//   parse ("cert" and "fullchain" at least one; a blank "chain" is allowed);
// - "privkey" holds an unencrypted private key that parses;
// - "concat" and "pem-bundle" hold both: a private key and at least one
//   certificate;
// - the set's certificate (the first of "cert", else of "fullchain", else of
//   the bundle) starts every full chain and bundle of the set, and every
//   private key of the set is the private half of its public key.
//
// Stateless; any thread. OpenSSL stays in the .cc.
#ifndef VARNEL_AGENT_SYNC_CERTIFICATE_MATERIAL_CHECK_H_
#define VARNEL_AGENT_SYNC_CERTIFICATE_MATERIAL_CHECK_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Varnel::Agent::Sync {

class CertificateMaterialCheck {
 public:
  // One file of the set: its download type and its content.
  struct Item {
    std::string_view type;
    std::string_view content;
  };

  // What is wrong with the set, or nothing when every file is what its type
  // says and all belong together.
  struct Problem {
    std::string type;  // the download type of the file at fault
    enum class Kind { kNotValid, kNotMatching } kind = Kind::kNotValid;
  };

  static std::optional<Problem> FindProblem(std::span<const Item> items);

  // The operator sentence for a problem in material downloaded for
  // `primary_dns_name`.
  static std::string DescribeDownloadProblem(const Problem& problem, std::string_view primary_dns_name);
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_CERTIFICATE_MATERIAL_CHECK_H_
