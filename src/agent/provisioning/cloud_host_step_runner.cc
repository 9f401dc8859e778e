#include "agent/provisioning/cloud_host_step_runner.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "shared/base/ascii_text.h"
#include "shared/diagnostics/errors.h"
#include "shared/process/child_process.h"

namespace Varnel::Agent::Provisioning {
namespace {

using Shared::Base::IsBlank;
using Shared::Base::Trim;

std::string StepText(std::string_view label, std::string_view rest) {
  std::string text = "Step '";
  text.append(label);
  text.append("' ");
  text.append(rest);
  return text;
}

// The type name of a failure without its namespace ("IoError").
std::string FailureTypeName(const std::exception& failure) {
  const char* mangled = typeid(failure).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                         &std::free);
  std::string name = status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
  if (const auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

// Every line break ("\r\n", "\r", "\n") as "\n", a final one added when the
// text does not end with one: what reading the stream line by line and
// appending each line with a break gives.
std::string NormalizeLines(std::string_view text) {
  std::string lines;
  lines.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back('\n');
    } else {
      lines.push_back(text[i]);
    }
  }
  if (!lines.empty() && lines.back() != '\n') lines.push_back('\n');
  return lines;
}

// The first `max_characters` characters of UTF-8 text; a byte that does not
// start a sequence counts as one character.
std::string_view FirstCharacters(std::string_view text, std::size_t max_characters) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80 && i > 0) continue;  // continuation byte
    if (characters == max_characters) return text.substr(0, i);
    ++characters;
  }
  return text;
}

}  // namespace

CloudHostStepRunner::CloudHostStepRunner(CloudHostStepOptions options) : options_(std::move(options)) {}

std::string CloudHostStepRunner::DescribeFailureDetail(std::string_view standard_output,
                                                       std::string_view standard_error) {
  std::string error = NormalizeLines(standard_error);
  std::string_view detail = Trim(error);
  std::string output;
  if (detail.empty()) {
    output = NormalizeLines(standard_output);
    detail = Trim(output);
  }
  return std::string(FirstCharacters(detail, kMaxDetailCharacters));
}

CloudHostStepResult CloudHostStepRunner::Run(std::string_view label, std::string_view script) const {
  if (IsBlank(script)) return {StepText(label, "has an empty script."), false};

  Shared::Process::ChildProcessSpec child_launch;
  child_launch.program = options_.shell;
  child_launch.arguments = {"-c", std::string(script)};
  child_launch.standard_input = Shared::Process::StandardInput::kNull;
  child_launch.own_process_group = true;
  child_launch.max_captured_bytes = options_.max_captured_bytes;
  child_launch.timeout = options_.time_limit;
  child_launch.read_output_to_end = false;
  child_launch.output_drain_limit = options_.output_drain_limit;

  Shared::Process::ChildProcessResult result;
  try {
    // No stop token: an agent stop does not cut a step short.
    result = Shared::Process::RunChildProcess(child_launch);
  } catch (const Shared::Diagnostics::IoError&) {
    return {StepText(label, "failed to start."), false};
  } catch (const std::exception& failure) {
    return {StepText(label, "could not run: " + FailureTypeName(failure)), false};
  }
  if (result.timed_out) return {StepText(label, "timed out."), false};
  if (result.exit_code == 0) return {std::nullopt, true};

  const std::string detail = DescribeFailureDetail(result.standard_output, result.standard_error);
  const std::string text =
      StepText(label, "failed (exit " + std::to_string(result.exit_code) + "). " + detail);
  return {std::string(Trim(text)), false};
}

}  // namespace Varnel::Agent::Provisioning
