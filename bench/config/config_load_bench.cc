// Benchmark of ClientConfigLoader::Load over 200 files holding 100,000 lines
// with one <Certificate> block per 10 lines. Prints the load time (min and
// median of several runs, single thread), the bytes and allocations per load
// against the size of the text, and the time of `wc -l` over the same files
// as the floor.
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "shared/configuration/client_config_loader.h"

extern char** environ;

namespace {

// Running totals from the replaced operator new. Each load reports the change across its own call,
// so any allocation made in that window, from any thread, is charged to the load.
std::atomic<std::size_t> g_bytes{0};
std::atomic<std::size_t> g_count{0};

}  // namespace

// Counting replacements of the global allocation functions. GCC pairs the
// replaced operator new with std::free below and warns; the pairing is right.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // Counts the requested size, not what malloc actually reserves.
  g_bytes.fetch_add(size, std::memory_order_relaxed);
  g_count.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request becomes a one-byte malloc, so each success returns a distinct non-null
  // pointer. A null malloc result throws std::bad_alloc.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Frees are not counted, so the figures are the total allocated during a load, not its peak.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// kRuns = 25 is odd, so Median picks the value at index 12 of the sorted runs.
constexpr int kFiles = 200;
constexpr int kLines = 100000;
constexpr int kRuns = 25;

// Each block is exactly 10 lines, which the block count in WriteFixture relies on. The value of n
// makes each host distinct.
std::string Block(int n) {
  const std::string host = "host-" + std::to_string(n) + ".example.com";
  return "<Certificate \"" + host + "\">\n"
         "  Requested true\n"
         "  StoragePath /var/lib/varnel-agent/certs/" + host + "\n"
         "  DownloadTypes fullchain, privkey\n"
         "  FileName cert " + host + ".crt\n"
         "  KeySource client_supplied\n"
         "  KeyAlgorithm rsa_2048\n"
         "  SubjectCommonName " + host + "\n"
         "  Organization \"Example Org\"   # comment\n"
         "</Certificate>\n";
}

// Writes agent.conf (10 lines) and 199 included files with the remaining
// 99,990 lines; returns every file path.
std::vector<std::string> WriteFixture(const fs::path& root) {
  fs::create_directories(root / "conf.d");
  std::vector<std::string> paths;
  const fs::path main = root / "agent.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before any
  // read. Its 10 lines reach the other files only through the Include glob.
  std::ofstream(main) << "# benchmark configuration\n"
                         "ServerUrl https://varnel.example.com\n"
                         "IdentityPath /var/lib/varnel-agent/identity\n"
                         "CertificateStoragePath /var/lib/varnel-agent/keys\n"
                         "KeyCustody software_sealed\n"
                         "DefaultDownloadTypes fullchain, privkey, cert\n"
                         "TpmCapacityWarnFreePercent 20\n"
                         "Include conf.d/*.conf\n"
                         "TovrinMeshEnabled false\n"
                         "\n";
  paths.push_back(main.string());
  // (100000 - 10) / 10 = 9999 blocks, so together with the 10-line main file there are exactly
  // kLines lines.
  const int blocks = (kLines - 10) / 10;
  std::vector<std::string> contents(kFiles - 1);
  // Block b goes to file b % 199. Since 9999 = 199 * 50 + 49, files 000 to 048 hold 51 blocks and
  // the rest hold 50.
  for (int b = 0; b < blocks; ++b) contents[static_cast<size_t>(b % (kFiles - 1))] += Block(b);
  for (int f = 0; f < kFiles - 1; ++f) {
    char name[32];
    std::snprintf(name, sizeof(name), "%03d.conf", f);
    const fs::path path = root / "conf.d" / name;
    std::ofstream(path) << contents[static_cast<size_t>(f)];
    paths.push_back(path.string());
  }
  return paths;
}

// Takes a copy so the caller's order is kept. It needs a non-empty vector, and for an even size it
// returns the upper middle value.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Times one wc -l over all files from spawn to exit, process start included. argv needs writable
// char pointers, hence the string copies, and stdout goes to /dev/null to keep wc's output out of
// the report. A failed spawn returns -1.
double TimeWc(const std::vector<std::string>& paths) {
  std::vector<char*> argv;
  std::string wc = "wc";
  std::string flag = "-l";
  argv.push_back(wc.data());
  argv.push_back(flag.data());
  std::vector<std::string> copies = paths;
  for (std::string& p : copies) argv.push_back(p.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "wc", &actions, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const auto end = Clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // One core: pin to the CPU we started on.
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pins to whichever CPU the process runs on at this moment, so every load stays on that core.
  const auto cpu = static_cast<std::size_t>(sched_getcpu());
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof(set), &set);

  // A directory given as the first argument is kept afterwards. Otherwise a pid-suffixed temp
  // directory is used and removed at the end.
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("varnel-config-bench-" +
                                                                                      std::to_string(getpid()));
  const std::vector<std::string> paths = WriteFixture(root);
  std::size_t text_bytes = 0;
  for (const std::string& p : paths) text_bytes += fs::file_size(p);

  Varnel::Shared::Configuration::ClientConfigLoadOptions options;
  // Every environment lookup returns no value, so results do not depend on this process's
  // variables.
  options.environment = [](std::string_view) { return std::optional<std::string>(); };

  std::size_t bytes = 0;
  std::size_t count = 0;
  std::size_t rules = 0;
  // bytes, count and rules are captured by reference and overwritten on each run, so the report
  // shows only the last run of the last pass.
  const auto time_loads = [&] {
    std::vector<double> load_ms;
    for (int run = 0; run < kRuns; ++run) {
      const std::size_t bytes_before = g_bytes.load();
      const std::size_t count_before = g_count.load();
      const auto start = Clock::now();
      const auto config = Varnel::Shared::Configuration::ClientConfigLoader::Load(paths.front(), options);
      const auto end = Clock::now();
      bytes = g_bytes.load() - bytes_before;
      count = g_count.load() - count_before;
      rules = config.CertificateRules.size();
      load_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    return load_ms;
  };
  const std::vector<double> load_ms = time_loads();
  // Again with the allocator keeping freed memory, so each load does not
  // fault its pages in afresh (what a long-running process mostly sees).
  mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
  // Blocks under 256 MiB come from the heap instead of their own mmap, and up to 1 GiB free at the
  // heap top is kept, so the second pass reuses pages already faulted in.
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
  const std::vector<double> warm_ms = time_loads();
  std::vector<double> wc_ms;
  for (int run = 0; run < kRuns; ++run) wc_ms.push_back(TimeWc(paths));

  std::printf("files: %zu, text: %zu bytes, certificate rules: %zu\n", paths.size(), text_bytes, rules);
  std::printf("Load:  min %.2f ms, median %.2f ms (%d runs)\n", *std::min_element(load_ms.begin(), load_ms.end()),
              Median(load_ms), kRuns);
  std::printf("Load, allocator keeps its heap: min %.2f ms, median %.2f ms\n",
              *std::min_element(warm_ms.begin(), warm_ms.end()), Median(warm_ms));
  std::printf("alloc: %zu bytes in %zu allocations per load (%.1f bytes per text byte)\n", bytes, count,
              static_cast<double>(bytes) / static_cast<double>(text_bytes));
  std::printf("wc -l: min %.2f ms, median %.2f ms (process start included)\n",
              *std::min_element(wc_ms.begin(), wc_ms.end()), Median(wc_ms));
  if (argc <= 1) fs::remove_all(root);
  return 0;
}
