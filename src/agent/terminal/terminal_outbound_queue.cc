#include "agent/terminal/terminal_outbound_queue.h"

namespace Varnel::Agent::Terminal {

struct TerminalOutboundQueue::Slot {
  std::size_t held = 0;  // guarded by the queue's mutex
  bool closed = false;
};

TerminalOutboundQueue::TerminalOutboundQueue(TerminalOutboundLimits limits) : limits_(limits) {}

TerminalOutboundQueue::~TerminalOutboundQueue() = default;

std::shared_ptr<TerminalOutboundQueue::Slot> TerminalOutboundQueue::OpenSlot() { return std::make_shared<Slot>(); }

void TerminalOutboundQueue::CloseSlot(const std::shared_ptr<Slot>& slot) {
  if (!slot) return;
  std::lock_guard lock(mutex_);
  slot->closed = true;
  space_.notify_all();
}

bool TerminalOutboundQueue::PushOutput(const std::shared_ptr<Slot>& slot, std::string text) {
  std::unique_lock lock(mutex_);
  return PushLocked(lock, slot, std::move(text), /*wait=*/true);
}

bool TerminalOutboundQueue::PushLast(const std::shared_ptr<Slot>& slot, std::string text) {
  std::unique_lock lock(mutex_);
  return PushLocked(lock, slot, std::move(text), /*wait=*/false);
}

bool TerminalOutboundQueue::PushLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Slot>& slot,
                                       std::string text, bool wait) {
  const std::size_t size = text.size();
  if (wait) {
    // A frame larger than a budget passes once nothing else of it is held.
    space_.wait(lock, [&] {
      if (complete_ || slot->closed) return true;
      const bool session_fits = slot->held == 0 || slot->held + size <= limits_.per_session_bytes;
      const bool total_fits = output_held_ == 0 || output_held_ + size <= limits_.total_bytes;
      return session_fits && total_fits;
    });
  }
  if (complete_ || slot->closed) return false;
  slot->held += size;
  output_held_ += size;
  output_.push_back(Item{std::move(text), slot});
  WakeLocked();
  return true;
}

bool TerminalOutboundQueue::PushControl(std::string text) {
  std::lock_guard lock(mutex_);
  if (complete_ || control_held_ + text.size() > limits_.control_bytes) return false;
  control_held_ += text.size();
  control_.push_back(Item{std::move(text), nullptr});
  WakeLocked();
  return true;
}

void TerminalOutboundQueue::WakeLocked() {
  if (!consumer_idle_) return;
  consumer_idle_ = false;
  if (wake_) wake_();
}

std::optional<TerminalOutboundQueue::Item> TerminalOutboundQueue::TryPop() {
  std::lock_guard lock(mutex_);
  std::deque<Item>& line = !control_.empty() ? control_ : output_;
  if (line.empty()) {
    consumer_idle_ = true;
    return std::nullopt;
  }
  Item item = std::move(line.front());
  line.pop_front();
  return item;
}

void TerminalOutboundQueue::Done(const Item& item) {
  std::lock_guard lock(mutex_);
  if (item.slot) {
    item.slot->held -= item.text.size();
    output_held_ -= item.text.size();
    space_.notify_all();
  } else {
    control_held_ -= item.text.size();
  }
}

void TerminalOutboundQueue::Complete() {
  std::lock_guard lock(mutex_);
  complete_ = true;
  space_.notify_all();
  consumer_idle_ = true;
  WakeLocked();
}

bool TerminalOutboundQueue::IsComplete() const {
  std::lock_guard lock(mutex_);
  return complete_;
}

void TerminalOutboundQueue::SetWake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

std::size_t TerminalOutboundQueue::HeldBytes() const {
  std::lock_guard lock(mutex_);
  return output_held_ + control_held_;
}

}  // namespace Varnel::Agent::Terminal
