/*
 * Drives Program::Main(args, dependencies) with a stub for each command, for start-up preparation
 * and for the service host, all recording into a Recorder, so each test can check the exact bytes
 * on standard output and standard error, which part ran with which arguments, and the exit code.
 * The tables cover help handling and dispatch, the exact usage texts, enrollment failures,
 * commands left out of the build, start-up outcomes, and how the configuration path travels from
 * the command line or environment into the service host's context. Each case builds a fresh
 * Recorder, so no state carries over between cases.
 */
#include "agent/hosting/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Hosting {
namespace {

using Args = std::vector<std::string>;

// Records what the entry wrote and which part ran with which arguments.
struct Recorder {
  std::string out;
  std::string err;
  std::string ran;  // "", "enroll", "terminal-session", "tpm status", "migrate-to-tpm", "service"
  Args ran_args;
  // Returned by every stub command, so a test can check that a command's own exit code passes
  // through Main unchanged.
  int command_result = 0;
  // The exit code the stub start-up preparation reports: 0 lets Main go on to the service host,
  // and any other value is returned at once.
  int startup_result = 0;
  bool startup_ran = false;
  std::string startup_config_path;  // the ConfigPath start-up was given
  // Filled only when the stub service host runs, with the context exactly as Main handed it over
  // (host configuration plus the path start-up resolved).
  std::optional<AgentHostContext> service_context;
  // Copied into the dependencies when Dependencies() is called, so it must be set before Run.
  std::vector<std::string> environment;

  // The lambda captures this, so the Recorder must outlive the dependencies built from it. Each
  // call overwrites ran and ran_args, so only the last command run is recorded.
  AgentCommand Command(std::string name) {
    return [this, name](std::span<const std::string> args) {
      ran = name;
      ran_args.assign(args.begin(), args.end());
      return command_result;
    };
  }

  // Builds a new set on every call, and it reads the current fields. Tests that need to swap one
  // part take this result, replace that member and call Program::Main themselves.
  ProgramDependencies Dependencies() {
    ProgramDependencies deps;
    deps.commands.enroll = Command("enroll");
    deps.commands.terminal_session = Command("terminal-session");
    deps.commands.tpm_status = Command("tpm status");
    deps.commands.migrate_to_tpm = Command("migrate-to-tpm");
    deps.prepare_startup = [this](const Shared::Hosting::HostConfiguration& configuration) {
      startup_ran = true;
      startup_config_path = configuration.ConfigPath();
      // Prefixing "/resolved" makes the hand-over visible: for "/x/agent.conf" the service context
      // must carry "/resolved/x/agent.conf", not the raw configured path.
      return StartupOutcome{startup_result, "/resolved" + startup_config_path};
    };
    deps.run_service_host = [this](AgentHostContext context) {
      ran = "service";
      service_context = std::move(context);
      return 0;
    };
    deps.environment = environment;
    // Both writers append, so several writes within one run concatenate in order and tests compare
    // the whole stream.
    deps.writers = {[this](std::string_view text) { out += text; }, [this](std::string_view text) { err += text; }};
    return deps;
  }

  // Dependencies are built at call time, so results and environment set on the Recorder beforehand
  // take effect.
  int Run(const Args& args) { return Program::Main(args, Dependencies()); }
};

// The usage texts carry no final LF, and the help writer adds exactly one, so expected output is
// the text plus "\n".
std::string WithLf(std::string_view text) { return std::string(text) + "\n"; }

// Help words and commands match exactly and case-sensitively: "--HELP", "Help", "Enroll" and "tpm
// Status" all fall through to the service. "help Enroll" prints the main usage and also an
// unknown-topic line on standard error, exiting 1. "migrate-to-tpm --help" is not intercepted and
// reaches the command with its argument.
TEST(ProgramTest, HelpAndDispatchTable) {
  const std::string main_text = WithLf(AgentCli::MainUsage());
  const std::string enroll_text = WithLf(AgentCli::EnrollUsage());
  const std::string tpm_text = WithLf(AgentCli::TpmUsage());
  const std::string terminal_text = WithLf(AgentCli::TerminalSessionUsage());
  struct Case {
    Args args;
    std::string out;
    std::string err;
    int exit_code;
    std::string ran;
    // Checked only when given; help cases leave it empty because no command ran.
    std::optional<Args> ran_args = std::nullopt;
  } cases[] = {
      {{}, "", "", 0, "service"},
      {{"help"}, main_text, "", 0, ""},
      {{"--help"}, main_text, "", 0, ""},
      {{"-h"}, main_text, "", 0, ""},
      {{"-?"}, main_text, "", 0, ""},
      {{"/?"}, main_text, "", 0, ""},
      {{"-h", "enroll"}, main_text, "", 0, ""},
      {{"--HELP"}, "", "", 0, "service"},
      {{"Help"}, "", "", 0, "service"},
      {{"help", "Enroll"}, main_text, "Unknown help topic: Enroll\n\n", 1, ""},
      {{"help", "enroll"}, enroll_text, "", 0, ""},
      {{"help", "enroll", "extra", "--help"}, enroll_text, "", 0, ""},
      {{"help", "tpm"}, tpm_text, "", 0, ""},
      {{"help", "terminal-session"}, terminal_text, "", 0, ""},
      {{"enroll", "--server", "x", "-h"}, enroll_text, "", 0, ""},
      {{"enroll", "/?"}, enroll_text, "", 0, ""},
      {{"enroll", "--server", "x"}, "", "", 0, "enroll", Args{"--server", "x"}},
      {{"Enroll"}, "", "", 0, "service"},
      {{"tpm", "status", "--help"}, tpm_text, "", 0, ""},
      {{"tpm", "status", "--config-path", "p", "-?"}, tpm_text, "", 0, ""},
      {{"tpm", "--help"}, "", "", 0, "service"},
      {{"tpm"}, "", "", 0, "service"},
      {{"tpm", "Status"}, "", "", 0, "service"},
      {{"tpm", "status"}, "", "", 0, "tpm status", Args{}},
      {{"tpm", "status", "--config-path", "p"}, "", "", 0, "tpm status", Args{"--config-path", "p"}},
      {{"terminal-session", "--socket", "s", "-h", "--command", "c"}, terminal_text, "", 0, ""},
      {{"terminal-session", "--socket", "s"}, "", "", 0, "terminal-session", Args{"--socket", "s"}},
      {{"migrate-to-tpm", "--server", "x", "--token", "t"}, "", "", 0, "migrate-to-tpm",
       Args{"--server", "x", "--token", "t"}},
      {{"migrate-to-tpm", "--help"}, "", "", 0, "migrate-to-tpm", Args{"--help"}},
      {{"--ConfigPath", "/x/agent.conf"}, "", "", 0, "service"},
      {{"status", "tpm"}, "", "", 0, "service"},
  };
  // The trace joins arguments in brackets, for example {"tpm","status"} becomes "[tpm][status]",
  // so a failure names its case and the empty case shows as an empty trace.
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    Recorder recorder;
    EXPECT_EQ(recorder.Run(c.args), c.exit_code);
    EXPECT_EQ(recorder.out, c.out);
    EXPECT_EQ(recorder.err, c.err);
    EXPECT_EQ(recorder.ran, c.ran);
    if (c.ran_args) {
      EXPECT_EQ(recorder.ran_args, *c.ran_args);
    }
    // Help and one-shot commands never reach start-up preparation; it runs exactly when the
    // service does.
    EXPECT_EQ(recorder.startup_ran, c.ran == "service");
  }
}

// Checks the line structure of the usage texts: the first line, the line count, which line break
// is used, and that the text itself ends without an LF.
TEST(ProgramTest, UsageTextsBreakLinesAsSpecifiedWithOneTrailingLf) {
  struct Case {
    std::string_view text;
    bool crlf;
    size_t lines;
    std::string_view first_line;
  } cases[] = {
      {AgentCli::MainUsage(), true, 26, "varnel-agent - Varnel certificate sync agent"},
      {AgentCli::EnrollUsage(), true, 32, "varnel-agent enroll - Obtain a client certificate from the varnel"},
      {AgentCli::TpmUsage(), true, 6, "varnel-agent tpm - TPM / PKCS#11 utilities"},
      {AgentCli::TerminalSessionUsage(), false, 8,
       "varnel-agent terminal-session - Host an interactive PTY outside the agent service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    EXPECT_TRUE(c.text.starts_with(std::string(c.first_line) + (c.crlf ? "\r\n" : "\n")));
    // With no trailing LF, the line count is the LF count plus one; TpmUsage's 6 lines mean 5 LFs
    // and, being CRLF text, 5 CRs.
    const auto lf = static_cast<size_t>(std::count(c.text.begin(), c.text.end(), '\n'));
    const auto cr = static_cast<size_t>(std::count(c.text.begin(), c.text.end(), '\r'));
    EXPECT_EQ(lf + 1, c.lines);
    // Counts only, not positions: CRLF texts need as many CRs as LFs, and the terminal-session
    // text must have none.
    EXPECT_EQ(cr, c.crlf ? lf : 0u);
    EXPECT_NE(c.text.back(), '\n');
  }
  // The main text ends with a blank line and then the closing hint line, with no break after it.
  EXPECT_TRUE(AgentCli::MainUsage().ends_with("\r\n\r\nRun \"varnel-agent help enroll\" for enrollment options."));
  EXPECT_NE(AgentCli::MainUsage().find("  varnel-agent enroll --server https://"), std::string_view::npos);
  // The enroll example continues its lines with a backslash placed directly before CRLF.
  EXPECT_NE(AgentCli::EnrollUsage().find(":5443 \\\r\n    --token wuv_pel468 \\\r\n"), std::string_view::npos);

  // PrintEnrollHelp must write through the given writer the same bytes the help dispatch prints:
  // the text plus one LF.
  std::string written;
  AgentCli::PrintEnrollHelp([&](std::string_view text) { written += text; });
  EXPECT_EQ(written, WithLf(AgentCli::EnrollUsage()));
}

// The usage texts as the command line documents them, line by line; only
// the example host names and token of the two examples are this build's own.
std::string Joined(std::initializer_list<std::string_view> lines, std::string_view line_break) {
  // Breaks go only between lines, and one LF follows the last: {"a", "", "b"} joined with CRLF
  // gives "a\r\n\r\nb\n".
  std::string text;
  for (std::string_view line : lines) {
    if (!text.empty()) text += line_break;
    text += line;
  }
  return text + "\n";  // one trailing LF, from the writer
}

// Pins every byte of the four usage texts, reached both through "help <topic>" and through a
// command's own help switch, which must print identical output with exit code 0.
TEST(ProgramTest, UsageTextsMatchTheDocumentedBytes) {
  const std::string main_text = Joined(
      {
          "varnel-agent - Varnel certificate sync agent",
          "",
          "USAGE:",
          "  varnel-agent [options]",
          "  varnel-agent <command> [options]",
          "",
          "COMMANDS:",
          "  (default)     Run the certificate sync service (reads agent.conf).",
          "  enroll        One-time mTLS enrollment with the varnel.",
          "  tpm status    Show TPM/PKCS#11 configuration and identity key reference.",
          "  migrate-to-tpm Re-enroll with a new TPM identity key.",
          "  terminal-session  Host an interactive PTY (used by Cloud Host terminal).",
          "",
          "OPTIONS (default mode):",
          "  --ConfigPath <path>   Agent config file (default: /etc/varnel/agent.conf).",
          "                        Environment variables override file settings.",
          "                        You can split certificate blocks into separate files using:",
          "                          Include agent.d/*.conf",
          "",
          "EXAMPLES:",
          "  varnel-agent",
          "  varnel-agent --ConfigPath /etc/varnel-agent/agent.conf",
          "  varnel-agent enroll --server https://varnel.example.com:5002 --token wuv_pel...",
          "  varnel-agent help enroll",
          "",
          "Run \"varnel-agent help enroll\" for enrollment options.",
      },
      "\r\n");
  const std::string enroll_text = Joined(
      {
          "varnel-agent enroll - Obtain a client certificate from the varnel",
          "",
          "USAGE:",
          "  varnel-agent enroll --server URL --token TOKEN [options]",
          "",
          "OPTIONS:",
          "  --server <url>       Varnel base URL (required).",
          "  --token <token>      One-time enrollment token from the management UI (required).",
          "  --cert-out <path>    PEM output for client certificate (default: client.pem).",
          "  --ca-out <path>      PEM output for Platform CA trust anchor (default: ca.pem beside cert-out).",
          "  --key-out <path>     Key output path (default: client.key; client.keyref when --key-custody tpm).",
          "  --key-custody <mode> Key custody for enrollment: file or tpm (default: tpm).",
          "  --storage-path <dir> Certificate storage directory written to agent.conf when set.",
          "  --config-path <path> agent.conf to update (default: /etc/varnel/agent.conf).",
          "",
          "When any path option (--cert-out, --key-out, --ca-out, or --storage-path) is set,",
          "or when agent.conf already exists at the default path, enroll updates it after a",
          "successful enrollment (ServerUrl and cert paths; StoragePath only when --storage-path",
          "is set). Removes EnrollmentToken from the file.",
          "",
          "ServerUrl, EnrollmentToken, and certificate paths may be read from agent.conf when",
          "CLI flags are omitted. Starting the agent with EnrollmentToken set runs enrollment",
          "once on first start, then removes the token from the config file.",
          "",
          "EXAMPLE:",
          "  varnel-agent enroll \\",
          "    --server https://varnel.example.com:5443 \\",
          "    --token wuv_pel468 \\",
          "    --cert-out /var/lib/varnel/client.pem \\",
          "    --key-out /var/lib/varnel/client.key \\",
          "    --ca-out /var/lib/varnel/ca.pem \\",
          "    --storage-path /var/lib/varnel/certs",
      },
      "\r\n");
  const std::string tpm_text = Joined(
      {
          "varnel-agent tpm - TPM / PKCS#11 utilities",
          "",
          "USAGE:",
          "  varnel-agent tpm status [--config-path PATH]",
          "",
          "Shows KeyCustody, PKCS#11 module path, token label, and identity key reference when configured.",
      },
      "\r\n");
  const std::string terminal_text = Joined(
      {
          "varnel-agent terminal-session - Host an interactive PTY outside the agent service",
          "",
          "USAGE:",
          "  varnel-agent terminal-session --socket PATH --command CMD [--cols N] [--rows N]",
          "",
          "The process owns the PTY master and runs CMD as session leader. The agent connects to",
          "PATH for I/O. If the agent disconnects (for example during self-upgrade), the session",
          "keeps running until CMD exits.",
      },
      "\n");
  const std::pair<Args, std::string> cases[] = {
      {{"help"}, main_text},
      {{"help", "enroll"}, enroll_text},
      {{"enroll", "--help"}, enroll_text},
      {{"help", "tpm"}, tpm_text},
      {{"tpm", "status", "-h"}, tpm_text},
      {{"help", "terminal-session"}, terminal_text},
      {{"terminal-session", "/?"}, terminal_text},
  };
  for (const auto& [args, expected] : cases) {
    std::string joined;
    for (const auto& arg : args) joined += "[" + arg + "]";
    SCOPED_TRACE(joined);
    Recorder recorder;
    EXPECT_EQ(recorder.Run(args), 0);
    EXPECT_EQ(recorder.out, expected);
    EXPECT_EQ(recorder.err, "");
  }
  std::string written;
  AgentCli::PrintEnrollHelp([&](std::string_view text) { written += text; });
  EXPECT_EQ(written, enroll_text);
}

// Only an exception from enroll adds the fixed closing line; its own message ("Forbidden") is not
// printed, so the command's earlier output is the only detail the user sees.
TEST(ProgramTest, EnrollmentFailures) {
  // An enrollment that throws ends with the fixed line after its own output.
  Recorder thrower;
  auto deps = thrower.Dependencies();
  // Writes into the Recorder's err before throwing, standing in for the command's own report,
  // which must stay ahead of the closing line.
  deps.commands.enroll = [&](std::span<const std::string>) -> int {
    thrower.err += "enroll: the server refused the token.\n";
    throw Shared::Diagnostics::HttpRequestError("Forbidden", 403);
  };
  EXPECT_EQ(Program::Main(Args{"enroll"}, deps), 1);
  EXPECT_EQ(thrower.err,
            "enroll: the server refused the token.\n"
            "Enrollment could not be completed. Check the output above and try again.\n");

  // One that returns a code ends with that code and no further line.
  Recorder returner;
  // A returned non-zero code passes through as is, with no closing line.
  returner.command_result = 7;
  EXPECT_EQ(returner.Run({"enroll", "--token", "t"}), 7);
  EXPECT_EQ(returner.err, "");
}

// Emptying the whole command table makes each dispatch print one line naming the command as typed
// (two words for "tpm status"), with nothing on standard output and no command run.
TEST(ProgramTest, CommandsNotInThisBuildFailWithOneLine) {
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"enroll"}, "varnel-agent: the command \"enroll\" is not available in this build.\n"},
      {{"terminal-session"}, "varnel-agent: the command \"terminal-session\" is not available in this build.\n"},
      {{"tpm", "status"}, "varnel-agent: the command \"tpm status\" is not available in this build.\n"},
      {{"migrate-to-tpm"}, "varnel-agent: the command \"migrate-to-tpm\" is not available in this build.\n"},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    auto deps = recorder.Dependencies();
    deps.commands = {};
    EXPECT_EQ(Program::Main(c.args, deps), 1);
    EXPECT_EQ(recorder.err, c.err);
    EXPECT_EQ(recorder.out, "");
    EXPECT_EQ(recorder.ran, "");
  }
}

// Start-up preparation's non-zero result becomes the exit code and no host is built. A host that
// throws is reported by its message alone, with no "Startup failed" prefix, and exit code 1.
TEST(ProgramTest, StartupPreparationDecidesWhetherTheHostIsBuilt) {
  Recorder refused;
  refused.startup_result = 1;
  EXPECT_EQ(refused.Run({"--ConfigPath", "/x"}), 1);
  EXPECT_TRUE(refused.startup_ran);
  EXPECT_EQ(refused.ran, "");

  Recorder failing;
  auto deps = failing.Dependencies();
  deps.run_service_host = [](AgentHostContext) -> int {
    throw Shared::Diagnostics::InvalidStateError("The service host could not be built.");
  };
  EXPECT_EQ(Program::Main(Args{}, deps), 1);
  EXPECT_EQ(failing.err, "The service host could not be built.\n");
}

// The single-dash "=" form is rejected while the host configuration is built, before start-up
// preparation. The one error line quotes the offending argument in single quotes.
TEST(ProgramTest, UnreadableSwitchEndsStartupWithOneLine) {
  Recorder recorder;
  EXPECT_EQ(recorder.Run({"-ConfigPath=/x/agent.conf"}), 1);
  EXPECT_FALSE(recorder.startup_ran);
  EXPECT_EQ(recorder.ran, "");
  EXPECT_TRUE(recorder.err.starts_with("Startup failed: ")) << recorder.err;
  EXPECT_NE(recorder.err.find("'-ConfigPath=/x/agent.conf'"), std::string::npos) << recorder.err;
}

// The host configuration is built once (the command line wins over the
// environment) and start-up's resolved agent.conf path reaches the service
// host's context, where every worker reads it.
TEST(ProgramTest, ConfigPathIsResolvedOnceByStartupAndHandedToTheServiceHost) {
  // The four rows cover the command line alone, the environment's ConfigPath entry alone, both
  // (the command line wins), and neither (an empty path).
  struct Case {
    Args args;
    std::vector<std::string> environment;
    std::string configured;
  } cases[] = {
      {{"--ConfigPath", "/x/agent.conf"}, {}, "/x/agent.conf"},
      {{}, {"ConfigPath=/env/agent.conf"}, "/env/agent.conf"},
      {{"/ConfigPath=/cli/agent.conf"}, {"ConfigPath=/env/agent.conf"}, "/cli/agent.conf"},
      {{}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    Recorder recorder;
    recorder.environment = c.environment;
    EXPECT_EQ(recorder.Run(c.args), 0);
    EXPECT_EQ(recorder.startup_config_path, c.configured);
    ASSERT_TRUE(recorder.service_context.has_value());
    EXPECT_EQ(recorder.service_context->configuration.ConfigPath(), c.configured);
    // Start-up's result, not the configured path, reaches the host; with no path configured the
    // context holds just "/resolved".
    EXPECT_EQ(recorder.service_context->config_path, "/resolved" + c.configured);
  }
}

}  // namespace
}  // namespace Varnel::Agent::Hosting
