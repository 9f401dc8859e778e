/*
 * Applies and reads the Linux worker-thread traits: the OS name through pthreads, and the nice
 * value through getpriority/setpriority addressed by the kernel thread id, so that only the
 * calling thread changes.
 */
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "shared/hosting/worker_thread_platform.h"

namespace Varnel::Shared::Hosting {
namespace {

id_t CurrentThreadId() { return static_cast<id_t>(::syscall(SYS_gettid)); }

}  // namespace

// The new nice value is capped at 19: a current 0 becomes 5, a current 17 becomes 19.
void ApplyWorkerThreadTraits(const std::string& short_name) {
  ::pthread_setname_np(::pthread_self(), short_name.c_str());
  // On Linux the nice value is per thread when addressed by thread id.
  const id_t tid = CurrentThreadId();
  // getpriority may return -1 as a real value, so errno is cleared first and only -1 with errno
  // set counts as failure.
  errno = 0;
  int current = ::getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return;
  ::setpriority(PRIO_PROCESS, tid, std::min(19, current + kWorkerThreadNiceIncrement));
}

std::string CurrentThreadOsName() {
  // 16 bytes hold a 15-byte name plus its terminator.
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

int CurrentThreadNice() {
  // Cleared so a caller can tell a real -1 from a failure by errno.
  errno = 0;
  return ::getpriority(PRIO_PROCESS, CurrentThreadId());
}

}  // namespace Varnel::Shared::Hosting
