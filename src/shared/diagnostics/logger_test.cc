#include <gtest/gtest.h>

#include "shared/diagnostics/console_logger.h"
#include "shared/diagnostics/errors.h"
#include "testing/support/log_capture.h"

namespace Varnel::Shared::Diagnostics {
namespace {

using Testing::LogCapture;

TEST(AgentConsoleLoggerTest, RendersPlaceholdersInOrderWithPrefixes) {
  LogCapture capture;
  auto logger = capture.Logger();
  logger->LogWarning("Worker thread {Worker} did not stop within {TimeoutSeconds}s.", "CertificateSyncService", 30);
  logger->LogInformation("agent running (certificate sync every {Minutes} minutes)", 5);
  logger->LogCritical("fatal {What}", "thing");
  logger->LogError("failed {Name}", nullptr);
  logger->LogInformation("list: {Items}", std::vector<std::string>{"a", "b", "c"});
  logger->LogInformation("ratio {Value:F1} of {Total:F1}", 12.345, 7);
  logger->LogInformation("missing {A} and {B}", "x");
  logger->LogInformation("optional {A}", std::optional<int>());
  logger->LogInformation("braces {{literal}} {A}", 1);
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                 "WARN: Worker thread CertificateSyncService did not stop within 30s.",
                                 "agent running (certificate sync every 5 minutes)",
                                 "ERROR: fatal thing",
                                 "ERROR: failed (null)",
                                 "list: a, b, c",
                                 "ratio 12.3 of 7.0",
                                 "missing x and (null)",
                                 "optional (null)",
                                 "braces {literal} 1",
                             }));
}

TEST(AgentConsoleLoggerTest, BlankMessagesTrimmingAndDroppedLevels) {
  LogCapture capture;
  auto logger = capture.Logger();
  InvalidStateError error("inner detail never printed");
  logger->LogError(error, "{Empty}", "");
  logger->LogError("   ");
  logger->LogInformation("  leading kept, trailing dropped \n\t ");
  logger->LogDebug("debug is dropped");
  logger->LogWarning(error, "with error {A}", 1);
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                 "ERROR: Operation failed.",
                                 "  leading kept, trailing dropped",
                                 "WARN: with error 1",
                             }));
}

TEST(AgentConsoleLoggerTest, LineBreaksInValuesCannotForgeLines) {
  LogCapture capture;
  capture.Logger()->LogInformation("server said {Text}", "ok\nERROR: forged\r");
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0], "server said ok\\nERROR: forged\\r");
}

TEST(AgentConsoleLoggerProviderTest, FrameworkCategoriesAreSilent) {
  std::vector<std::string> lines;
  AgentConsoleLoggerProvider provider([&](std::string_view line) { lines.emplace_back(line); });
  provider.CreateLogger("Microsoft.Hosting.Lifetime")->LogCritical("hidden");
  provider.CreateLogger("System.Net.Http")->LogError("hidden");
  provider.CreateLogger("Varnel.Agent.Sync.CertificateSyncService")->LogInformation("shown");
  EXPECT_EQ(lines, (std::vector<std::string>{"shown\n"}));
}

}  // namespace
}  // namespace Varnel::Shared::Diagnostics
