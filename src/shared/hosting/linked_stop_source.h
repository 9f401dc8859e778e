// A stop source linked to another stop token: cancelling the parent token
// cancels this source too (at once, on the cancelling thread); cancelling
// this source leaves the parent alone.
//
// Used by the launcher (linked to the host's stopping token) and by each
// worker (linked to the token given at Start). Not copyable or movable (the
// link refers to the object); hold it in std::optional or a unique_ptr.
// RequestStop and Token may be called from any thread.
#ifndef VARNEL_SHARED_HOSTING_LINKED_STOP_SOURCE_H_
#define VARNEL_SHARED_HOSTING_LINKED_STOP_SOURCE_H_

#include <optional>
#include <stop_token>

namespace Varnel::Shared::Hosting {

class LinkedStopSource {
 public:
  explicit LinkedStopSource(const std::stop_token& parent) : link_(parent, Forward{source_}) {}
  LinkedStopSource(const LinkedStopSource&) = delete;
  LinkedStopSource& operator=(const LinkedStopSource&) = delete;

  std::stop_token Token() const noexcept { return source_.get_token(); }
  void RequestStop() noexcept { source_.request_stop(); }
  bool StopRequested() const noexcept { return source_.stop_requested(); }

 private:
  struct Forward {
    std::stop_source source;
    void operator()() noexcept { source.request_stop(); }
  };

  std::stop_source source_;
  std::stop_callback<Forward> link_;
};

}  // namespace Varnel::Shared::Hosting

#endif  // VARNEL_SHARED_HOSTING_LINKED_STOP_SOURCE_H_
