/*
 * Asks glibc's malloc_trim, keeping no padding, to return freed heap memory.
 */
#include "agent/sync/memory_release.h"

#include <malloc.h>

namespace Varnel::Agent::Sync {

void ReleaseFreedMemoryToSystem() noexcept { ::malloc_trim(0); }

}  // namespace Varnel::Agent::Sync
