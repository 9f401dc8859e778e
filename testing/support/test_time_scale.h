// The one time scale of every wait in the tests: how long a test is patient
// for something that must happen (a request reaching a test server, a file
// appearing, a child process ending, a kill round's progress).
//
// A wait is written as the time it needs on an idle developer machine and
// passed through Scaled(); the factor grows with what slows every call down:
// the sanitizer runtimes (a factor of the build) and a slow or loaded machine
// (VARNEL_TEST_TIME_SCALE, a positive number the test command sets from its
// own measurement; 1 when unset or unreadable). Only patience is stretched:
// a test never asserts that something took *at least* a scaled time, so a
// larger factor can never make a faulty build pass.
//
// Thread-safe; the factor is read once per process.
#ifndef VARNEL_TESTING_SUPPORT_TEST_TIME_SCALE_H_
#define VARNEL_TESTING_SUPPORT_TEST_TIME_SCALE_H_

#include <chrono>
#include <functional>

namespace Varnel::Testing {

// The build's factor times the environment's (at least 1).
double TestTimeScale();

// `wait` stretched by TestTimeScale(), rounded up to whole milliseconds.
std::chrono::milliseconds Scaled(std::chrono::nanoseconds wait);

// Polls `done` every `interval` until it holds or `patience` (already
// scaled by the caller) has passed; returns its last answer.
bool PollUntil(const std::function<bool()>& done, std::chrono::nanoseconds patience,
               std::chrono::nanoseconds interval = std::chrono::milliseconds(5));

}  // namespace Varnel::Testing

#endif  // VARNEL_TESTING_SUPPORT_TEST_TIME_SCALE_H_
