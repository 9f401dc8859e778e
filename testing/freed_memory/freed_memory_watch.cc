/*
 * Global operator new and delete are replaced by malloc and free, so each block freed through them
 * can be searched for the marker of the current watch on that thread. The search covers the
 * block's usable size, or the size that sized delete passes. A thread-local pointer links a watch
 * to this search, and a thread-local counter, reset when a watch starts, holds the number of
 * blocks that matched.
 */
#include "testing/freed_memory/freed_memory_watch.h"

#include <malloc.h>
#include <string.h>

#include <cstdlib>
#include <new>

#include "testing/support/sanitizer_build.h"

namespace Varnel::Testing {
namespace {

thread_local const std::string* watched_marker = nullptr;
thread_local int freed_blocks_with_marker = 0;

}  // namespace

namespace {

// Unused in a sanitizer build, whose runtime owns new and delete.
[[maybe_unused]] void InspectFreedBlock(void* pointer, std::size_t size) noexcept {
  if (pointer == nullptr || watched_marker == nullptr) return;
  // memmem scans the whole block, so a block counts once however many copies of the marker it
  // holds.
  if (::memmem(pointer, size, watched_marker->data(), watched_marker->size()) != nullptr) ++freed_blocks_with_marker;
}

}  // namespace

FreedMemoryWatch::FreedMemoryWatch(std::string_view marker) : marker_(marker) {
  freed_blocks_with_marker = 0;
  // Points at the watch's own copy of the marker; the destructor clears it so later frees are not
  // scanned.
  watched_marker = &marker_;
}

FreedMemoryWatch::~FreedMemoryWatch() { watched_marker = nullptr; }

bool FreedMemoryWatch::Available() { return !kSanitizerBuild; }

int FreedMemoryWatch::FreedBlocksWithMarker() const { return freed_blocks_with_marker; }

}  // namespace Varnel::Testing

#if !VARNEL_SANITIZER_BUILD

// Replaced as a pair, so every block this delete frees came from malloc.
void* operator new(std::size_t size) {
  if (void* pointer = std::malloc(size == 0 ? 1 : size)) return pointer;
  throw std::bad_alloc();
}

void operator delete(void* pointer) noexcept {
  if (pointer != nullptr) Varnel::Testing::InspectFreedBlock(pointer, ::malloc_usable_size(pointer));
  std::free(pointer);
}

void operator delete(void* pointer, std::size_t size) noexcept {
  Varnel::Testing::InspectFreedBlock(pointer, size);
  std::free(pointer);
}

#endif
