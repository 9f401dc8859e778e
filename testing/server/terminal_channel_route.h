// The terminal channel on the test server: GET "/v1/api/clients/me/terminal/
// channel" with a client certificate (mutual TLS), upgraded to a WebSocket.
//
// The test plays the server's side of the channel: it sends text messages
// (whole, or cut into several fragments) to the newest agent connection,
// reads what the agent sent, and closes the connection as a server does
// (close frame, then the TCP connection). Each connection is served on the
// test server's connection thread, which alone reads and writes its TLS
// stream; Send and Close only queue work for it and wake it.
//
// Owned by the test, beside (and destroyed before) its TestServer; every
// public method is thread-safe.
#ifndef VARNEL_TESTING_SERVER_TERMINAL_CHANNEL_ROUTE_H_
#define VARNEL_TESTING_SERVER_TERMINAL_CHANNEL_ROUTE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/server/test_server.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Testing {

class TestTerminalChannel {
 public:
  // Called on the connection's thread with each complete message the agent
  // sent; with a handler set, messages are not kept.
  using MessageHandler = std::function<void(std::string_view message)>;

  explicit TestTerminalChannel(TestServer& server);
  ~TestTerminalChannel();
  TestTerminalChannel(const TestTerminalChannel&) = delete;
  TestTerminalChannel& operator=(const TestTerminalChannel&) = delete;

  // WebSocket connections accepted so far.
  int ConnectionCount() const;
  // Waits until `count` connections have been accepted.
  bool WaitForConnections(int count, std::chrono::milliseconds limit = Scaled(std::chrono::seconds(20))) const;
  // True while the newest connection is open.
  bool IsOpen() const;

  // Queues a text message for the newest open connection, cut into `pieces`
  // frames (1: one frame); `binary` sends it as a binary message. False
  // when no connection is open.
  bool Send(std::string message, std::size_t pieces = 1, bool binary = false);
  // Sends a close frame on the newest connection and drops it.
  void Close();

  void SetMessageHandler(MessageHandler handler);
  // Every kept message, in the order received.
  std::vector<std::string> Messages() const;
  // Waits until `done` holds for the kept messages.
  bool WaitForMessages(const std::function<bool(const std::vector<std::string>&)>& done,
                       std::chrono::milliseconds limit = Scaled(std::chrono::seconds(20))) const;
  void ClearMessages();

 private:
  struct State;
  TestServer& server_;
  std::shared_ptr<State> state_;
};

}  // namespace Varnel::Testing

#endif  // VARNEL_TESTING_SERVER_TERMINAL_CHANNEL_ROUTE_H_
