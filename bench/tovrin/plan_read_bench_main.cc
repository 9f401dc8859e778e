// Reading a measurement plan of the largest answer the transport takes
// (16 MiB) and running one tick of the largest plan the reader keeps:
// resident memory while a plan of `tls` entries and one of `{}` entries is
// read (peak above the resident memory before, `VmHWM` after a reset), and
// the time of scheduler passes over `tls` entries (each an immediate result)
// with the real probe runner: 1,000 and kMaxPlanEntries entries with the
// in-memory history, and N entries (the argument, 1,000 by default) with the
// file history; each a first pass (every entry due, one record each) and a
// second (none due). Needs no namespace. See README.md.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_status.h"
#include "tovrin/contracts/tovrin_mesh_json_context.h"
#include "tovrin/mesh/file_tovrin_mesh_probe_run_history.h"
#include "tovrin/mesh/measurement_plan_executor.h"
#include "tovrin/probe/probe_runner.h"

namespace {

namespace fs = std::filesystem;
using Varnel::Tovrin::Contracts::TovrinMeasurementPlanEntry;
using Varnel::Tovrin::Contracts::TovrinMeshJsonContext;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kAnswerLimit = 16 * 1024 * 1024;

// A plan body just under the answer limit made of `entry(i)` texts.
template <typename Entry>
std::string PlanBody(Entry entry) {
  std::string body = R"({"plan_hash":"bench","entries":[)";
  for (std::size_t i = 0;; ++i) {
    std::string next = (i == 0 ? "" : ",") + entry(i);
    if (body.size() + next.size() + 2 > kAnswerLimit) break;
    body += next;
  }
  return body + "]}";
}

void MeasureRead(const char* name, const std::string& body) {
  const long before_kb = Varnel::Bench::StatusKb("VmRSS:");
  Varnel::Bench::ResetPeakResident();
  const auto start = Clock::now();
  const auto plan = TovrinMeshJsonContext::DeserializeMeasurementPlan(body);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long peak_kb = Varnel::Bench::StatusKb("VmHWM:");
  std::printf("read %s plan (%zu bytes): %zu entries kept, %zu refused, %zu dropped; %.2f s; resident before %ld kB, "
              "peak %ld kB (+%ld kB)\n",
              name, body.size(), plan->entries->size(), plan->rejected_entries.size(), plan->dropped_entries, seconds,
              before_kb, peak_kb, peak_kb - before_kb);
}

std::vector<TovrinMeasurementPlanEntry> Entries(std::size_t count) {
  std::vector<TovrinMeasurementPlanEntry> entries(count);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].test_key = "tls:bench-" + std::to_string(i);
    entries[i].protocol_kind = Varnel::Tovrin::Contracts::TovrinProtocolKind::Tls;
    entries[i].target_host = "host-" + std::to_string(i) + ".example.test";
    entries[i].target_port = 443;
  }
  return entries;
}

// Two scheduler passes over `entries`, each with its history save: every
// entry due, then none.
void Tick(const std::vector<TovrinMeasurementPlanEntry>& entries,
          std::shared_ptr<Varnel::Tovrin::Mesh::ITovrinMeshProbeRunHistory> history, const char* name) {
  Varnel::Tovrin::Mesh::MeasurementPlanExecutor executor(std::make_shared<Varnel::Tovrin::Probe::ProbeRunner>(),
                                                         std::make_shared<Varnel::Tovrin::Mesh::SystemTovrinMeshClock>(),
                                                         nullptr, std::move(history));
  for (const char* pass : {"all due", "none due"}) {
    const auto start = Clock::now();
    const auto results = executor.ExecuteDueEntriesAsync(entries, {});
    executor.SaveRunHistory();  // as the tick does
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("tick of %zu tls entries, %s, %s: %zu results in %.2f s (%.3f ms per entry)\n", entries.size(), name,
                pass, results.size(), seconds, 1000 * seconds / static_cast<double>(entries.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  MeasureRead("tls", PlanBody([](std::size_t i) {
                return R"({"test_key":"tls:bench-)" + std::to_string(i) +
                       R"(","protocol_kind":"tls","ip_version_kind":"ipv4","target_host":"host-)" +
                       std::to_string(i) + R"(.example.test","target_port":443,"interval_seconds":60,)"
                       R"("section_kind":null,"triangulation_country_code":null,"path_round_id":null})";
              }));
  MeasureRead("{}", PlanBody([](std::size_t) { return std::string("{}"); }));

  const fs::path state = fs::temp_directory_path() / ("mesh-plan-bench-" + std::to_string(::getpid()));
  const std::size_t file_count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  Tick(Entries(1000), nullptr, "in-memory history");
  Tick(Entries(TovrinMeshJsonContext::kMaxPlanEntries), nullptr, "in-memory history");
  Tick(Entries(file_count), std::make_shared<Varnel::Tovrin::Mesh::FileTovrinMeshProbeRunHistory>(state.string()),
       "file history");
  fs::remove_all(state);
  return 0;
}
