// File-name matching for agent.conf Include patterns: "*" matches any run of
// characters and "?" one character, case-sensitively, with the legacy
// DOS-style refinements ("*.*" matches every name, "?" also matches nothing
// just before a dot or at the end of the name, a trailing "*." matches names
// without an extension). Immutable after construction; any thread.
#ifndef VARNEL_SHARED_CONFIGURATION_INCLUDE_PATTERN_H_
#define VARNEL_SHARED_CONFIGURATION_INCLUDE_PATTERN_H_

#include <string_view>
#include <vector>

namespace Varnel::Shared::Configuration {

class IncludePattern {
 public:
  explicit IncludePattern(std::string_view file_name_pattern);
  bool Matches(std::string_view file_name) const;

 private:
  enum class Kind { kLiteral, kStar, kQuestion, kDosStar, kDosQuestion, kDosDot };
  struct Token {
    Kind kind;
    char literal;
  };
  std::vector<Token> tokens_;
};

}  // namespace Varnel::Shared::Configuration

#endif  // VARNEL_SHARED_CONFIGURATION_INCLUDE_PATTERN_H_
