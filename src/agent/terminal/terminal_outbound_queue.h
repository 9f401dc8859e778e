// The frames one terminal channel has yet to send, with a bound on the
// memory they hold.
//
// Session output is held in one first-in first-out line, at most
// `per_session_bytes` per session and `total_bytes` in all (counted until the
// frame has been written): a session's producer that would go over waits
// until the send loop has written enough, the session is closed or the
// queue is complete, so a fast command cannot exhaust the agent's memory. A
// frame that alone is larger than a budget is let through once nothing else
// of that budget is held. A session's last frame (its "session_closed") and
// the channel's own answers (pongs, refusals) never wait: the session's
// last frame joins the line behind its output, the channel's answers go
// ahead of all output, up to `control_bytes` (more are dropped).
//
// One consumer (the channel's send loop, on the connection's strand) takes
// frames with TryPop and hands them back with Done once written. When the
// line was empty and the consumer idle, a push calls the wake function
// (under the queue's lock; it must only post work). After Complete every
// push is dropped and every waiting producer returns.
//
// Thread-safe: any number of producers, one consumer.
#ifndef VARNEL_AGENT_TERMINAL_TERMINAL_OUTBOUND_QUEUE_H_
#define VARNEL_AGENT_TERMINAL_TERMINAL_OUTBOUND_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Varnel::Agent::Terminal {

// The bounds keep a channel with 16 streaming sessions within a few MB of
// its idle memory while the connection still always has frames to write.
struct TerminalOutboundLimits {
  std::size_t per_session_bytes = 256 * 1024;
  std::size_t total_bytes = 2 * 1024 * 1024;
  std::size_t control_bytes = 256 * 1024;
};

class TerminalOutboundQueue {
 public:
  // One session's share of the queue; opaque to callers.
  struct Slot;

  struct Item {
    std::string text;
    std::shared_ptr<Slot> slot;  // null for the channel's own answers
  };

  explicit TerminalOutboundQueue(TerminalOutboundLimits limits = {});
  ~TerminalOutboundQueue();
  TerminalOutboundQueue(const TerminalOutboundQueue&) = delete;
  TerminalOutboundQueue& operator=(const TerminalOutboundQueue&) = delete;

  std::shared_ptr<Slot> OpenSlot();
  // Later pushes of the slot are dropped and its waiting producer returns.
  void CloseSlot(const std::shared_ptr<Slot>& slot);

  // Session output: waits while over budget. False when dropped (slot
  // closed or queue complete).
  bool PushOutput(const std::shared_ptr<Slot>& slot, std::string text);
  // A session's last frame: behind its output, never waits.
  bool PushLast(const std::shared_ptr<Slot>& slot, std::string text);
  // The channel's own answer: ahead of all output, never waits; false when
  // dropped (over `control_bytes` or complete).
  bool PushControl(std::string text);

  // Consumer: the next frame, or nothing (then the consumer counts as idle
  // until a push wakes it).
  std::optional<Item> TryPop();
  // Consumer: the frame has been written (or lost); its bytes are free.
  void Done(const Item& item);

  // After this, pushes are dropped; the consumer drains what is left.
  void Complete();
  bool IsComplete() const;
  // The consumer's wake function (empty to clear it before the consumer
  // goes away).
  void SetWake(std::function<void()> wake);

  std::size_t HeldBytes() const;

 private:
  bool PushLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Slot>& slot, std::string text, bool wait);
  void WakeLocked();

  const TerminalOutboundLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable space_;
  std::deque<Item> control_;
  std::deque<Item> output_;
  std::size_t control_held_ = 0;
  std::size_t output_held_ = 0;
  bool complete_ = false;
  bool consumer_idle_ = false;
  std::function<void()> wake_;
};

}  // namespace Varnel::Agent::Terminal

#endif  // VARNEL_AGENT_TERMINAL_TERMINAL_OUTBOUND_QUEUE_H_
