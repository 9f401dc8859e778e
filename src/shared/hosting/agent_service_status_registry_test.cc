/*
 * Unit tests that fix the registry's row rules (trimming, blank-summary rejection, ClearError only
 * on Error rows, snapshot order) and the wire-text helpers of the service kinds and states. Each
 * registry test builds its own instance, so rows never leak between tests; only the identity test
 * touches the process-wide one.
 */
#include "shared/hosting/agent_service_status_registry.h"

#include <gtest/gtest.h>

#include "shared/diagnostics/errors.h"
#include "shared/hosting/agent_heartbeat_service_kind.h"

namespace Varnel::Shared::Hosting {
namespace {

using Kind = AgentHeartbeatServiceKind;
using State = AgentHeartbeatServiceState;
using Row = AgentServiceStatusRegistry::ServiceRow;

TEST(AgentServiceStatusRegistryTest, SnapshotListsCertificateSyncFirstWhateverTheOrderOfWriting) {
  AgentServiceStatusRegistry registry;
  EXPECT_TRUE(registry.BuildServicesSnapshot().empty());
  // TovrinMesh is written first on purpose, so the snapshot order cannot simply follow the order
  // of writing.
  registry.SetStopped(Kind::TovrinMesh);
  // The leading spaces and the trailing tab are trimmed, so the stored summary is "timeout".
  registry.SetError(Kind::CertificateSync, "  timeout\t");
  const std::vector<ReportAgentServiceStatusRequest> expected{
      {Kind::CertificateSync, State::Error, std::string("timeout")},
      {Kind::TovrinMesh, State::Stopped, std::nullopt},
  };
  // Snapshot entries compare field by field, so the Stopped entry must also carry an empty
  // summary.
  EXPECT_EQ(registry.BuildServicesSnapshot(), expected);
}

TEST(AgentServiceStatusRegistryTest, BlankSummaryFailsAndLeavesTheRowAsItWas) {
  AgentServiceStatusRegistry registry;
  registry.SetRunning(Kind::CertificateSync);
  // Each of these three texts trims to empty, so each one must throw.
  for (const char* blank : {"", "   ", "\t\r\n"}) {
    try {
      registry.SetError(Kind::CertificateSync, blank);
      FAIL() << "blank summary accepted";
    } catch (const Diagnostics::ArgumentError& error) {
      EXPECT_EQ(error.Message(), "Summary is required.");
    }
  }
  // The row still holds the Running state set before the loop, which shows that none of the failed
  // calls touched it.
  EXPECT_EQ(registry.TryGetRow(Kind::CertificateSync), (Row{State::Running, std::nullopt}));
}

TEST(AgentServiceStatusRegistryTest, ClearErrorOnlyTurnsAnErrorRowBackToRunning) {
  AgentServiceStatusRegistry registry;
  // Clearing a service that was never written must not create a row for it.
  registry.ClearError(Kind::CertificateSync);
  EXPECT_FALSE(registry.TryGetRow(Kind::CertificateSync).has_value());

  registry.SetStopped(Kind::CertificateSync);
  // A Stopped row is not an Error row, so ClearError leaves it Stopped.
  registry.ClearError(Kind::CertificateSync);
  EXPECT_EQ(registry.TryGetRow(Kind::CertificateSync), (Row{State::Stopped, std::nullopt}));

  registry.SetError(Kind::CertificateSync, "manifest failed");
  registry.ClearError(Kind::CertificateSync);
  EXPECT_EQ(registry.TryGetRow(Kind::CertificateSync), (Row{State::Running, std::nullopt}));

  registry.SetError(Kind::TovrinMesh, "plan failed");
  // SetRunning replaces the Error row whole, so the "plan failed" summary is gone and no
  // ClearError is needed.
  registry.SetRunning(Kind::TovrinMesh);
  EXPECT_EQ(registry.TryGetRow(Kind::TovrinMesh), (Row{State::Running, std::nullopt}));
}

TEST(AgentServiceStatusRegistryTest, ProcessWideInstanceIsOneObject) {
  // Two calls must give the same address, or workers and the heartbeat would see different tables.
  EXPECT_EQ(&AgentServiceStatusRegistryAccess::Instance(), &AgentServiceStatusRegistryAccess::Instance());
}

TEST(AgentHeartbeatServiceKindTest, WireTextsRoundTripAndParsingIsTrimmedButExact) {
  EXPECT_EQ(AgentHeartbeatServiceKindExtensions::ToWireValue(Kind::CertificateSync), "certificate_sync");
  EXPECT_EQ(AgentHeartbeatServiceKindExtensions::ToWireValue(Kind::TovrinMesh), "tovrin_mesh");
  EXPECT_EQ(AgentHeartbeatServiceStateExtensions::ToWireValue(State::Stopped), "stopped");
  EXPECT_EQ(AgentHeartbeatServiceStateExtensions::ToWireValue(State::Running), "running");
  EXPECT_EQ(AgentHeartbeatServiceStateExtensions::ToWireValue(State::Error), "error");

  struct Case {
    const char* text;
    bool ok;
    Kind kind;
  };
  // The cases show that surrounding white space is trimmed, but that a change of case or an inner
  // space is still rejected, as is a blank text.
  for (const Case& c : {Case{"certificate_sync", true, Kind::CertificateSync},
                        Case{" \tcertificate_sync  ", true, Kind::CertificateSync},
                        Case{"tovrin_mesh", true, Kind::TovrinMesh}, Case{"Certificate_Sync", false, {}},
                        Case{"", false, {}}, Case{"   ", false, {}}, Case{"certificate sync", false, {}}}) {
    // Kind{} is 0, which is not a member, so parsed is only compared when the case expects
    // success.
    Kind parsed{};
    EXPECT_EQ(AgentHeartbeatServiceKindExtensions::TryParseWireValue(c.text, parsed), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(parsed, c.kind) << c.text;
    }
  }
  State state{};
  EXPECT_TRUE(AgentHeartbeatServiceStateExtensions::TryParseWireValue(" error ", state));
  EXPECT_EQ(state, State::Error);
  // Matching is case-sensitive, so "Running" fails even though "running" is a wire text.
  EXPECT_FALSE(AgentHeartbeatServiceStateExtensions::TryParseWireValue("Running", state));
}

TEST(AgentHeartbeatServiceKindTest, ValuesOutsideTheEnumerationAreArgumentErrors) {
  // 9 lies outside the kinds 1..2, and 0 lies outside the states 1..3, so both must throw rather
  // than yield a text.
  EXPECT_THROW(AgentHeartbeatServiceKindExtensions::ToWireValue(static_cast<Kind>(9)), Diagnostics::ArgumentError);
  try {
    AgentHeartbeatServiceStateExtensions::ToWireValue(static_cast<State>(0));
    FAIL();
  } catch (const Diagnostics::ArgumentError& error) {
    EXPECT_EQ(error.Message(), "Unknown agent heartbeat service state.");
  }
}

}  // namespace
}  // namespace Varnel::Shared::Hosting
