/*
 * Writes fake systemd-run and systemctl scripts and a Perl expander under a test directory, then
 * lets the test steer and inspect them through files. Control files next to bin change how
 * systemd-run behaves, while the scripts leave argument, pid, output and call records under
 * record, which the methods here read back. The destructor kills the process group of every
 * recorded host.
 */
#include "agent/terminal/testing/terminal_unit_stand_ins.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "agent/terminal/terminal_process.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Terminal {
namespace {

namespace fs = std::filesystem;

// systemd's expansion of a unit's command line, one argument per NUL.
constexpr std::string_view kExpand = R"PERL(for my $arg (@ARGV) {
  $arg =~ s{\$(\$|\{(\w+)\}|(\w+))}{$1 eq '$' ? '$' : ($ENV{defined $2 ? $2 : $3} // '')}ge;
  print $arg, "\0";
}
)PERL";

// `here` is the directory above bin. The unit name comes from the first argument minus "--unit=",
// and the arguments after the fourth are expanded into the command. setsid makes the host lead its
// own process group, so killing minus its pid reaches the host's children too.
constexpr std::string_view kSystemdRun = R"SH(#!/bin/bash
here=$(cd "$(dirname "$0")/.." && pwd)
unit=${1#--unit=}
printf '%s\0' "$@" > "$here/record/$unit.args"
if [ -f "$here/fail" ]; then
  tail -n +2 "$here/fail" >&2
  exit "$(head -n 1 "$here/fail")"
fi
[ -f "$here/nothing" ] && exit 0
shift 4
mapfile -d '' command < <(perl "$here/expand.pl" "$@")
setsid "${command[@]}" </dev/null >"$here/record/$unit.out" 2>&1 &
echo $! > "$here/record/$unit.pid"
exit 0
)SH";

// "stop UNIT" kills the whole process group of the unit's recorded pid; every call, stop or not,
// is appended to the log first.
constexpr std::string_view kSystemctl = R"SH(#!/bin/bash
here=$(cd "$(dirname "$0")/.." && pwd)
printf '%s\n' "$*" >> "$here/record/systemctl.log"
if [ "$1" = stop ] && [ -f "$here/record/$2.pid" ]; then
  kill -KILL -- "-$(cat "$here/record/$2.pid")" 2>/dev/null
fi
exit 0
)SH";

void WriteScript(const fs::path& path, std::string_view text) {
  Testing::WriteFile(path, std::string(text));
  ::chmod(path.c_str(), 0755);
}

std::string ReadOrEmpty(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TerminalUnitStandIns::TerminalUnitStandIns(fs::path dir) : dir_(std::move(dir)), socket_dir_(dir_ / "term") {
  fs::create_directories(dir_ / "bin");
  fs::create_directories(dir_ / "record");
  Testing::WriteFile(dir_ / "expand.pl", std::string(kExpand));
  WriteScript(dir_ / "bin" / "systemd-run", kSystemdRun);
  WriteScript(dir_ / "bin" / "systemctl", kSystemctl);
}

TerminalUnitStandIns::~TerminalUnitStandIns() {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir_ / "record", ignored)) {
    if (entry.path().extension() != ".pid") continue;
    // The leading "0" turns an empty or missing pid file into 0, which is skipped; a written file
    // like "123\n" still parses to 123.
    const pid_t pid = static_cast<pid_t>(std::stol("0" + ReadOrEmpty(entry.path())));
    // The negative pid signals the whole process group that setsid created.
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
}

TerminalInteractiveSessionOptions TerminalUnitStandIns::Options(std::string agent_binary) const {
  TerminalInteractiveSessionOptions options;
  options.systemd_run_path = (dir_ / "bin" / "systemd-run").string();
  options.systemctl_path = (dir_ / "bin" / "systemctl").string();
  options.socket_directory = socket_dir_.string();
  options.agent_binary = std::move(agent_binary);
  return options;
}

void TerminalUnitStandIns::FailSystemdRun(int exit_code, std::string_view text) const {
  std::error_code ignored;
  // Removing the control file restores normal runs; the script exits with its first line and
  // prints the remaining lines on standard error.
  if (exit_code == 0) {
    fs::remove(dir_ / "fail", ignored);
    return;
  }
  Testing::WriteFile(dir_ / "fail", std::to_string(exit_code) + "\n" + std::string(text));
}

void TerminalUnitStandIns::StartNothing() const { Testing::WriteFile(dir_ / "nothing", ""); }

std::vector<std::string> TerminalUnitStandIns::SystemdRunArguments(std::string_view unit) const {
  const std::string text = ReadOrEmpty(dir_ / "record" / (std::string(unit) + ".args"));
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // The script ends every argument with a NUL, so each one, including empty arguments, is found; a
  // missing file yields no arguments.
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    arguments.push_back(text.substr(start, end - start));
  }
  return arguments;
}

std::vector<std::string> TerminalUnitStandIns::SystemctlCalls() const {
  std::istringstream in(ReadOrEmpty(dir_ / "record" / "systemctl.log"));
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

std::optional<pid_t> TerminalUnitStandIns::HostPid(std::string_view unit) const {
  const std::string text = ReadOrEmpty(dir_ / "record" / (std::string(unit) + ".pid"));
  // The script writes the pid with echo, so the trailing newline marks a complete file; without it
  // the file may be only partly written and is not parsed.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  return static_cast<pid_t>(std::stol(text));
}

bool IsProcessAlive(pid_t pid) { return TerminalProcess::IsLive(pid); }

}  // namespace Varnel::Agent::Terminal
