// The distinguished-name text of a CSR subject, in RFC 4514 order (CN first),
// with the agent's length limits and quoting. Stateless; any thread.
#ifndef VARNEL_SHARED_CERTIFICATE_CLIENT_CSR_SUBJECT_DN_BUILDER_H_
#define VARNEL_SHARED_CERTIFICATE_CLIENT_CSR_SUBJECT_DN_BUILDER_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/certificate/csr_subject.h"

namespace Varnel::Shared::Certificate {

class ClientCsrSubjectDnBuilder {
 public:
  // "CN=...,O=...,OU=...,L=...,ST=...,C=XX" with present fields only.
  // ArgumentError: "Common name is required."; "<Field> must be at most <n>
  // characters." (CN 64, O 64, OU 64, L 128, ST 128); "Country must be a
  // 2-letter code.".
  static std::string Build(const ClientCsrSubjectOptions& subject);

  // The checked (attribute, value) pairs of Build in the same order, values
  // unescaped and the country upper-cased. Same errors.
  static std::vector<std::pair<std::string, std::string>> BuildComponents(const ClientCsrSubjectOptions& subject);

  // A value as written into the text: quoted when it begins or ends with a
  // space or holds one of , + " \ < > ; # =, with " and \ escaped inside.
  static std::string EscapeValue(std::string_view value);
};

}  // namespace Varnel::Shared::Certificate

#endif  // VARNEL_SHARED_CERTIFICATE_CLIENT_CSR_SUBJECT_DN_BUILDER_H_
