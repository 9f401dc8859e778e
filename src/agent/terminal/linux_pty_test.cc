#include "agent/terminal/linux_pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Terminal {
namespace {

using namespace std::chrono_literals;

TEST(LinuxPtyTest, OpensAPrivateMasterAndSizesItWithinBounds) {
  LinuxPtyPair pair = LinuxPty::Open();
  ASSERT_FALSE(pair.master.IsInvalid());
  EXPECT_EQ(pair.slave_path.rfind("/dev/pts/", 0), 0u) << pair.slave_path;
  EXPECT_NE(::fcntl(pair.master.Get(), F_GETFD) & FD_CLOEXEC, 0) << "the master leaks into children";

  struct Case {
    int cols, rows;
    unsigned short want_cols, want_rows;
  } cases[] = {{0, 1000, 1, 500}, {-7, 1, 1, 1}, {132, 43, 132, 43}, {501, 500, 500, 500}};
  for (const auto& c : cases) {
    EXPECT_EQ(LinuxPty::SetWinsize(pair.master.Get(), c.cols, c.rows), 0);
    winsize size{};
    ASSERT_EQ(::ioctl(pair.master.Get(), TIOCGWINSZ, &size), 0);
    EXPECT_EQ(size.ws_col, c.want_cols) << c.cols;
    EXPECT_EQ(size.ws_row, c.want_rows) << c.rows;
  }
}

TEST(LinuxPtyTest, SafePtyHandleTreatsZeroAndMinusOneAsNone) {
  EXPECT_TRUE(SafePtyHandle().IsInvalid());
  SafePtyHandle zero(0);
  EXPECT_TRUE(zero.IsInvalid());
  zero.Reset();  // must not close standard input
  EXPECT_NE(::fcntl(0, F_GETFD), -1);
}

TEST(LinuxPtyTest, SpawnRefusesBlankCommandsAndReportsAShellThatCannotStart) {
  EXPECT_THROW(LinuxPty::Spawn(" \t", 80, 24), Shared::Diagnostics::ArgumentError);
  try {
    LinuxPty::Spawn("true", 80, 24, LinuxPtyLaunch{"/nonexistent/sh"});
    ADD_FAILURE() << "a missing shell started";
  } catch (const Shared::Diagnostics::InvalidStateError& error) {
    EXPECT_STREQ(error.what(), "Failed to start terminal process.");
  }
}

TEST(LinuxPtyTest, SpawnedCommandLeadsItsSessionAndIsReaped) {
  LinuxPtySession session = LinuxPty::Spawn("read -r p c s pp pg sid rest < /proc/$$/stat; echo \"$$ $sid\"; exit 4", 80, 24);
  std::string output;
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(session.master.Get(), buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      std::this_thread::sleep_for(5ms);
    } else {
      break;  // EIO: the slave side is closed
    }
  }
  EXPECT_EQ(session.process.Wait(), 4);
  const std::string pid = std::to_string(session.process.Pid());
  // "<pid> <sid>" with both equal: the shell is a session leader.
  EXPECT_NE(output.find(pid + " " + pid), std::string::npos) << output;
}

}  // namespace
}  // namespace Varnel::Agent::Terminal
