// This process's memory figures for the mesh benchmarks: a field of
// /proc/self/status in kB, and a reset of the peak resident size (VmHWM) to
// the current one. Benchmark use only; any thread.
#ifndef VARNEL_BENCH_TOVRIN_PROCESS_STATUS_H_
#define VARNEL_BENCH_TOVRIN_PROCESS_STATUS_H_

#include <cstdlib>
#include <fstream>
#include <string>

namespace Varnel::Bench {

// "VmRSS:" or "VmHWM:" in kB, or 0 when the field is missing.
inline long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return 0;
}

inline void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace Varnel::Bench

#endif  // VARNEL_BENCH_TOVRIN_PROCESS_STATUS_H_
