/*
 * Starts the helper once per round with its standard output on a pipe, waits a time-scaled limit
 * for its first byte, sleeps a seeded random delay, then kills it with SIGKILL, reaps it and runs
 * the caller's check. The argument vector is built once and reused in every round. Once a spawn
 * has succeeded, the helper is reaped before the round can throw.
 */
#include "testing/support/kill_rounds.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <thread>

#include "testing/support/test_time_scale.h"

// Passed to posix_spawn, so each helper gets this process's environment unchanged.
extern char** environ;

namespace Varnel::Testing {
namespace {

// How long a helper may take to start and report its loop on an idle machine.
constexpr std::chrono::seconds kFirstWritePatience{30};

}  // namespace

void RunKillRounds(const KillRoundsOptions& options, const std::function<void(int round)>& check) {
  // A fixed seed gives the same sequence of delays on every run.
  std::mt19937 random(options.seed);
  // The bounds are inclusive: with a max_delay of 40000 µs, each delay is a whole number from 0 to
  // 40000.
  std::uniform_int_distribution<long> delay_us(0, static_cast<long>(options.max_delay.count()));
  std::vector<std::string> args{options.program.string()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers point into args, which is not changed afterwards, so they stay valid for every
  // spawn.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  for (int round = 0; round < options.rounds; ++round) {
    int ready[2];
    // O_CLOEXEC keeps both pipe ends out of the helper, except the write end that is duplicated
    // onto its standard output.
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    if (spawned != 0) {
      ::close(ready[0]);
      throw std::runtime_error("the helper " + args[0] + " could not be started");
    }
    // The helper's start-up and first pass are patience: they slow down
    // with the machine and the build.
    char byte = 0;
    pollfd first_write{ready[0], POLLIN, 0};
    const int polled = ::poll(&first_write, 1, static_cast<int>(Scaled(kFirstWritePatience).count()));
    // got is 1 only when a byte arrived. A timeout gives 0, and so does a helper that closes its
    // output without writing, because the parent's write end is already closed.
    const ssize_t got = polled == 1 ? ::read(ready[0], &byte, 1) : 0;
    ::close(ready[0]);
    if (got == 1) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (got != 1) throw std::runtime_error("the helper did not start its loop (round " + std::to_string(round) + ")");
    // A status without a signal means the helper exited before SIGKILL reached it, so the round
    // never interrupted it.
    if (!WIFSIGNALED(status)) throw std::runtime_error("the helper ended on its own (round " + std::to_string(round) + ")");
    check(round);
  }
}

}  // namespace Varnel::Testing
