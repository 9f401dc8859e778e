// Platform traits of a worker thread, applied by the thread to itself when it
// starts: its name and its below-normal scheduling priority.
#ifndef VARNEL_SHARED_HOSTING_WORKER_THREAD_PLATFORM_H_
#define VARNEL_SHARED_HOSTING_WORKER_THREAD_PLATFORM_H_

#include <string>

namespace Varnel::Shared::Hosting {

// How far a worker thread's nice value lies above the process's own.
inline constexpr int kWorkerThreadNiceIncrement = 5;

// Names the calling thread `short_name` (at most 15 bytes) and lowers its
// priority by kWorkerThreadNiceIncrement. Failures are ignored: neither is
// essential to the worker.
void ApplyWorkerThreadTraits(const std::string& short_name);

// The calling thread's OS name and nice value, for tests.
std::string CurrentThreadOsName();
int CurrentThreadNice();

}  // namespace Varnel::Shared::Hosting

#endif  // VARNEL_SHARED_HOSTING_WORKER_THREAD_PLATFORM_H_
