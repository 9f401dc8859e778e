/*
 * Tests the frame codec byte for byte over real socket pairs, the reading of whole, cut and
 * oversized streams, the payload parsers, the incremental decoder fed in every piece size, and the
 * connect-with-retry loop. Each table case gets a fresh socket pair, so bytes left over from one
 * case never reach the next. The connect tests move time only through the injected wait, so
 * time-outs of seconds finish at once and the number of waits can be counted.
 */
#include "agent/terminal/terminal_session_socket_protocol.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <thread>

#include "agent/terminal/terminal_session_frame_decoder.h"
#include "shared/diagnostics/errors.h"
#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Terminal {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Protocol = TerminalSessionSocketProtocol;

// Both ends of a connected stream socket pair.
struct SocketPair {
  UniqueFd a;
  UniqueFd b;
  SocketPair() {
    int fds[2];
    // SOCK_STREAM matches the byte stream the protocol runs on, so frames may be read back in any
    // chunking.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.Reset(fds[0]);
    b.Reset(fds[1]);
  }
  // Everything written to `a` once `a` is closed.
  Bytes DrainB() {
    // Closing the writing end first is what lets read return 0 once the buffered bytes are
    // consumed; with `a` still open the loop would block forever.
    a.Reset();
    Bytes all;
    std::uint8_t buffer[65536];
    for (;;) {
      ssize_t n = ::read(b.Get(), buffer, sizeof buffer);
      if (n <= 0) return all;
      all.insert(all.end(), buffer, buffer + n);
    }
  }
};

void WriteRaw(int fd, const Bytes& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(TerminalSessionSocketProtocolTest, WritesByteExactFrames) {
  struct Case {
    const char* name;
    std::function<void(int fd)> write;
    Bytes expected;
  } cases[] = {
      {"empty stdin", [](int fd) { Protocol::WriteFrame(fd, TerminalSessionFrameType::kStdin, {}); },
       {1, 0, 0, 0, 0}},
      {"stdout with bytes",
       [](int fd) { Protocol::WriteFrame(fd, TerminalSessionFrameType::kStdout, Bytes{'h', 'i', 0, 0xFF}); },
       {2, 0, 0, 0, 4, 'h', 'i', 0, 0xFF}},
      {"unknown type byte", [](int fd) { Protocol::WriteFrame(fd, std::uint8_t{200}, Bytes{7}); }, {200, 0, 0, 0, 1, 7}},
      {"resize 100x40", [](int fd) { Protocol::WriteResize(fd, 100, 40); }, {4, 0, 0, 0, 4, 0, 100, 0, 40}},
      {"resize clamped", [](int fd) { Protocol::WriteResize(fd, 0, 800); }, {4, 0, 0, 0, 4, 0, 1, 0x01, 0xF4}},
      {"resize negative", [](int fd) { Protocol::WriteResize(fd, -5, 1); }, {4, 0, 0, 0, 4, 0, 1, 0, 1}},
      {"kill", [](int fd) { Protocol::WriteFrame(fd, TerminalSessionFrameType::kKill, {}); }, {5, 0, 0, 0, 0}},
      {"exited 3", [](int fd) { Protocol::WriteExited(fd, 3); }, {6, 0, 0, 0, 4, 0, 0, 0, 3}},
      {"exited -1", [](int fd) { Protocol::WriteExited(fd, -1); }, {6, 0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"exited unknown", [](int fd) { Protocol::WriteExited(fd, std::nullopt); }, {6, 0, 0, 0, 0}},
  };
  // The frames here are small enough to sit in the socket buffer, so writing fully before draining
  // cannot block.
  for (const auto& c : cases) {
    SocketPair pair;
    c.write(pair.a.Get());
    EXPECT_EQ(pair.DrainB(), c.expected) << c.name;
  }
}

// After the listed frames, each case expects exactly one more TryReadFrame to return nullopt,
// including after a header or payload cut short by the closed writer.
TEST(TerminalSessionSocketProtocolTest, ReadsFramesUntilTheStreamEnds) {
  struct Case {
    const char* name;
    Bytes wire;
    std::vector<TerminalSessionFrame> frames;  // then no frame
  } cases[] = {
      {"two frames", {1, 0, 0, 0, 2, 'a', 'b', 5, 0, 0, 0, 0}, {{1, {'a', 'b'}}, {5, {}}}},
      {"unknown type is still a frame", {9, 0, 0, 0, 1, 'z'}, {{9, {'z'}}}},
      {"cut after 3 header bytes", {1, 0, 0}, {}},
      {"cut in the payload", {1, 0, 0, 0, 4, 'a', 'b'}, {}},
      {"whole frame then a cut one", {2, 0, 0, 0, 1, 'x', 2, 0, 0, 0, 9, 'y'}, {{2, {'x'}}}},
      {"empty stream", {}, {}},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    WriteRaw(pair.a.Get(), c.wire);
    // Closing the writer makes a truncated frame end the stream instead of leaving the reader
    // blocked for the missing bytes.
    pair.a.Reset();
    for (const auto& expected : c.frames) {
      auto frame = Protocol::TryReadFrame(pair.b.Get());
      ASSERT_TRUE(frame.has_value()) << c.name;
      EXPECT_EQ(frame->type, expected.type) << c.name;
      EXPECT_EQ(frame->payload, expected.payload) << c.name;
    }
    EXPECT_FALSE(Protocol::TryReadFrame(pair.b.Get()).has_value()) << c.name;
  }
}

TEST(TerminalSessionSocketProtocolTest, PayloadLimitIsOneMebibyteInclusive) {
  // Exactly the limit travels both ways.
  Bytes largest(Protocol::kMaxPayloadBytes, 0xAB);
  // A distinct last byte shows the payload arrives whole and is not cut one short.
  largest.back() = 0xCD;
  SocketPair pair;
  // One MiB plus header exceeds what the socket buffer holds, so the write runs on its own thread
  // while this thread reads; a single thread would block in WriteFrame.
  std::thread writer([&] { Protocol::WriteFrame(pair.a.Get(), TerminalSessionFrameType::kStdin, largest); });
  auto frame = Protocol::TryReadFrame(pair.b.Get());
  writer.join();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload, largest);

  // One byte more is refused before anything is written.
  Bytes too_large(Protocol::kMaxPayloadBytes + 1);
  SocketPair refused;
  try {
    Protocol::WriteFrame(refused.a.Get(), TerminalSessionFrameType::kStdin, too_large);
    ADD_FAILURE() << "an oversized payload was written";
  } catch (const Shared::Diagnostics::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "Frame payload is too large.");
  }
  // Draining an empty stream proves the size check ran before any header byte was written.
  EXPECT_TRUE(refused.DrainB().empty());

  // A header announcing more, or with the top bit set, fails the read.
  for (const Bytes& header : {Bytes{1, 0, 0x10, 0, 1}, Bytes{1, 0x80, 0, 0, 0}, Bytes{2, 0xFF, 0xFF, 0xFF, 0xFF}}) {
    SocketPair bad;
    WriteRaw(bad.a.Get(), header);
    try {
      Protocol::TryReadFrame(bad.b.Get());
      ADD_FAILURE() << "an oversized header was read";
    } catch (const Shared::Diagnostics::FormatError& error) {
      EXPECT_STREQ(error.what(), "Invalid terminal session frame length.");
    }
  }
}

TEST(TerminalSessionSocketProtocolTest, WriteToAClosedPeerIsAnIoError) {
  SocketPair pair;
  // Closing the peer makes the next write on `a` fail, which WriteFrame must turn into an IoError.
  pair.b.Reset();
  EXPECT_THROW(Protocol::WriteFrame(pair.a.Get(), TerminalSessionFrameType::kStdout, Bytes{1}),
               Shared::Diagnostics::IoError);
}

TEST(TerminalSessionSocketProtocolTest, ParsesResizeAndExitedPayloads) {
  // 0xFFFF gives 65535, unclamped, and the trailing 9, 9 are ignored because only the first four
  // bytes count.
  auto size = Protocol::ParseResize(Bytes{0xFF, 0xFF, 0, 0, 9, 9});
  EXPECT_EQ(size.cols, 65535);
  EXPECT_EQ(size.rows, 0);
  size = Protocol::ParseResize(Bytes{0, 100, 0, 40});
  EXPECT_EQ(size.cols, 100);
  EXPECT_EQ(size.rows, 40);
  EXPECT_EQ(Protocol::ParseExited(Bytes{}), std::nullopt);
  EXPECT_EQ(Protocol::ParseExited(Bytes{0, 0, 0, 7, 1, 2}), 7);
  // The top bit read as signed gives 0x80000000 = INT32_MIN, not 2147483648.
  EXPECT_EQ(Protocol::ParseExited(Bytes{0x80, 0, 0, 0}), INT32_MIN);

  struct Bad {
    Bytes payload;
    bool resize;
    const char* message;
  } bad[] = {
      {{0, 1, 0}, true, "Resize frame is incomplete."},
      {{}, true, "Resize frame is incomplete."},
      {{0, 3}, false, "Exited frame is incomplete."},
      {{0}, false, "Exited frame is incomplete."},
  };
  for (const auto& c : bad) {
    try {
      if (c.resize) {
        Protocol::ParseResize(c.payload);
      } else {
        Protocol::ParseExited(c.payload);
      }
      // Reached only when the parse did not throw; the message names the failing case.
      ADD_FAILURE() << c.message;
    } catch (const Shared::Diagnostics::FormatError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(TerminalSessionFrameDecoderTest, CutsFramesOutOfPiecesOfAnySize) {
  // Three frames in 22 bytes: stdin "abc" (8 bytes), an empty kill (5), and a resize of 80x24 (9).
  Bytes wire = {1, 0, 0, 0, 3, 'a', 'b', 'c', 5, 0, 0, 0, 0, 4, 0, 0, 0, 4, 0, 80, 0, 24};
  // Every piece size from 1 byte to the whole wire, so header and payload boundaries fall at every
  // offset.
  for (std::size_t piece = 1; piece <= wire.size(); ++piece) {
    TerminalSessionFrameDecoder decoder;
    std::vector<TerminalSessionFrame> frames;
    for (std::size_t at = 0; at < wire.size(); at += piece) {
      // The last piece is shorter when the size does not divide 22: with piece 5 the pieces start
      // at 0, 5, 10, 15 and 20, the last holding 2 bytes.
      decoder.Append(std::span(wire).subspan(at, std::min(piece, wire.size() - at)));
      while (auto frame = decoder.Next()) frames.push_back(std::move(*frame));
    }
    ASSERT_EQ(frames.size(), 3u) << piece;
    EXPECT_EQ(frames[0].payload, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(frames[1].type, 5);
    EXPECT_EQ(frames[2].payload, (Bytes{0, 80, 0, 24}));
    // With every byte consumed into whole frames, nothing may stay buffered.
    EXPECT_FALSE(decoder.HasPartialFrame());
  }

  TerminalSessionFrameDecoder cut;
  // Three header bytes are not enough to decide anything, so Next returns nothing and the bytes
  // stay pending.
  cut.Append(Bytes{2, 0, 0});
  EXPECT_FALSE(cut.Next().has_value());
  EXPECT_TRUE(cut.HasPartialFrame());

  // An oversized header fails as soon as it is complete, before its payload.
  TerminalSessionFrameDecoder oversized;
  oversized.Append(Bytes{1, 0, 0x10, 0, 1});
  // Only the header was appended, so the throw must come from the announced length, before any
  // payload is awaited.
  EXPECT_THROW(oversized.Next(), Shared::Diagnostics::FormatError);
}

}  // namespace
}  // namespace Varnel::Agent::Terminal

namespace Varnel::Agent::Terminal {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the code under test waits.
struct FakeTiming {
  // Starts at the clock's epoch so the tests can read elapsed time as `now - time_point{}`.
  std::chrono::steady_clock::time_point now{};
  int waits = 0;
  std::function<void()> on_wait;
  ConnectRetryTiming Get() {
    return ConnectRetryTiming{[this] { return now; },
                              [this](std::chrono::milliseconds delay, std::stop_token) {
                                // Jumping by exactly the requested delay makes the wait count
                                // equal elapsed time divided by 50 ms.
                                now += delay;
                                ++waits;
                                // Runs after the clock moves, so a hook can change the file system
                                // or request a stop between attempts.
                                if (on_wait) on_wait();
                              }};
  }
};

// A listening socket at `path`.
UniqueFd ListenAt(const std::string& path) {
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener.Get(), 4), 0);
  return listener;
}

// Returns a clone of whatever Error the call threw, or null on success; cloning keeps the error
// alive after the catch block ends.
std::shared_ptr<const Shared::Diagnostics::Error> ConnectFailure(const std::string& path, FakeTiming& timing,
                                                                 std::chrono::milliseconds timeout,
                                                                 const std::function<void(UniqueFd)>& on_connected,
                                                                 std::stop_token stop = {}) {
  try {
    Protocol::ConnectWithRetryAsync(path, timeout, on_connected, stop, timing.Get());
  } catch (const Shared::Diagnostics::Error& error) {
    return error.Clone();
  }
  return nullptr;
}

TEST(TerminalSessionConnectTest, TimesOutWithTheLastFailure) {
  Testing::TempDir dir;
  auto ignore = [](UniqueFd) {};

  // A directory that never appears: waited for without connecting.
  FakeTiming missing;
  // The directory "absent" never exists, so no connection is tried and no failure is recorded,
  // hence a null inner error.
  auto failure = ConnectFailure((dir / "absent" / "s.sock").string(), missing, 15s, ignore);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->Kind(), Shared::Diagnostics::ErrorKind::kInvalidState);
  EXPECT_EQ(failure->Message(), "Timed out waiting for the terminal session host socket.");
  EXPECT_EQ(failure->Inner(), nullptr);
  EXPECT_EQ(missing.now - std::chrono::steady_clock::time_point{}, 15s);
  // 15 s divided by the 50 ms retry delay gives 300 waits.
  EXPECT_EQ(missing.waits, 300);  // every 50 ms

  // An existing directory without the socket: connection errors, the last
  // one kept.
  FakeTiming refused;
  // The directory exists but nothing listens at the path, so each attempt fails and the last
  // SocketError becomes the inner error.
  failure = ConnectFailure((dir / "s.sock").string(), refused, 1s, ignore);
  ASSERT_NE(failure, nullptr);
  ASSERT_NE(failure->Inner(), nullptr);
  EXPECT_EQ(failure->Inner()->Kind(), Shared::Diagnostics::ErrorKind::kSocket);
}

TEST(TerminalSessionConnectTest, RetriesUntilTheHostListensAndHandsOverTheSocket) {
  Testing::TempDir dir;
  const std::string path = (dir / "late" / "s.sock").string();
  UniqueFd listener;
  FakeTiming timing;
  // The host appears after a few attempts.
  timing.on_wait = [&] {
    // After five 50 ms waits (250 ms of the 10 s) the directory and the listening socket appear;
    // until then no connection is tried.
    if (timing.waits == 5) {
      std::filesystem::create_directories(dir / "late");
      listener = ListenAt(path);
    }
  };
  int attempts_in_callback = 0;
  UniqueFd connected;
  // No accept is needed: the listener's backlog of 4 holds both the first connection, abandoned
  // after the callback throws, and the retried one.
  Protocol::ConnectWithRetryAsync(
      path, 10s,
      [&](UniqueFd socket) {
        // A callback failure of the retried kinds leads to a new connection.
        if (++attempts_in_callback == 1) throw Shared::Diagnostics::IoError("handshake failed");
        connected = std::move(socket);
      },
      {}, timing.Get());
  ASSERT_TRUE(connected.Valid());
  EXPECT_EQ(attempts_in_callback, 2);
  // The handed-over socket must be close-on-exec and blocking, as the header promises.
  EXPECT_NE(::fcntl(connected.Get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(connected.Get(), F_GETFL) & O_NONBLOCK, 0);

  // Other failures of the callback end the call at once.
  FakeTiming once;
  // The listener from the test above still accepts, so the connection succeeds at once and only
  // the callback's JsonError decides; it is not a retried kind.
  auto failure = ConnectFailure(path, once, 10s, [](UniqueFd) { throw Shared::Diagnostics::JsonError("bad"); });
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->Kind(), Shared::Diagnostics::ErrorKind::kJson);
  EXPECT_EQ(once.waits, 0);
}

TEST(TerminalSessionConnectTest, StopAndArgumentErrors) {
  Testing::TempDir dir;
  std::stop_source stop;
  FakeTiming timing;
  // The stop is requested inside the first wait, so the next check ends the call with
  // CanceledError instead of retrying for 10 s.
  timing.on_wait = [&] { stop.request_stop(); };
  auto failure = ConnectFailure((dir / "s.sock").string(), timing, 10s, [](UniqueFd) {}, stop.get_token());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->Kind(), Shared::Diagnostics::ErrorKind::kCanceled);

  FakeTiming unused;
  // A blank path of one space counts as missing, not just an empty one.
  failure = ConnectFailure(" ", unused, 10s, [](UniqueFd) {});
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->Message(), "socketPath is required.");
  // An empty std::function fails argument checking before any connection or wait.
  failure = ConnectFailure("/x.sock", unused, 10s, {});
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->Message(), "onConnected is required.");
}

}  // namespace
}  // namespace Varnel::Agent::Terminal
