/*
 * Runs TerminalSessionHost in the test process and plays the agent's side. HostRun starts Run on
 * an async thread with a socket path in a fresh temporary directory and collects its output and
 * error text; the test connects as the agent does, and Transcript and ReadUntil read frames until
 * the host closes the stream. Cases cover argument texts and exit codes, size clamping, how shell
 * text runs in the terminal, the child's clean signal state and descriptors, output read around
 * the command's exit, stdin and resize, a client that leaves, the kill frame, malformed clients,
 * the accept window and the peer-user check. Because the hosts run on threads of this process,
 * their commands are its children, which KillChildrenOfThisProcess relies on.
 */
#include "agent/terminal/terminal_session_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "agent/terminal/terminal_process.h"
#include "agent/terminal/terminal_session_socket_protocol.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Terminal {
namespace {

using Protocol = TerminalSessionSocketProtocol;
using Args = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Run prints this with a line break appended, so the expected output is this text plus "\n".
constexpr std::string_view kUsage = "USAGE TEXT";

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Kills every child of the test process with what it started (the commands
// of hosts running on the test's threads).
void KillChildrenOfThisProcess() {
  // Each /proc/<pid>/stat line is parsed after its last ')', because the command name in
  // parentheses may itself contain spaces or parentheses; the first two fields after it are the
  // state and the parent pid.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    char state;
    pid_t parent = 0;
    if (!(fields >> state >> parent) || parent != ::getpid()) continue;
    const auto child = static_cast<pid_t>(std::stoi(entry.path().filename().string()));
    // Every process in the child's tree is killed without being waited for, since the host thread
    // waits for its own child.
    for (pid_t member : TerminalProcess::ListTree(child)) ::kill(member, SIGKILL);  // the host reaps the child
  }
}

// Runs the host on a thread with a socket in a fresh directory, and plays
// the agent's side.
class HostRun {
 public:
  explicit HostRun(const std::string& command, Args extra = {},
                   TerminalSessionHostOptions options = TerminalSessionHostOptions{}) {
    // The socket sits two directories below the temporary one, so the host has to create "run" and
    // "term" itself.
    socket_path_ = (dir_.Path() / "run" / "term" / "s.sock").string();
    Args args = {"--socket", socket_path_, "--command", command};
    args.insert(args.end(), extra.begin(), extra.end());
    options.usage_text = kUsage;
    // The writers capture this, so the host thread must not outlive the object; the destructor
    // waits for it.
    options.out = [this](std::string_view text) { Append(out_, text); };
    options.err = [this](std::string_view text) { Append(err_, text); };
    // args and options are captured by value, so the host thread owns its own copies.
    result_ = std::async(std::launch::async, [args, options] { return TerminalSessionHost::Run(args, options); });
  }
  ~HostRun() {
    // After ExitCode the future is no longer valid and there is nothing left to wait for.
    if (!result_.valid()) return;
    // A test that failed half-way ends the commands its hosts started.
    if (result_.wait_for(0s) != std::future_status::ready) KillChildrenOfThisProcess();
    result_.wait();
  }

  const std::string& SocketPath() const { return socket_path_; }
  const std::filesystem::path& Dir() const { return dir_.Path(); }

  // Connects as the agent does; a read that waits 15 s fails the test
  // instead of hanging it.
  UniqueFd Connect() {
    UniqueFd connected;
    // The connection attempts run for up to a scaled 10 s; SO_RCVTIMEO then turns any read blocked
    // for 15 s into a failure, which ends TryReadFrame.
    Protocol::ConnectWithRetryAsync(socket_path_, Testing::Scaled(10s),
                                    [&](UniqueFd socket) { connected = std::move(socket); }, {});
    timeval limit{15, 0};
    ::setsockopt(connected.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return connected;
  }

  int ExitCode() {
    // The expectation only records a failure; get still blocks until the host returns, and it can
    // be called once per HostRun.
    EXPECT_EQ(result_.wait_for(Testing::Scaled(15s)), std::future_status::ready) << "the host did not end";
    return result_.get();
  }
  std::string Err() {
    // Locked because the host thread may still be appending.
    std::lock_guard lock(mutex_);
    return err_;
  }
  std::string Out() {
    std::lock_guard lock(mutex_);
    return out_;
  }

 private:
  void Append(std::string& target, std::string_view text) {
    std::lock_guard lock(mutex_);
    target += text;
  }

  Testing::TempDir dir_;
  std::string socket_path_;
  std::mutex mutex_;
  std::string out_;
  std::string err_;
  std::future<int> result_;
};

// Every frame until the host closes the connection.
struct Transcript {
  std::vector<TerminalSessionFrame> frames;

  static Transcript ReadAll(int fd) {
    Transcript transcript;
    while (auto frame = Protocol::TryReadFrame(fd)) transcript.frames.push_back(std::move(*frame));
    return transcript;
  }
  std::string Output() const {
    std::string text;
    for (const auto& frame : frames) {
      if (frame.type == 2) text.append(frame.payload.begin(), frame.payload.end());
    }
    return text;
  }
  // The exit code of the exited frame, which must be the last frame.
  std::optional<std::int32_t> ExitCode() const {
    // The exited frame has to be the last frame and must appear only once.
    if (frames.empty() || frames.back().type != 6) {
      ADD_FAILURE() << "the last frame is not the exited frame";
      return std::nullopt;
    }
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_NE(frames[i].type, 6) << "exited frame before the end";
    return Protocol::ParseExited(frames.back().payload);
  }
};

// Reads stdout frames until `text` has appeared.
std::string ReadUntil(int fd, std::string_view text) {
  std::string seen;
  // The text may be split over several frames, so it is searched for in everything seen so far;
  // frames of other types are skipped.
  while (seen.find(text) == std::string::npos) {
    auto frame = Protocol::TryReadFrame(fd);
    if (!frame) {
      ADD_FAILURE() << "stream ended before \"" << text << "\"; saw: " << seen;
      break;
    }
    if (frame->type == 2) seen.append(frame->payload.begin(), frame->payload.end());
  }
  return seen;
}

bool IsAlive(pid_t pid) { return TerminalProcess::IsLive(pid); }

void WaitForFile(const std::filesystem::path& path) {
  Testing::PollUntil([&] { return std::filesystem::exists(path); }, Testing::Scaled(10s), 10ms);
  // The ASSERT only ends this helper, not the calling test.
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
}

TEST(TerminalSessionHostTest, ArgumentsExitCodesAndTexts) {
  const std::string usage = std::string(kUsage) + "\n";
  // Each case gives the arguments, the expected exit code, the text on the error writer and the
  // text on the output writer.
  struct Case {
    Args args;
    int exit_code;
    std::string err;
    std::string out;
  } cases[] = {
      {{"--socket", "/tmp/x.sock"}, 2, "--command is required.\n", usage},
      {{"--command", "ls"}, 2, "--socket is required.\n", usage},
      {{"--socket", "  ", "--command", "ls"}, 2, "--socket is required.\n", usage},
      {{"--socket", "s", "--command", " \t"}, 2, "--command is required.\n", usage},
      {{"--socket", "s", "--command", "ls", "--cols", "wide"}, 2, "Unknown argument: --cols\n", usage},
      {{"--socket", "s", "--command", "ls", "--rows"}, 2, "Unknown argument: --rows\n", usage},
      {{"--socket", "s", "--command", "ls", "--cols", "99999999999"}, 2, "Unknown argument: --cols\n", usage},
      {{"--socket", "s", "--Command", "ls"}, 2, "Unknown argument: --Command\n", usage},
      {{"--socket", "s", "--command", std::string(8193, 'x')}, 2, "Command must be at most 8192 characters.\n",
       usage},
      {{"--help"}, 0, "", usage},
      {{"--socket", "s", "-h"}, 0, "", usage},
      {{"--socket", "s", "--command", "ls", "-h", "x"}, 0, "", usage},
  };
  for (const auto& c : cases) {
    std::string out, err;
    TerminalSessionHostOptions options;
    options.usage_text = kUsage;
    options.out = [&](std::string_view text) { out += text; };
    options.err = [&](std::string_view text) { err += text; };
    EXPECT_EQ(TerminalSessionHost::Run(c.args, options), c.exit_code) << c.args[0];
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out, c.out);
  }
}

TEST(TerminalSessionHostTest, ParsesSizesWithDefaultsAndLastValueWins) {
  struct Case {
    Args args;
    int cols;
    int rows;
  } cases[] = {
      {{}, 80, 24},
      {{"--cols", " 100 ", "--rows", "+40"}, 100, 40},
      {{"--cols", "-3", "--cols", "120"}, 120, 24},
      {{"--rows", "-2147483648"}, 80, INT32_MIN},
  };
  for (const auto& c : cases) {
    Args args = {"--socket", "/s", "--command", "ls"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto parsed = TerminalSessionHost::TryParseArgs(args);
    ASSERT_TRUE(std::holds_alternative<TerminalSessionArgs>(parsed)) << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<TerminalSessionArgs>(parsed).cols, c.cols);
    EXPECT_EQ(std::get<TerminalSessionArgs>(parsed).rows, c.rows);
  }
}

TEST(TerminalSessionHostTest, RunsTheCommandInASizedTerminalAndRemovesTheSocket) {
  struct Case {
    Args size;
    std::string expected;
  } cases[] = {
      {{"--cols", "100", "--rows", "40"}, "40 100"},
      {{"--cols", "10", "--rows", "999"}, "200 20"},
      {{}, "24 80"},
  };
  for (const auto& c : cases) {
    HostRun host("stty size", c.size);
    UniqueFd client = host.Connect();
    // The socket directory is created private and the socket is 0600.
    struct stat info {};
    // Checked while the host is still in the relay, before the socket file is removed at the end
    // of the session.
    ASSERT_EQ(::stat(host.SocketPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((host.Dir() / "run").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    Transcript transcript = Transcript::ReadAll(client.Get());
    EXPECT_EQ(transcript.Output(), c.expected + "\r\n");
    EXPECT_EQ(transcript.ExitCode(), 0);
    EXPECT_EQ(host.ExitCode(), 0);
    EXPECT_FALSE(std::filesystem::exists(host.SocketPath()));
  }
}

TEST(TerminalSessionHostTest, ShellTextRunsWholeInsideTheTerminal) {
  ::setenv("TERM", "dumb", 1);
  ::setenv("VARNEL_AGENT_IDENTITY_SECRET", "c2VjcmV0", 1);
  struct Case {
    std::string command;
    std::string output;
    int exit_code;
  } cases[] = {
      {"echo ready; exit 3", "ready\r\n", 3},
      {"cd /tmp && pwd", "/tmp\r\n", 0},
      {"FOO=1 env | grep '^FOO='", "FOO=1\r\n", 0},
      {"echo one | tr o O; echo two", "One\r\ntwo\r\n", 0},
      {"# only a comment\necho after", "after\r\n", 0},
      {"echo kept # a trailing comment", "kept\r\n", 0},
      {"echo \"$TERM\"; test -t 0 && test -t 1 && test -t 2 && echo all-tty", "xterm-256color\r\nall-tty\r\n", 0},
      // The terminal is the command's controlling terminal.
      {": </dev/tty && echo has-tty", "has-tty\r\n", 0},
      {"echo ${VARNEL_AGENT_IDENTITY_SECRET:-hidden}", "hidden\r\n", 0},
      {"echo to-stderr >&2; false", "to-stderr\r\n", 1},
      {"kill -TERM $$", "", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    HostRun host(c.command);
    UniqueFd client = host.Connect();
    Transcript transcript = Transcript::ReadAll(client.Get());
    EXPECT_EQ(transcript.Output(), c.output) << c.command;
    EXPECT_EQ(transcript.ExitCode(), c.exit_code) << c.command;
    EXPECT_EQ(host.ExitCode(), 0) << c.command;
  }
  ::unsetenv("VARNEL_AGENT_IDENTITY_SECRET");
}

TEST(TerminalSessionHostTest, ChildStartsCleanWhateverTheHostBlocksOrIgnores) {
  // The host ignores SIGPIPE; block another signal on the host's thread too.
  sigset_t blocked, previous;
  // The async host thread inherits this thread's mask, so the host runs with SIGUSR1 blocked and
  // its command must still start with nothing blocked.
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  HostRun host("grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd | tr '\\n' ' '");
  UniqueFd client = host.Connect();
  Transcript transcript = Transcript::ReadAll(client.Get());
  // The mask is restored only once the whole transcript has been read.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // No standard signal blocked or ignored (SIGPIPE included); the C
  // library's own real-time signals above 31 are its business.
  std::istringstream lines(transcript.Output());
  std::string line;
  std::getline(lines, line);
  // Each line ends in "\r" because the terminal turns a line feed into a carriage return and line
  // feed.
  EXPECT_EQ(line, "SigBlk:\t0000000000000000\r");
  std::getline(lines, line);
  ASSERT_EQ(line.substr(0, 7), "SigIgn:");
  // substr(8) skips "SigIgn:" and its tab.
  EXPECT_EQ(std::stoull(line.substr(8), nullptr, 16) & 0x7FFFFFFFull, 0u) << line;
  std::getline(lines, line);
  // ls sees only descriptors 0 to 3, so none of the host's other descriptors reach the command.
  EXPECT_EQ(line, "0 1 2 3 ");
  EXPECT_EQ(host.ExitCode(), 0);
}

TEST(TerminalSessionHostTest, OutputAfterTheCommandsExitIsReadToTheEnd) {
  // Something the command left behind writes after the command has exited;
  // the terminal is read until it reports its end, so that output comes
  // before the exited frame.
  HostRun host("trap '' HUP; (sleep 0.3; echo late) & exit 6");
  UniqueFd client = host.Connect();
  Transcript transcript = Transcript::ReadAll(client.Get());
  EXPECT_EQ(transcript.Output(), "late\r\n");
  EXPECT_EQ(transcript.ExitCode(), 6);
  EXPECT_EQ(host.ExitCode(), 0);
}

TEST(TerminalSessionHostTest, OutputWrittenJustBeforeTheExitIsNeverLost) {
  // Much more than the terminal buffers, written right before the exit.
  HostRun host("head -c 400000 /dev/zero | tr '\\0' x; exit 5");
  UniqueFd client = host.Connect();
  Transcript transcript = Transcript::ReadAll(client.Get());
  EXPECT_EQ(transcript.Output(), std::string(400000, 'x'));
  EXPECT_EQ(transcript.ExitCode(), 5);
  // Output is relayed in frames of at most 8192 payload bytes.
  for (const auto& frame : transcript.frames) EXPECT_LE(frame.payload.size(), 8192u);
  EXPECT_EQ(host.ExitCode(), 0);
}

TEST(TerminalSessionHostTest, StdinReachesTheCommandWholeAndResizeApplies) {
  // Raw mode: no line editing limit, no echo; the count shows every byte.
  HostRun host("stty raw -echo; echo go; head -c 300000 | wc -c; read -r size_request; stty size");
  UniqueFd client = host.Connect();
  ReadUntil(client.Get(), "go");
  const Bytes chunk(100000, 'a');
  std::thread writer([&] {
    // The frames are written from a second thread while the main thread keeps reading frames.
    for (int i = 0; i < 3; ++i) Protocol::WriteFrame(client.Get(), TerminalSessionFrameType::kStdin, chunk);
    Protocol::WriteFrame(client.Get(), TerminalSessionFrameType::kStdin, {});  // empty: allowed, nothing written
  });
  ReadUntil(client.Get(), "300000");
  writer.join();
  // 132 columns and 50 rows, which stty prints as "50 132".
  Protocol::WriteResize(client.Get(), 132, 50);
  Protocol::WriteFrame(client.Get(), TerminalSessionFrameType::kStdin, ToBytes("\n"));
  Transcript transcript = Transcript::ReadAll(client.Get());
  EXPECT_NE(transcript.Output().find("50 132"), std::string::npos) << transcript.Output();
  EXPECT_EQ(transcript.ExitCode(), 0);
  EXPECT_EQ(host.ExitCode(), 0);
}

TEST(TerminalSessionHostTest, CommandOutlivesTheClientWithItsOutputDiscarded) {
  Testing::TempDir scratch;
  const auto gate = scratch / "gate";
  const auto done = scratch / "done";
  // After the client has gone, the command writes far more than a terminal
  // holds (it would block if nobody read it) and then finishes.
  HostRun host("echo started; while [ ! -e " + gate.string() + " ]; do sleep 0.02; done; " +
               "head -c 2000000 /dev/zero; touch " + done.string());
  {
    UniqueFd client = host.Connect();
    ReadUntil(client.Get(), "started");
  }
  Testing::WriteFile(gate, "");
  WaitForFile(done);
  EXPECT_EQ(host.ExitCode(), 0);
  // The host reports the disconnect on its error writer.
  EXPECT_NE(host.Err().find("[varnel agent disconnected; session continues]"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(host.SocketPath()));
}

TEST(TerminalSessionHostTest, KillFrameKillsTheWholeProcessTree) {
  Testing::TempDir scratch;
  const auto pids = scratch / "pids";
  // A background job, a job-control job in a process group of its own, and
  // a grandchild below a subshell.
  HostRun host("sleep 300 & echo $! > " + pids.string() + "; set -m; sleep 301 & echo $! >> " + pids.string() +
               "; (sleep 302 & echo $! >> " + pids.string() + "; wait) & echo spawned; exec sleep 303");
  UniqueFd client = host.Connect();
  ReadUntil(client.Get(), "spawned");
  std::vector<pid_t> tree;
  // Rereads the pids file until it lists three processes or a scaled 5 s have passed.
  for (auto deadline = std::chrono::steady_clock::now() + Testing::Scaled(5s);
       tree.size() < 3 && std::chrono::steady_clock::now() < deadline;) {
    tree.clear();
    std::ifstream file(pids);
    for (pid_t pid; file >> pid;) tree.push_back(pid);
    if (tree.size() < 3) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(tree.size(), 3u);
  for (pid_t pid : tree) ASSERT_TRUE(IsAlive(pid)) << pid;

  // An empty kill frame; every recorded process is then expected to die.
  Protocol::WriteFrame(client.Get(), TerminalSessionFrameType::kKill, {});
  // The client is dropped at once: no exited frame follows.
  Transcript rest = Transcript::ReadAll(client.Get());
  for (const auto& frame : rest.frames) EXPECT_NE(frame.type, 6);
  EXPECT_EQ(host.ExitCode(), 0);
  for (pid_t pid : tree) {
    Testing::PollUntil([&] { return !IsAlive(pid); }, Testing::Scaled(2s), 10ms);
    EXPECT_FALSE(IsAlive(pid)) << pid;
  }
}

TEST(TerminalSessionHostTest, BadClientsAreDroppedAndTheCommandGoesOn) {
  struct Case {
    const char* name;
    // close_after shuts the write side, so the host sees the stream end in the middle of a frame.
    Bytes wire;  // what the client sends before closing its side
    bool close_after;
    std::string err;  // expected in the host's standard error
  } cases[] = {
      {"oversized frame", {1, 0, 0x10, 0, 1}, false, "Invalid terminal session frame length."},
      {"top bit set", {1, 0x80, 0, 0, 0}, false, "Invalid terminal session frame length."},
      {"short resize", {4, 0, 0, 0, 2, 0, 80}, false, "Resize frame is incomplete."},
      {"frame cut in its header", {1, 0, 0}, true, "ended inside a frame"},
      {"frame cut in its payload", {1, 0, 0, 0, 9, 'a'}, true, "ended inside a frame"},
  };
  for (const auto& c : cases) {
    Testing::TempDir scratch;
    const auto gate = scratch / "gate";
    const auto done = scratch / "done";
    HostRun host("echo started; while [ ! -e " + gate.string() + " ]; do sleep 0.02; done; touch " +
                 done.string());
    UniqueFd client = host.Connect();
    ReadUntil(client.Get(), "started");
    ASSERT_EQ(::write(client.Get(), c.wire.data(), c.wire.size()), static_cast<ssize_t>(c.wire.size()));
    if (c.close_after) {
      ::shutdown(client.Get(), SHUT_WR);
    }
    // The host drops the client: its stream ends.
    Transcript::ReadAll(client.Get());
    // The gate is opened only after the drop, so done proves that the command kept running.
    Testing::WriteFile(gate, "");
    WaitForFile(done);
    EXPECT_EQ(host.ExitCode(), 0) << c.name;
    EXPECT_NE(host.Err().find(c.err), std::string::npos) << c.name << ": " << host.Err();
  }
}

TEST(TerminalSessionHostTest, UnknownFramesAreIgnoredAndASilentClientIsServed) {
  // Frame types the host does not handle (its own output types included).
  HostRun host("read -r line; echo got:$line");
  UniqueFd client = host.Connect();
  Protocol::WriteFrame(client.Get(), std::uint8_t{99}, ToBytes("junk"));
  Protocol::WriteFrame(client.Get(), TerminalSessionFrameType::kStdout, ToBytes("x"));
  Protocol::WriteFrame(client.Get(), TerminalSessionFrameType::kExited, {});
  // The terminal turns the carriage return into the line end that read waits for.
  Protocol::WriteFrame(client.Get(), TerminalSessionFrameType::kStdin, ToBytes("abc\r"));
  Transcript transcript = Transcript::ReadAll(client.Get());
  EXPECT_NE(transcript.Output().find("got:abc"), std::string::npos) << transcript.Output();
  EXPECT_EQ(transcript.ExitCode(), 0);
  EXPECT_EQ(host.ExitCode(), 0);

  // A client that never sends anything still gets the output and the exit.
  HostRun silent("echo hello");
  UniqueFd quiet = silent.Connect();
  Transcript heard = Transcript::ReadAll(quiet.Get());
  EXPECT_EQ(heard.Output(), "hello\r\n");
  EXPECT_EQ(heard.ExitCode(), 0);
  EXPECT_EQ(silent.ExitCode(), 0);
}

TEST(TerminalSessionHostTest, NoClientWithinTheWindowFailsAndLeavesTheSocket) {
  TerminalSessionHostOptions options;
  options.accept_window = 300ms;
  HostRun host("echo never", {}, options);
  // With a 300 ms window the host fails with exit code 1, and its socket file stays because it is
  // removed only after a relay.
  EXPECT_EQ(host.ExitCode(), 1);
  EXPECT_EQ(host.Err(), "Terminal session host failed: No client connected within 300 milliseconds.\n");
  EXPECT_TRUE(std::filesystem::exists(host.SocketPath()));
  // The listener is closed: nobody accepts any more.
  UniqueFd late(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, host.SocketPath().c_str());
  // The listener was closed when the accept window ran out, so the connection fails.
  EXPECT_NE(::connect(late.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  // The next host on the same path replaces the stale socket file.
  TerminalSessionArgs args{host.SocketPath(), "echo again", 80, 24};
  // RunSession is called directly with default options, and Listen removes the stale file before
  // it binds.
  auto next = std::async(std::launch::async, [&] { TerminalSessionHost::RunSession(args); });
  UniqueFd client;
  Protocol::ConnectWithRetryAsync(host.SocketPath(), Testing::Scaled(10s),
                                  [&](UniqueFd socket) { client = std::move(socket); }, {});
  EXPECT_EQ(Transcript::ReadAll(client.Get()).Output(), "again\r\n");
  next.get();
}

// Connects to `path` as `uid` in a forked child; the child's exit code is 0
// when the host closed the connection without sending anything, 2 when
// connecting was refused, 1 otherwise.
int ConnectAsUser(const std::string& path, uid_t uid) {
  pid_t child = ::fork();
  if (child == 0) {
    // The group is switched before the user, so the child runs fully as uid; exit code 3 means it
    // could not switch.
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // A read that returns 0 is end of stream: the host closed the connection without sending
    // anything.
    char byte;
    ::_exit(::read(fd, &byte, 1) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TerminalSessionHostTest, ClientsOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  constexpr uid_t kOtherUser = 65534;

  // Through the host: the private directory and socket already keep the
  // other user out.
  HostRun host("echo served");
  // Waiting for the file first means that a failed connect comes from the access rules, not from a
  // socket that does not exist yet.
  WaitForFile(host.SocketPath());
  // The 0700 directory keeps the other user out, so connect fails and the child exits with 2.
  EXPECT_EQ(ConnectAsUser(host.SocketPath(), kOtherUser), 2);
  UniqueFd client = host.Connect();
  EXPECT_EQ(Transcript::ReadAll(client.Get()).Output(), "served\r\n");
  EXPECT_EQ(host.ExitCode(), 0);

  // The peer check itself, on a socket the other user may reach: refused
  // and closed, and the wait goes on for the right client.
  Testing::TempDir dir;
  ::chmod(dir.Path().c_str(), 0755);
  const std::string path = (dir / "open.sock").string();
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::chmod(path.c_str(), 0666);
  ASSERT_EQ(::listen(listener.Get(), 4), 0);
  std::string err;
  auto accepted = std::async(std::launch::async, [&] {
    return TerminalSessionHost::AcceptOne(listener.Get(), Testing::Scaled(20s),
                                          [&](std::string_view text) { err += text; });
  });
  // The other user's connection is accepted, then closed with nothing sent, so the child exits
  // with 0 and AcceptOne goes on waiting.
  EXPECT_EQ(ConnectAsUser(path, kOtherUser), 0);
  UniqueFd own;
  Protocol::ConnectWithRetryAsync(path, Testing::Scaled(10s), [&](UniqueFd socket) { own = std::move(socket); }, {});
  UniqueFd server_side = accepted.get();
  EXPECT_TRUE(server_side.Valid());
  // The returned client descriptor is close-on-exec.
  EXPECT_NE(::fcntl(server_side.Get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(err.find("refused a client of user 65534"), std::string::npos) << err;
}

}  // namespace
}  // namespace Varnel::Agent::Terminal
