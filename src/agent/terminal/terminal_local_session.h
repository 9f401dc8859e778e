// What the terminal channel holds for each open session, whatever its kind.
//
// Start first, Close last (destruction closes); WriteStdin on both kinds.
// A session may be released on any thread except its own.
// Called by the channel's threads; implementations say which may call what.
#ifndef VARNEL_AGENT_TERMINAL_TERMINAL_LOCAL_SESSION_H_
#define VARNEL_AGENT_TERMINAL_TERMINAL_LOCAL_SESSION_H_

#include <cstdint>
#include <span>
#include <string>
#include <thread>

namespace Varnel::Agent::Terminal {

class ITerminalLocalSession {
 public:
  virtual ~ITerminalLocalSession() = default;
  virtual void Start(const std::string& command, int cols, int rows) = 0;
  virtual void WriteStdin(std::span<const std::uint8_t> bytes) = 0;
  virtual void Close() = 0;
  // True once the session's own thread has ended (or never started), so
  // releasing the session no longer waits for it.
  virtual bool IsFinished() const = 0;
};

// Waits for a closed session's own thread; a session released on that very
// thread lets it go (it ends right after).
inline void JoinSessionThread(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace Varnel::Agent::Terminal

#endif  // VARNEL_AGENT_TERMINAL_TERMINAL_LOCAL_SESSION_H_
