// Watches the memory the calling thread frees through the global operator
// delete and counts the blocks that still hold a marker text (a secret a
// test put in), so a test can show a buffer was wiped before it was freed.
// A test binary that uses it gets this library's global operator new and
// delete (malloc and free underneath). Not under a sanitizer, whose runtime
// owns those operators: `Available()` is false there and nothing is
// counted. One watch per thread at a time.
#ifndef VARNEL_TESTING_FREED_MEMORY_FREED_MEMORY_WATCH_H_
#define VARNEL_TESTING_FREED_MEMORY_FREED_MEMORY_WATCH_H_

#include <string>
#include <string_view>

namespace Varnel::Testing {

class FreedMemoryWatch {
 public:
  explicit FreedMemoryWatch(std::string_view marker);
  ~FreedMemoryWatch();
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  static bool Available();

  // Blocks freed on this thread since the watch began that held the marker.
  int FreedBlocksWithMarker() const;

 private:
  std::string marker_;
};

}  // namespace Varnel::Testing

#endif  // VARNEL_TESTING_FREED_MEMORY_FREED_MEMORY_WATCH_H_
