// The command line's help handling and usage texts.
//
// TryHandle answers help requests ("help [topic]", "--help", "-h", "-?",
// "/?", and a help token anywhere after "enroll", "tpm status" or
// "terminal-session"); every word comparison is exact and case-sensitive.
// The main, enroll and tpm texts break their lines with CR LF, the
// terminal-session text with LF; each is written with one trailing LF.
//
// Stateless; callable from any thread. Output goes through the given writers
// (standard output and standard error by default).
#ifndef VARNEL_AGENT_HOSTING_AGENT_CLI_H_
#define VARNEL_AGENT_HOSTING_AGENT_CLI_H_

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace Varnel::Agent::Hosting {

// Receives text to write, as it stands (no line break added).
using TextWriter = std::function<void(std::string_view text)>;

// Where the process entry writes: standard output and standard error.
struct ConsoleWriters {
  TextWriter out;
  TextWriter err;

  // The process's standard output and standard error (one write(2) per call).
  static ConsoleWriters Standard();
};

class AgentCli {
 public:
  // The usage texts without their trailing line break.
  static std::string_view MainUsage();
  static std::string_view EnrollUsage();
  static std::string_view TpmUsage();
  static std::string_view TerminalSessionUsage();

  // Returns true when `args` is a help request and a usage text has been
  // printed; `exit_code` is then the process exit code (0, or 1 for an
  // unknown help topic). Sets `exit_code` to 0 on entry.
  static bool TryHandle(std::span<const std::string> args, int& exit_code,
                        const ConsoleWriters& writers = ConsoleWriters::Standard());

  // True for exactly "--help", "-h", "-?" or "/?".
  static bool IsHelp(std::string_view arg);

  // Writes the enroll usage text and a line break to `writer`, or to standard
  // output when `writer` is empty. The enrollment command calls it.
  static void PrintEnrollHelp(const TextWriter& writer = {});
};

}  // namespace Varnel::Agent::Hosting

#endif  // VARNEL_AGENT_HOSTING_AGENT_CLI_H_
