// Hands memory the sync cycle freed back to the system, so an idle agent
// does not keep the peak of its last cycle resident. Any thread.
#ifndef VARNEL_AGENT_SYNC_MEMORY_RELEASE_H_
#define VARNEL_AGENT_SYNC_MEMORY_RELEASE_H_

namespace Varnel::Agent::Sync {

void ReleaseFreedMemoryToSystem() noexcept;

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_MEMORY_RELEASE_H_
