/*
 * Answers help requests on the agent's command line before any command runs. TryHandle looks at
 * the first argument (and, for "help", the second) and writes one of four usage texts through the
 * given writers. It returns whether it handled the call; on false, the caller runs the command
 * normally. ConsoleWriters::Standard sends text straight to the process's standard output and
 * error descriptors.
 */
#include "agent/hosting/agent_cli.h"

#include <unistd.h>

#include <algorithm>

#include "shared/diagnostics/console_logger.h"

namespace Varnel::Agent::Hosting {
namespace {

constexpr std::string_view kMainUsage =
    "varnel-agent - Varnel certificate sync agent\r\n"
    "\r\n"
    "USAGE:\r\n"
    "  varnel-agent [options]\r\n"
    "  varnel-agent <command> [options]\r\n"
    "\r\n"
    "COMMANDS:\r\n"
    "  (default)     Run the certificate sync service (reads agent.conf).\r\n"
    "  enroll        One-time mTLS enrollment with the varnel.\r\n"
    "  tpm status    Show TPM/PKCS#11 configuration and identity key reference.\r\n"
    "  migrate-to-tpm Re-enroll with a new TPM identity key.\r\n"
    "  terminal-session  Host an interactive PTY (used by Cloud Host terminal).\r\n"
    "\r\n"
    "OPTIONS (default mode):\r\n"
    "  --ConfigPath <path>   Agent config file (default: /etc/varnel/agent.conf).\r\n"
    "                        Environment variables override file settings.\r\n"
    "                        You can split certificate blocks into separate files using:\r\n"
    "                          Include agent.d/*.conf\r\n"
    "\r\n"
    "EXAMPLES:\r\n"
    "  varnel-agent\r\n"
    "  varnel-agent --ConfigPath /etc/varnel-agent/agent.conf\r\n"
    "  varnel-agent enroll --server https://varnel.example.com:5002 --token wuv_pel...\r\n"
    "  varnel-agent help enroll\r\n"
    "\r\n"
    "Run \"varnel-agent help enroll\" for enrollment options.";

constexpr std::string_view kEnrollUsage =
    "varnel-agent enroll - Obtain a client certificate from the varnel\r\n"
    "\r\n"
    "USAGE:\r\n"
    "  varnel-agent enroll --server URL --token TOKEN [options]\r\n"
    "\r\n"
    "OPTIONS:\r\n"
    "  --server <url>       Varnel base URL (required).\r\n"
    "  --token <token>      One-time enrollment token from the management UI (required).\r\n"
    "  --cert-out <path>    PEM output for client certificate (default: client.pem).\r\n"
    "  --ca-out <path>      PEM output for Platform CA trust anchor (default: ca.pem beside cert-out).\r\n"
    "  --key-out <path>     Key output path (default: client.key; client.keyref when --key-custody tpm).\r\n"
    "  --key-custody <mode> Key custody for enrollment: file or tpm (default: tpm).\r\n"
    "  --storage-path <dir> Certificate storage directory written to agent.conf when set.\r\n"
    "  --config-path <path> agent.conf to update (default: /etc/varnel/agent.conf).\r\n"
    "\r\n"
    "When any path option (--cert-out, --key-out, --ca-out, or --storage-path) is set,\r\n"
    "or when agent.conf already exists at the default path, enroll updates it after a\r\n"
    "successful enrollment (ServerUrl and cert paths; StoragePath only when --storage-path\r\n"
    "is set). Removes EnrollmentToken from the file.\r\n"
    "\r\n"
    "ServerUrl, EnrollmentToken, and certificate paths may be read from agent.conf when\r\n"
    "CLI flags are omitted. Starting the agent with EnrollmentToken set runs enrollment\r\n"
    "once on first start, then removes the token from the config file.\r\n"
    "\r\n"
    "EXAMPLE:\r\n"
    "  varnel-agent enroll \\\r\n"
    "    --server https://varnel.example.com:5443 \\\r\n"
    "    --token wuv_pel468 \\\r\n"
    "    --cert-out /var/lib/varnel/client.pem \\\r\n"
    "    --key-out /var/lib/varnel/client.key \\\r\n"
    "    --ca-out /var/lib/varnel/ca.pem \\\r\n"
    "    --storage-path /var/lib/varnel/certs";

constexpr std::string_view kTpmUsage =
    "varnel-agent tpm - TPM / PKCS#11 utilities\r\n"
    "\r\n"
    "USAGE:\r\n"
    "  varnel-agent tpm status [--config-path PATH]\r\n"
    "\r\n"
    "Shows KeyCustody, PKCS#11 module path, token label, and identity key reference when configured.";

constexpr std::string_view kTerminalSessionUsage =
    "varnel-agent terminal-session - Host an interactive PTY outside the agent service\n"
    "\n"
    "USAGE:\n"
    "  varnel-agent terminal-session --socket PATH --command CMD [--cols N] [--rows N]\n"
    "\n"
    "The process owns the PTY master and runs CMD as session leader. The agent connects to\n"
    "PATH for I/O. If the agent disconnects (for example during self-upgrade), the session\n"
    "keeps running until CMD exits.";
// Appends a single '\n' and hands the whole line to the writer in one call.
void WriteLine(const TextWriter& writer, std::string_view text) {
  std::string line(text);
  line += '\n';
  writer(line);
}

// Checks every argument, so "enroll --server X -h" counts as a help request just as "enroll
// --help" does.
bool AnyHelp(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& arg) { return AgentCli::IsHelp(arg); });
}

}  // namespace

ConsoleWriters ConsoleWriters::Standard() {
  return ConsoleWriters{
      [](std::string_view text) { Shared::Diagnostics::WriteAllToFd(STDOUT_FILENO, text); },
      [](std::string_view text) { Shared::Diagnostics::WriteAllToFd(STDERR_FILENO, text); },
  };
}

std::string_view AgentCli::MainUsage() { return kMainUsage; }
std::string_view AgentCli::EnrollUsage() { return kEnrollUsage; }
std::string_view AgentCli::TpmUsage() { return kTpmUsage; }
std::string_view AgentCli::TerminalSessionUsage() { return kTerminalSessionUsage; }

// Four spellings are accepted. The bare word "help" is not one of them; it works only as the first
// argument, through the "help" branch in TryHandle.
bool AgentCli::IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?"; }

void AgentCli::PrintEnrollHelp(const TextWriter& writer) {
  // An empty writer falls back to standard output.
  WriteLine(writer ? writer : ConsoleWriters::Standard().out, kEnrollUsage);
}

bool AgentCli::TryHandle(std::span<const std::string> args, int& exit_code, const ConsoleWriters& writers) {
  // exit_code is reset first, so it reads 0 whenever the call is not handled or help is printed
  // normally. Only an unknown help topic sets it to 1.
  exit_code = 0;
  if (args.empty()) return false;
  const std::string& first = args[0];
  // A help flag as the first argument always prints the main usage, whatever follows it.
  if (IsHelp(first)) {
    WriteLine(writers.out, kMainUsage);
    return true;
  }
  if (first == "help") {
    if (args.size() < 2) {
      WriteLine(writers.out, kMainUsage);
      return true;
    }
    const std::string& topic = args[1];
    if (topic == "enroll") {
      WriteLine(writers.out, kEnrollUsage);
    } else if (topic == "tpm") {
      WriteLine(writers.out, kTpmUsage);
    } else if (topic == "terminal-session") {
      WriteLine(writers.out, kTerminalSessionUsage);
    } else {
      // The error line goes to error output and the main usage to standard output; the call still
      // counts as handled, with exit code 1. For example, "help migrate-to-tpm" ends here, because
      // only enroll, tpm and terminal-session have their own text.
      writers.err("Unknown help topic: " + topic + "\n\n");
      WriteLine(writers.out, kMainUsage);
      exit_code = 1;
    }
    return true;
  }
  if (first == "enroll" && AnyHelp(args)) {
    WriteLine(writers.out, kEnrollUsage);
    return true;
  }
  // Only "tpm status" with a help flag is answered here. "tpm --help" returns false, because the
  // second argument must be "status".
  if (first == "tpm" && args.size() >= 2 && args[1] == "status" && AnyHelp(args)) {
    WriteLine(writers.out, kTpmUsage);
    return true;
  }
  if (first == "terminal-session" && AnyHelp(args)) {
    WriteLine(writers.out, kTerminalSessionUsage);
    return true;
  }
  // Any other arguments, including an empty list, are left for the caller to run.
  return false;
}

}  // namespace Varnel::Agent::Hosting
