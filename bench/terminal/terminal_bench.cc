// Terminal channel benchmark: the agent's channel (TerminalChannelWorker, in a
// child process of its own so its memory can be read alone) against the
// loopback test server's WebSocket route.
//
//   1. 64 MiB of exec output through the channel, against curl downloading
//      64 MiB over TLS from the same server (best of a few rounds each);
//   2. ping round trips while 16 exec sessions stream at full speed, and the
//      agent's peak resident memory then against its idle memory;
//   3. resident memory per open, idle session (16 exec, then 16 interactive
//      sessions through the systemd stand-ins).
//
//   terminal_bench [MiB=64] [rounds=3]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/configuration/agent_config_bootstrap.h"
#include "agent/identity/testing/agent_identity_test_identity.h"
#include "agent/terminal/terminal_channel_worker.h"
#include "agent/terminal/testing/terminal_unit_stand_ins.h"
#include "testing/server/terminal_channel_route.h"
#include "testing/server/test_server.h"
#include "testing/support/temp_dir.h"

// Passed to posix_spawn so that curl and the agent child inherit this process's environment.
extern char** environ;

namespace {

using namespace Varnel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Converts a steady-clock span to fractional milliseconds, so 1.5 s gives 1500.0.
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// --- The agent side (child process) -------------------------------------------

int RunAgent(const std::filesystem::path& root, const std::string& config_path, const std::string& agent_binary) {
  auto configuration = Agent::Configuration::MakeTestConfigurationHost(root / "host");
  Agent::Terminal::TerminalUnitStandIns units(root / "units");
  Agent::Terminal::TerminalChannelHost host;
  host.validator = std::make_shared<Agent::Configuration::AgentConfigBootstrap>(configuration->host);
  host.key_host = configuration->host.key_host;
  host.sessions.interactive = units.Options(agent_binary);
  Agent::Terminal::TerminalChannelWorker worker(nullptr, config_path, host);
  // Stop is never requested on this source, so the token never signals.
  std::stop_source stop;
  for (;;) {
    try {
      worker.RunChannelAsync(stop.get_token());
    } catch (const std::exception& error) {
      std::fprintf(stderr, "agent: channel failed: %s\n", error.what());
    }
    std::this_thread::sleep_for(200ms);
  }
}

// --- The server side -----------------------------------------------------------

long StatusKb(pid_t pid, const char* field) {
  // Returns the number after the first status line that starts with field. For example, "VmRSS:
  // 5120 kB" gives 5120, since stol skips the leading blanks and stops at " kB". It returns -1 if
  // no line matches or the file cannot be read.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

std::string Id(int n) {
  char text[37];
  // Zero-pads n to 12 digits, so 7 gives 00000000-0000-4000-8000-000000000007. The 37-byte buffer
  // holds the 36 characters plus the terminator.
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// The id and command are pasted in without JSON escaping, so they must contain no quotes or
// backslashes.
std::string Open(const std::string& id, const std::string& command, bool exec = true) {
  return R"({"type":"open_session","session_id":")" + id + R"(","command":")" + command + R"(","mode":")" +
         (exec ? "exec" : "interactive") + R"("})";
}

// What the server saw, counted on the connection's thread.
struct Tally {
  // Guards all three maps. Take fills them on the connection's thread while main reads them under
  // this same lock.
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::uint64_t> bytes;  // decoded output per session
  // Number of session_closed messages per session id.
  std::map<std::string, int> closed;
  // Arrival time of the latest pong per session id. A pong with no session_id is stored under the
  // empty key.
  std::map<std::string, Clock::time_point> pongs;

  void Reset() {
    std::lock_guard lock(mutex);
    bytes.clear();
    closed.clear();
    pongs.clear();
  }

  // Fields are found by text search, not by JSON parsing. The value runs from "name":" to the next
  // quote, so an escaped quote ends it early, and a missing field yields an empty view.
  void Take(std::string_view message) {
    auto field = [&](std::string_view name) -> std::string_view {
      const std::string key = "\"" + std::string(name) + "\":\"";
      std::size_t start = message.find(key);
      if (start == std::string_view::npos) return {};
      start += key.size();
      return message.substr(start, message.find('"', start) - start);
    };
    const std::string type(field("type"));
    const std::string id(field("session_id"));
    std::lock_guard lock(mutex);
    if (type == "stdout" || type == "stderr") {
      std::string_view data = field("data_base64");
      // Estimates the decoded size from the base64 length: 3 bytes per 4 characters, less 1 for
      // each trailing '='. For example, 12 characters ending in "==" give 9 - 2 = 7 bytes.
      std::uint64_t size = data.size() / 4 * 3;
      if (data.size() >= 2 && data[data.size() - 1] == '=') size -= data[data.size() - 2] == '=' ? 2u : 1u;
      bytes[id] += size;
    } else if (type == "session_closed") {
      ++closed[id];
    } else if (type == "pong") {
      pongs[id] = Clock::now();
    }
    // Notifies on every message, counted or not, so each waiting predicate is re-checked.
    changed.notify_all();
  }

  template <typename Predicate>
  bool WaitFor(Predicate done, std::chrono::seconds limit = 120s) {
    std::unique_lock lock(mutex);
    // The predicate runs with the mutex held, so it may read the maps directly. The call returns
    // false if the predicate is still false when limit runs out.
    return changed.wait_for(lock, limit, [&] { return done(); });
  }
};

// Times curl from spawn to exit, with its stdout sent to /dev/null. It returns -1 if the spawn
// fails or curl exits non-zero; --fail makes HTTP error statuses count as failures too.
double RunCurl(const std::filesystem::path& config) {
  std::string config_arg = config.string();
  const char* argv[] = {"curl", "--silent", "--show-error", "--fail", "--config", config_arg.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto start = Clock::now();
  const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = Millis(Clock::now() - start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a write to a closed socket or pipe returns an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  // The same executable serves as the agent child when run with --agent and three paths.
  if (argc == 5 && std::string(argv[1]) == "--agent") return RunAgent(argv[2], argv[3], argv[4]);
  // Both arguments are clamped to at least 1, so a non-numeric argument gives 1, not 0.
  const int mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 64;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::uint64_t total = std::uint64_t(mib) * 1024 * 1024;

  Testing::TempDir temp;
  Testing::TestServer server;
  Testing::TestTerminalChannel channel(server);
  Tally tally;
  channel.SetMessageHandler([&](std::string_view message) { tally.Take(message); });
  auto identity = Agent::Identity::MakeTestAgentIdentity(temp / "agent", server);
  // The blob has the same byte count as the exec output, so curl and the channel move equal
  // amounts of data.
  const std::string blob(total, 'x');
  server.AddRoute("GET", "/bench/blob", [&](const Testing::TestRequest&) {
    return Testing::TestResponse::Text(200, blob, "application/octet-stream");
  });

  // The agent, in a process of its own; the `terminal-session` host is the
  // real binary beside this one's build.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  // The agent binary is found three levels up from this executable. For example,
  // build/bench/terminal/terminal_bench leads to build/src/main/varnel-agent.
  const std::string agent_binary = (self.parent_path().parent_path().parent_path() / "src/main/varnel-agent").string();
  const std::string root = (temp / "agent").string();
  const std::string config = identity->config_path.string();
  const char* agent_argv[] = {argv[0], "--agent", root.c_str(), config.c_str(), agent_binary.c_str(), nullptr};
  pid_t agent = 0;
  // Re-runs this executable with the --agent arguments, which main routes to RunAgent.
  if (posix_spawn(&agent, self.c_str(), nullptr, nullptr, const_cast<char**>(agent_argv), environ) != 0) {
    std::fprintf(stderr, "cannot start the agent process\n");
    return 1;
  }
  if (!channel.WaitForConnections(1, 30s)) {
    std::fprintf(stderr, "the agent did not connect\n");
    kill(agent, SIGKILL);
    return 1;
  }
  // A ping and its pong show the channel works end to end. The 300 ms pause lets the agent settle
  // before its idle memory is read.
  channel.Send(R"({"type":"ping"})");
  tally.WaitFor([&] { return !tally.pongs.empty(); });
  std::this_thread::sleep_for(300ms);
  const long idle_kb = StatusKb(agent, "VmRSS:");

  // 1. Throughput against curl.
  double agent_best = 1e18;
  int next_id = 1;
  for (int round = 0; round < rounds; ++round) {
    const std::string id = Id(next_id++);
    const auto start = Clock::now();
    // The time runs from the open message to the first session_closed for this id, so it covers
    // the whole output stream.
    channel.Send(Open(id, "head -c " + std::to_string(total) + " /dev/zero"));
    // operator[] inserts a zero entry when missing, which is fine because WaitFor holds the mutex
    // while the predicate runs.
    if (!tally.WaitFor([&] { return tally.closed[id] > 0; })) {
      std::fprintf(stderr, "the exec session did not end\n");
      break;
    }
    agent_best = std::min(agent_best, Millis(Clock::now() - start));
    std::lock_guard lock(tally.mutex);
    // A byte mismatch is only reported; the round's time has already been counted.
    if (tally.bytes[id] != total) std::fprintf(stderr, "received %llu bytes\n", static_cast<unsigned long long>(tally.bytes[id]));
  }
  // curl gets a client credential of its own from the same server.
  auto credential = server.IssueClientCredential("0b7e6c5d-4a3b-4c2d-9e1f-0a1b2c3d4e5f");
  Testing::WriteFile(temp / "curl.crt", credential.certificate_pem);
  Testing::WriteFile(temp / "curl.key", credential.private_key_pem);
  auto trust = server.WriteTrustFiles(temp / "curl-trust");
  Testing::WriteFile(temp / "curl.conf", "cacert = \"" + trust.platform_ca_file.string() + "\"\ncert = \"" +
                                             (temp / "curl.crt").string() + "\"\nkey = \"" +
                                             (temp / "curl.key").string() + "\"\nhttp1.1\noutput = \"/dev/null\"\nurl = \"" +
                                             server.ApiUrl("/bench/blob") + "\"\n");
  double curl_best = 1e18;
  for (int round = 0; round < rounds; ++round) {
    const double ms = RunCurl(temp / "curl.conf");
    // Failed curl runs are skipped. If every run fails, curl_best stays at 1e18.
    if (ms >= 0) curl_best = std::min(curl_best, ms);
  }
  std::printf("output through the channel: %d MiB in %.0f ms (best of %d); curl over TLS: %.0f ms; ratio %.2f "
              "(goal <= 3)\n",
              mib, agent_best, rounds, curl_best, agent_best / curl_best);

  // 2. Pings while 16 sessions stream.
  tally.Reset();
  std::this_thread::sleep_for(300ms);
  const long before_streaming_kb = StatusKb(agent, "VmRSS:");
  // Writing 5 to clear_refs resets the child's peak resident size, so the later VmHWM read
  // reflects the streaming phase rather than the earlier throughput rounds.
  std::ofstream(("/proc/" + std::to_string(agent) + "/clear_refs").c_str()) << "5";
  // Each of the 16 exec sessions streams /dev/zero until it is closed.
  for (int n = 0; n < 16; ++n) channel.Send(Open(Id(100 + n), "exec cat /dev/zero"));
  // Reset emptied the map, so 16 keys means every stream has sent output. The wait's result is not
  // checked.
  tally.WaitFor([&] { return tally.bytes.size() == 16; });
  std::vector<double> latencies;
  long peak_kb = 0;
  // Sends 60 pings about 50 ms apart. A ping unanswered within 10 s is recorded as 10,000 ms.
  for (int i = 0; i < 60; ++i) {
    const std::string id = Id(1000 + i);
    const auto sent = Clock::now();
    channel.Send(R"({"type":"ping","session_id":")" + id + "\"}");
    if (!tally.WaitFor([&] { return tally.pongs.count(id) > 0; }, 10s)) {
      latencies.push_back(10000);
      continue;
    }
    {
      std::lock_guard lock(tally.mutex);
      latencies.push_back(Millis(tally.pongs[id] - sent));
    }
    // Resident memory is sampled after each pong, and VmHWM after the loop also catches peaks that
    // fell between samples.
    peak_kb = std::max(peak_kb, StatusKb(agent, "VmRSS:"));
    std::this_thread::sleep_for(50ms);
  }
  peak_kb = std::max(peak_kb, StatusKb(agent, "VmHWM:"));
  std::uint64_t streamed = 0;
  {
    std::lock_guard lock(tally.mutex);
    for (const auto& [id, bytes] : tally.bytes) streamed += bytes;
  }
  for (int n = 0; n < 16; ++n) channel.Send(R"({"type":"close_session","session_id":")" + Id(100 + n) + "\"}");
  std::sort(latencies.begin(), latencies.end());
  // The printed 3.0 s is 60 * 50 ms of sleeps, not a measured duration. The median is element
  // size/2, which is index 30 of 60.
  std::printf("pings while 16 sessions stream (%.0f MiB in %.1f s): median %.1f ms, max %.1f ms (goal <= 100)\n",
              double(streamed) / (1024 * 1024), 60 * 0.05 + 0.0, latencies[latencies.size() / 2], latencies.back());
  std::printf("agent resident memory: idle %ld kB (before the streams %ld kB), peak while streaming %ld kB, +%ld kB "
              "over idle (goal <= 8192)\n",
              idle_kb, before_streaming_kb, peak_kb, peak_kb - idle_kb);

  // 3. Memory per open, idle session.
  std::this_thread::sleep_for(500ms);
  // Runs exec sessions first, then interactive ones, each batch measured from its own baseline.
  for (bool exec : {true, false}) {
    tally.Reset();
    const long before_kb = StatusKb(agent, "VmRSS:");
    // Id bases 200 and 300 keep these sessions apart from all earlier ids.
    const int base = exec ? 200 : 300;
    // "echo up" makes each session send one output message, so 16 keys in bytes means every
    // session has started. "exec sleep 600" then keeps it open and idle.
    for (int n = 0; n < 16; ++n) channel.Send(Open(Id(base + n), "echo up; exec sleep 600", exec));
    tally.WaitFor([&] { return tally.bytes.size() == 16; }, 60s);
    std::this_thread::sleep_for(300ms);
    const long after_kb = StatusKb(agent, "VmRSS:");
    std::printf("%s sessions: 16 idle sessions add %ld kB, %.1f kB each (goal <= 64)\n",
                exec ? "exec" : "interactive", after_kb - before_kb, double(after_kb - before_kb) / 16);
    for (int n = 0; n < 16; ++n) channel.Send(R"({"type":"close_session","session_id":")" + Id(base + n) + "\"}");
    // Allows one second for the closes to finish before the next batch's baseline is read.
    std::this_thread::sleep_for(1s);
  }

  // Kills and reaps the agent child, which never exits by itself.
  kill(agent, SIGKILL);
  int status = 0;
  waitpid(agent, &status, 0);
  return 0;
}
