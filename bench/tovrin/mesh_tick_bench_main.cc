// A plan of N entries (ICMP, TCP and UDP to a namespace peer, a third each)
// run through the mesh's scheduler with the real probe runner and the file
// run history, beside a shell loop doing the same probes with `ping -c` and
// `nc`: CPU time per probe of each, resident memory during the run above
// idle, and the history file's size and load time. Builds the namespace
// chain of the probe tests (needs root). See README.md.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/process/child_process.h"
#include "process_status.h"
#include "tovrin/mesh/file_tovrin_mesh_probe_run_history.h"
#include "tovrin/mesh/measurement_plan_executor.h"
#include "tovrin/probe/probe_runner.h"
#include "tovrin/probe/testing/network_namespace_rig.h"

namespace {

namespace fs = std::filesystem;
using Rig = Varnel::Tovrin::Probe::Testing::NetworkNamespaceRig;
using Varnel::Tovrin::Contracts::TovrinMeasurementPlanEntry;
using Varnel::Tovrin::Contracts::TovrinProtocolKind;
using Clock = std::chrono::steady_clock;

// Sums user and system time for who. The microsecond parts are added before dividing, so 1 s
// 600000 us plus 0 s 500000 us gives 2.1 s.
double CpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Protocols cycle ICMP, TCP, UDP by i % 3, so 1,000 entries give 334, 333 and 333. TCP and UDP
// entries target port 9; ICMP entries have no port.
std::vector<TovrinMeasurementPlanEntry> Plan(int count) {
  std::vector<TovrinMeasurementPlanEntry> plan;
  for (int i = 0; i < count; ++i) {
    TovrinMeasurementPlanEntry entry;
    entry.test_key = "bench:" + std::to_string(i);
    entry.target_host = std::string(Rig::kAddressB);
    entry.protocol_kind = i % 3 == 0 ? TovrinProtocolKind::Icmp : i % 3 == 1 ? TovrinProtocolKind::Tcp
                                                                              : TovrinProtocolKind::Udp;
    entry.target_port = entry.protocol_kind == TovrinProtocolKind::Icmp ? std::nullopt
                                                                         : std::optional<std::int32_t>(9);
    plan.push_back(entry);
  }
  return plan;
}

// Follows the same i % 3 order as Plan. Each ICMP step sends 10 echoes with no gap between them,
// and each UDP step sends one datagram.
std::string ShellLoop(int count) {
  std::string script = "for i in $(seq 0 " + std::to_string(count - 1) + "); do case $((i % 3)) in ";
  script += "0) ping -n -q -c 10 -i 0 -W 3 " + std::string(Rig::kAddressB) + " >/dev/null;; ";
  script += "1) nc -z -w 3 " + std::string(Rig::kAddressB) + " 9 2>/dev/null;; ";
  script += "2) echo x | nc -u -w 0 " + std::string(Rig::kAddressB) + " 9 2>/dev/null;; esac; done";
  return script;
}

class FixedClock final : public Varnel::Tovrin::Mesh::ITovrinMeshClock {
 public:
  // Both methods return the current system UTC and steady times.
  Varnel::Tovrin::Contracts::TovrinUtcTime UtcNow() const override { return Varnel::Tovrin::Contracts::TovrinUtcNow(); }
  std::chrono::steady_clock::time_point SteadyNow() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

int main(int argc, char** argv) {
  // At least 3 entries, so each protocol appears at least once.
  const int count = argc > 1 ? std::max(3, std::atoi(argv[1])) : 1000;
  // A reason is returned when the namespace rig cannot be built; the bench then prints it and
  // exits 1.
  if (auto reason = Rig::SkipReason()) {
    std::fprintf(stderr, "%s\n", reason->c_str());
    return 1;
  }
  // The history directory is named after this process id, and it is removed at the end.
  const fs::path state = fs::temp_directory_path() / ("meshrt-bench-" + std::to_string(::getpid()));
  Rig rig = Rig::CreateChain("meshrt");
  // Everything below, both the mesh run and the shell loop, runs inside namespace 'a' toward the
  // peer address.
  rig.RunIn('a', [&] {
    const std::vector<TovrinMeasurementPlanEntry> plan = Plan(count);
    auto history = std::make_shared<Varnel::Tovrin::Mesh::FileTovrinMeshProbeRunHistory>(state.string());
    Varnel::Tovrin::Mesh::MeasurementPlanExecutor executor(std::make_shared<Varnel::Tovrin::Probe::ProbeRunner>(),
                                                           std::make_shared<FixedClock>(), nullptr, history);
    // Idle memory is read after the executor and history exist, so their set-up cost is excluded
    // from the increase.
    const long idle_kb = Varnel::Bench::StatusKb("VmRSS:");
    Varnel::Bench::ResetPeakResident();
    // RUSAGE_THREAD counts only the calling thread, so CPU spent on any other thread is not
    // included in the mesh figure.
    const double cpu_before = CpuSeconds(RUSAGE_THREAD);
    const auto start = Clock::now();
    const auto results = executor.ExecuteDueEntriesAsync(plan, {});
    // The history save falls inside the timed span.
    executor.SaveRunHistory();  // as the tick does
    const double ours_wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double ours_cpu = CpuSeconds(RUSAGE_THREAD) - cpu_before;
    const long peak_kb = Varnel::Bench::StatusKb("VmHWM:");

    // RUSAGE_CHILDREN covers only children that have been waited for, so the difference counts the
    // shell and its ping and nc processes once the shell is reaped.
    const double children_before = CpuSeconds(RUSAGE_CHILDREN);
    const auto shell_start = Clock::now();
    Varnel::Shared::Process::ChildProcessSpec child_launch;
    child_launch.program = "/bin/sh";
    child_launch.arguments = {"-c", ShellLoop(count)};
    Varnel::Shared::Process::RunChildProcess(child_launch);
    const double shell_wall = std::chrono::duration<double>(Clock::now() - shell_start).count();
    const double shell_cpu = CpuSeconds(RUSAGE_CHILDREN) - children_before;

    const auto load_start = Clock::now();
    // Load time is the constructor's duration, reading back the file the save above wrote.
    const Varnel::Tovrin::Mesh::FileTovrinMeshProbeRunHistory reloaded(state.string());
    const double load_ms = std::chrono::duration<double, std::milli>(Clock::now() - load_start).count();
    const auto size = fs::file_size(reloaded.Path());

    std::printf("%d probes (%zu results): mesh CPU %.3f ms/probe, wall %.2f s; shell loop CPU %.3f ms/probe, "
                "wall %.2f s; CPU ratio shell/mesh %.1f\n",
                count, results.size(), 1000 * ours_cpu / count, ours_wall, 1000 * shell_cpu / count, shell_wall,
                ours_cpu > 0 ? shell_cpu / ours_cpu : 0.0);
    std::printf("resident memory: idle %ld kB, peak during the run %ld kB (+%ld kB)\n", idle_kb, peak_kb,
                peak_kb - idle_kb);
    std::printf("history: %d keys, %ju bytes, load %.2f ms\n", count, static_cast<std::uintmax_t>(size), load_ms);
  });
  // Removes the history directory after the rig's run in the namespace has finished.
  fs::remove_all(state);
  return 0;
}
