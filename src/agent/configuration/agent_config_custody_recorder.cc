#include "agent/configuration/agent_config_custody_recorder.h"

#include <fstream>
#include <optional>
#include <sstream>

#include "agent/configuration/text_util.h"
#include "shared/configuration/client_config_enrollment_patcher.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Configuration {
namespace {

using Shared::Configuration::ClientConfigEnrollmentPatcher;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::size_t kMaxConfigBytes = 64 * 1024 * 1024;

std::string_view Logical(std::string_view raw) { return Trim(ClientConfigEnrollmentPatcher::StripComment(raw)); }

bool IsBlankChar(char c) { return c == ' ' || c == '\t'; }

// A start tag "<Certificate" followed by white space, any case (the rewriter
// leaves such blocks alone even when the parser would refuse the tag).
bool IsBlockStart(std::string_view logical) {
  constexpr std::string_view kTag = "<certificate";
  return logical.size() > kTag.size() && StartsWithIgnoreCase(logical, kTag) && IsBlankChar(logical[kTag.size()]);
}

bool IsBlockEnd(std::string_view logical) {
  constexpr std::string_view kTag = "</certificate";
  return StartsWithIgnoreCase(logical, kTag) && Trim(logical.substr(kTag.size())) == ">";
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Shared::Diagnostics::IoError("Could not read " + path + ".");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string content = buffer.str();
  if (content.size() > kMaxConfigBytes) throw Shared::Diagnostics::IoError("Config file is too large: " + path);
  std::string_view text(content);
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  return lines;
}

}  // namespace

std::vector<std::string> AgentConfigCustodyRecorder::WithKeyCustody(const std::vector<std::string>& lines,
                                                                    std::string_view custody) {
  const std::string line = "KeyCustody " + std::string(Trim(custody));
  std::vector<std::string> output;
  output.reserve(lines.size() + 1);
  std::optional<std::size_t> first_block;
  bool in_block = false;
  bool replaced = false;
  for (const std::string& raw : lines) {
    const std::string_view logical = Logical(raw);
    if (in_block) {
      output.push_back(raw);
      if (IsBlockEnd(logical)) in_block = false;
      continue;
    }
    if (IsBlockStart(logical)) {
      if (!first_block) first_block = output.size();
      output.push_back(raw);
      in_block = true;
      continue;
    }
    std::string key;
    if (ClientConfigEnrollmentPatcher::TryParseGlobalDirective(logical, key) && EqualsIgnoreCase(key, "KeyCustody")) {
      output.push_back(line);
      replaced = true;
      continue;
    }
    output.push_back(raw);
  }
  if (!replaced) output.insert(output.begin() + static_cast<std::ptrdiff_t>(first_block.value_or(output.size())), line);
  return output;
}

void AgentConfigCustodyRecorder::RecordKeyCustody(const std::string& config_path, std::string_view custody) {
  ClientConfigEnrollmentPatcher::WriteAtomically(config_path, WithKeyCustody(ReadLines(config_path), custody));
}

}  // namespace Varnel::Agent::Configuration
