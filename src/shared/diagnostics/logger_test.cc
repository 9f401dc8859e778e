/*
 * Checks the console logger through a capture helper that records each emitted line: placeholder
 * filling, level prefixes, handling of blank messages, escaping of control characters and the
 * per-placeholder size cap. The expected lines show that information lines carry no prefix,
 * warnings get "WARN: ", and both error and critical get "ERROR: ". They also show that a debug
 * line is not emitted. The last test drives the provider directly with its own sink, which shows
 * that each written line ends in a newline.
 */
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
  // "F1" applies to integers as well: 12.345 renders as "12.3" and the integer 7 renders as "7.0".
  logger->LogInformation("ratio {Value:F1} of {Total:F1}", 12.345, 7);
  // The template has two placeholders but only one value is passed, so the second placeholder
  // falls back to "(null)".
  logger->LogInformation("missing {A} and {B}", "x");
  // An empty optional renders the same as a null pointer.
  logger->LogInformation("optional {A}", std::optional<int>());
  // The escaped braces consume no value, so {A} still receives the first argument.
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
  // The rendered message is blank, so the attached error turns it into "Operation failed."; the
  // error's own text never appears.
  logger->LogError(error, "{Empty}", "");
  // A whitespace-only message without an error produces no line at all, as the expected list
  // shows.
  logger->LogError("   ");
  // Only trailing whitespace is trimmed, including the newline and the tab; the two leading spaces
  // survive.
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
  // CR and LF inside a value become literal backslash sequences, so the value cannot split into a
  // second line that looks like an error line.
  capture.Logger()->LogInformation("server said {Text}", "ok\nERROR: forged\r");
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0], "server said ok\\nERROR: forged\\r");
}

TEST(AgentConsoleLoggerTest, EveryControlCharacterInValuesIsEscaped) {
  struct Case {
    std::string value;
    std::string shown;
  } cases[] = {
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m"},
      {"bell\a del\x7f", "bell\\x07 del\\x7F"},
      {"csi \xc2\x9b and nel \xc2\x85", "csi \\u009B and nel \\u0085"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // printable UTF-8 stays
  };
  // Each case gets a fresh capture, so the single-line assertion is not affected by lines from
  // earlier cases.
  for (const auto& c : cases) {
    LogCapture capture;
    capture.Logger()->LogWarning("name {Name}!", c.value);
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0], "WARN: name " + c.shown + "!") << c.shown;
  }
}

TEST(AgentConsoleLoggerTest, OnePlaceholderAddsAtMostItsCap) {
  LogCapture capture;
  const std::string huge(10'000, 'n');
  capture.Logger()->LogInformation("sync: {Domain} unchanged ({Other})", huge, "short");
  ASSERT_EQ(capture.Lines().size(), 1u);
  const std::string line = capture.Lines()[0];
  // The 10,000-byte value keeps its first 4096 bytes, and the suffix reports the original length.
  // The second placeholder is rendered normally after the cut.
  EXPECT_EQ(line, "sync: " + std::string(kMaxLogPlaceholderBytes, 'n') + "... (cut, 10000 bytes in all) unchanged (short)");

  // A cut never splits a UTF-8 character or an escape.
  const std::string euros = std::string(kMaxLogPlaceholderBytes - 1, 'e') + "\xe2\x82\xac";
  // The value is 4095 'e' bytes plus a 3-byte euro sign, 4098 bytes in all. Keeping the euro sign
  // would exceed 4096, so the cut falls before it at 4095 bytes.
  EXPECT_EQ(RenderMessageTemplate("{A}", std::vector<LogValue>{euros}),
            std::string(kMaxLogPlaceholderBytes - 1, 'e') + "... (cut, " + std::to_string(euros.size()) +
                " bytes in all)");
  // The raw value is 4095 bytes, which is under the cap, but \x01 escapes to four characters and
  // the rendered form would be 4098. The escape is therefore dropped whole, while the suffix still
  // counts the raw 4095 bytes.
  const std::string controls = std::string(kMaxLogPlaceholderBytes - 2, 'c') + "\x01";
  EXPECT_EQ(RenderMessageTemplate("{A}", std::vector<LogValue>{controls}),
            std::string(kMaxLogPlaceholderBytes - 2, 'c') + "... (cut, " + std::to_string(controls.size()) +
                " bytes in all)");
  // Exactly the cap is kept whole.
  const std::string exact(kMaxLogPlaceholderBytes, 'x');
  // Exactly 4096 rendered bytes is kept whole and gets no suffix.
  EXPECT_EQ(RenderMessageTemplate("{A}", std::vector<LogValue>{exact}), exact);
}

TEST(AgentConsoleLoggerProviderTest, FrameworkCategoriesAreSilent) {
  std::vector<std::string> lines;
  AgentConsoleLoggerProvider provider([&](std::string_view line) { lines.emplace_back(line); });
  // Both framework categories stay silent even at critical and error level; only the agent
  // category reaches the sink.
  provider.CreateLogger("Microsoft.Hosting.Lifetime")->LogCritical("hidden");
  provider.CreateLogger("System.Net.Http")->LogError("hidden");
  provider.CreateLogger("Varnel.Agent.Sync.CertificateSyncService")->LogInformation("shown");
  EXPECT_EQ(lines, (std::vector<std::string>{"shown\n"}));
}

}  // namespace
}  // namespace Varnel::Shared::Diagnostics
