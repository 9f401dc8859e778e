/*
 * Computes one process-wide stretch factor for test waits, the build's sanitizer factor times a
 * value read from VARNEL_TEST_TIME_SCALE. Scaled applies that factor to a wait, and PollUntil
 * rechecks a condition until a caller-given deadline.
 */
#include "testing/support/test_time_scale.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "testing/support/sanitizer_build.h"

namespace Varnel::Testing {
namespace {

// ThreadSanitizer slows the code it watches five to fifteen times,
// AddressSanitizer about two to three times.
#if defined(__SANITIZE_THREAD__)
constexpr double kBuildFactor = 6.0;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr double kBuildFactor = 6.0;
#else
constexpr double kBuildFactor = kSanitizerBuild ? 3.0 : 1.0;
#endif
#else
constexpr double kBuildFactor = kSanitizerBuild ? 3.0 : 1.0;
#endif

double EnvironmentFactor() {
  const char* text = std::getenv("VARNEL_TEST_TIME_SCALE");
  if (text == nullptr || *text == '\0') return 1.0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // Trailing characters, non-finite values and anything outside 1 to 100 fall back to 1, so a
  // mistyped variable cannot shrink waits.
  if (end == text || *end != '\0' || !std::isfinite(value) || value < 1.0 || value > 100.0) return 1.0;
  return value;
}

}  // namespace

double TestTimeScale() {
  // Initialized once on the first call, even from several threads, so later changes to the
  // environment have no effect.
  static const double scale = kBuildFactor * EnvironmentFactor();
  return scale;
}

std::chrono::milliseconds Scaled(std::chrono::nanoseconds wait) {
  // Example: 1500 microseconds with a factor of 3 gives 4.5 ms, rounded up to 5 ms, so a short
  // nonzero wait never becomes zero.
  const double ms = std::ceil(static_cast<double>(wait.count()) * TestTimeScale() / 1e6);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

bool PollUntil(const std::function<bool()>& done, std::chrono::nanoseconds patience,
               std::chrono::nanoseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    // One last check after the deadline counts a condition that turned true during the final
    // sleep; the total can overshoot patience by up to one interval plus a call to done.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace Varnel::Testing
