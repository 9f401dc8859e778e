// The sessions of one terminal channel and what the server's messages do to
// them: the session table (at most 16), opening, input, resizing and closing
// sessions, pongs and refusals, and the one log line for every message that
// is dropped.
//
// A message that is not a frame (not JSON, wrong member types, an unknown
// mode, over the size limit), a frame of an unknown type, input with bad
// Base64 and a frame for a session that is not open are each logged once and
// dropped; the channel and the other sessions go on. Refusals
// ("invalid_open", "too_many_sessions", "spawn_failed") travel as
// "session_closed" frames and never touch the table, so a refusal that names
// an open session leaves that session running. A session's own
// "session_closed" report removes it from the table and closes it.
//
// Every session sends through the channel's outbound queue with a share of
// its own, so its output waits when the queue is full; closing a session
// releases a producer that waits. A closed session is kept until its thread
// has ended and released later (never on its own thread). A session leaves
// the table, is closed and is kept among the closed ones in one step under
// the table's lock, so a channel that ends meanwhile still waits for its
// thread before the table and the queue go.
//
// Owned by the channel (one per connection). HandleMessage is called on the
// connection's strand; sessions report from their own threads; CloseAll and
// AbandonAll run after the connection has ended. The destructor closes every
// session left and waits for their threads.
#ifndef VARNEL_AGENT_TERMINAL_TERMINAL_CHANNEL_SESSIONS_H_
#define VARNEL_AGENT_TERMINAL_TERMINAL_CHANNEL_SESSIONS_H_

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/terminal/terminal_exec_session.h"
#include "agent/terminal/terminal_interactive_session.h"
#include "agent/terminal/terminal_outbound_queue.h"
#include "shared/api/terminal/terminal_frame.h"
#include "shared/diagnostics/logger.h"

namespace Varnel::Agent::Terminal {

struct TerminalSessionOptions {
  TerminalExecSessionOptions exec;
  TerminalInteractiveSessionOptions interactive;
  // Tests: called on the removing thread once a session has been taken out
  // of the table and closed, outside the table's lock.
  std::function<void()> after_removal;
};

class TerminalChannelSessions {
 public:
  static constexpr std::size_t kMaxSessions = 16;
  static constexpr int kDefaultCols = 80;
  static constexpr int kDefaultRows = 24;

  TerminalChannelSessions(std::shared_ptr<Shared::Diagnostics::ILogger> logger, TerminalOutboundQueue& queue,
                          TerminalSessionOptions options);
  ~TerminalChannelSessions();
  TerminalChannelSessions(const TerminalChannelSessions&) = delete;
  TerminalChannelSessions& operator=(const TerminalChannelSessions&) = delete;

  // One message as received (text or binary alike).
  void HandleMessage(std::string_view message);
  // A message that was over the size limit and has been skipped.
  void HandleOversizeMessage(std::size_t limit);
  void HandleFrame(const Shared::Api::Terminal::TerminalFrame& frame);

  // Removes and closes every session, without a frame (units stopped).
  void CloseAll();
  // The agent stops: interactive sessions lose the agent's connection and
  // keep running in their units; exec sessions, children of the agent, are
  // closed.
  void AbandonAll();

  std::size_t OpenCount() const;

  // Every character outside printable ASCII becomes "?", then the text is
  // cut to `max_chars`.
  static std::string TruncateAscii(std::string_view text, std::size_t max_chars);

 private:
  struct Entry {
    std::shared_ptr<ITerminalLocalSession> session;
    TerminalInteractiveSession* interactive = nullptr;
    std::shared_ptr<TerminalOutboundQueue::Slot> slot;
  };

  void Open(const Shared::Api::Terminal::TerminalFrame& frame);
  void Refuse(const std::string& session_id, std::string_view reason);
  // The session's own send function.
  void SessionSend(const std::string& session_id, const std::shared_ptr<TerminalOutboundQueue::Slot>& slot,
                   Shared::Api::Terminal::TerminalFrame frame);
  // Takes the session out of the table (when `slot` is still its share, or
  // any share when null) and closes it; false when it was not there.
  bool RemoveAndClose(const std::string& session_id, const TerminalOutboundQueue::Slot* slot);
  void RetireLocked(Entry entry);
  // Releases closed sessions whose threads have ended.
  void ReleaseFinished();
  std::shared_ptr<ITerminalLocalSession> Find(const std::string& session_id, TerminalInteractiveSession** interactive);

  const std::shared_ptr<Shared::Diagnostics::ILogger> logger_;
  TerminalOutboundQueue& queue_;
  const TerminalSessionOptions options_;

  mutable std::mutex mutex_;
  std::map<std::string, Entry> sessions_;
  std::vector<std::shared_ptr<ITerminalLocalSession>> retired_;
};

}  // namespace Varnel::Agent::Terminal

#endif  // VARNEL_AGENT_TERMINAL_TERMINAL_CHANNEL_SESSIONS_H_
