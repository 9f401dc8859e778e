// The loop of a crash-safety test: a helper program that rewrites files
// through the real code in an endless loop is started again and again and
// killed with SIGKILL at a random moment, and after every kill the test
// checks what the helper left behind.
//
// The helper writes one byte to its standard output once its loop has
// begun; the random delay is measured from there, not from a (possibly slow)
// process start, and the wait for that byte follows the tests' time scale.
// One thread only; every helper is reaped.
#ifndef VARNEL_TESTING_SUPPORT_KILL_ROUNDS_H_
#define VARNEL_TESTING_SUPPORT_KILL_ROUNDS_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Varnel::Testing {

struct KillRoundsOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  // after argv[0]
  int rounds = 100;
  std::chrono::microseconds max_delay{40'000};
  std::uint32_t seed = 12345;
};

// Runs the rounds; `check(round)` runs after each kill. Throws
// std::runtime_error when the helper cannot start, never reports its loop or
// ends on its own.
void RunKillRounds(const KillRoundsOptions& options, const std::function<void(int round)>& check);

}  // namespace Varnel::Testing

#endif  // VARNEL_TESTING_SUPPORT_KILL_ROUNDS_H_
