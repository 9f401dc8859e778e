// The server side of the WebSocket protocol, as much as the terminal channel
// needs: the upgrade answer, masked client frames, fragmented messages,
// ping, pong and close.
#include "testing/server/terminal_channel_route.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace Varnel::Testing {
namespace {

// Registered through TestServer::AddRoute, which puts the API prefix in front of it.
constexpr std::string_view kRoute = "/clients/me/terminal/channel";
// The fixed GUID that the WebSocket handshake appends to the client's key before hashing.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// A frame whose declared payload exceeds this ends the connection before any of it is buffered.
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Lower-cases the value and looks for `token` anywhere in it, so `token` must be given in lower
// case; "Upgrade: WebSocket" matches "websocket".
bool ContainsToken(std::string_view value, std::string_view token) {
  std::string lower(value);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(token) != std::string::npos;
}

// SHA-1 of key plus GUID, in base64: the 20-byte digest encodes to 4*7 = 28 characters, and the
// buffer holds 29 for the terminating NUL EVP_EncodeBlock writes.
std::string AcceptKey(std::string_view key) {
  std::string input = std::string(key) + std::string(kAcceptGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

// One unmasked server frame.
std::string EncodeFrame(std::uint8_t opcode, bool fin, std::string_view payload) {
  // Server frames carry no mask bit. Lengths below 126 fit in the second byte; up to 0xffff they
  // follow 126 as two big-endian bytes (300 bytes: 126, 0x01, 0x2c); larger ones follow 127 as
  // eight bytes.
  std::string frame;
  frame.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::uint64_t size = payload.size();
  if (size < 126) {
    frame.push_back(static_cast<char>(size));
  } else if (size <= 0xffff) {
    frame.push_back(126);
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size & 0xff));
  } else {
    frame.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xff));
  }
  frame.append(payload);
  return frame;
}

}  // namespace

// State shared by the test-facing object and the connection threads; `mutex` guards all fields,
// and `changed` wakes waiters when connections or kept messages change.
struct TestTerminalChannel::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Counts every accepted upgrade and never goes down; its value at accept time is the
  // connection's id.
  int connections = 0;
  // The newest open connection's outbox and wake descriptor (-1: none).
  int current = 0;
  int wake_fd = -1;
  // Whole encoded frames queued by Send, written only by the connection's thread.
  std::deque<std::string> outbox;
  bool close_requested = false;
  std::vector<std::string> messages;
  MessageHandler handler;

  // Makes the eventfd readable so the connection thread's ReadSome returns nullopt and goes back
  // to the outbox; callers hold `mutex`.
  void Wake() {
    std::uint64_t one = 1;
    if (wake_fd >= 0) [[maybe_unused]] ssize_t ignored = ::write(wake_fd, &one, sizeof one);
  }

  // The handler is copied under the lock and called outside it, because a handler that calls Send
  // or Messages would otherwise deadlock on the non-recursive mutex.
  void Deliver(std::string message) {
    MessageHandler copy;
    {
      std::lock_guard lock(mutex);
      copy = handler;
      if (!copy) {
        messages.push_back(std::move(message));
        changed.notify_all();
        return;
      }
    }
    copy(message);
  }

  // Serves one upgraded connection on its thread until either side closes.
  void Serve(TestRawConnection& connection, const std::string& key) {
    // The 101 answer goes out before the connection is registered; if it cannot be written the
    // connection is not counted.
    if (!connection.Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " +
                          AcceptKey(key) + "\r\n\r\n")) {
      return;
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int id;
    {
      std::lock_guard lock(mutex);
      // The newest connection takes over: it gets the next id, replaces the previous wake
      // descriptor and discards frames queued for the older connection.
      id = ++connections;
      current = id;
      if (wake_fd >= 0) ::close(wake_fd);
      wake_fd = wake;
      outbox.clear();
      close_requested = false;
      changed.notify_all();
    }
    std::string input;
    std::string message;
    std::uint8_t message_opcode = 0;
    std::vector<char> buffer(64 * 1024);
    bool open = true;
    // Each round first writes what Send or Close queued, then reads; reading returns early when
    // the wake descriptor fires, so queued frames go out promptly.
    while (open) {
      // Queued frames first.
      std::deque<std::string> pending;
      bool closing;
      {
        std::lock_guard lock(mutex);
        // Swapping the deque takes the whole batch under the lock and writes it outside, so Send
        // never waits for a TLS write.
        pending.swap(outbox);
        closing = close_requested;
      }
      for (const std::string& frame : pending) {
        if (!connection.Write(frame)) open = false;
      }
      if (closing) {
        // Closes with a two-byte status code and stops at once; the server thread then shuts the
        // TLS stream down and closes the socket.
        connection.Write(EncodeFrame(kClose, true, std::string("\x03\xe8", 2)));
        break;
      }
      if (!open) break;
      std::optional<std::size_t> n = connection.ReadSome(buffer, wake);
      if (!n) {
        // Drains the eventfd counter so the next poll blocks again until another Wake.
        std::uint64_t value;
        [[maybe_unused]] ssize_t ignored = ::read(wake, &value, sizeof value);
        continue;
      }
      // Zero means the peer closed, the read failed or the server is stopping.
      if (*n == 0) break;
      input.append(buffer.data(), *n);
      // Every complete frame in the input.
      for (;;) {
        // Parses as many whole frames as the input holds and leaves a partial one for the next
        // read. For example, a masked 130-byte payload has a 4-byte header, the 4-byte mask key,
        // and takes 138 bytes.
        if (input.size() < 2) break;
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(input[i]); };
        const bool fin = (byte(0) & 0x80) != 0;
        const std::uint8_t opcode = byte(0) & 0x0f;
        const bool masked = (byte(1) & 0x80) != 0;
        std::uint64_t size = byte(1) & 0x7f;
        std::size_t header = 2;
        if (size == 126) {
          if (input.size() < 4) break;
          size = (std::uint64_t{byte(2)} << 8) | byte(3);
          header = 4;
        } else if (size == 127) {
          if (input.size() < 10) break;
          size = 0;
          for (std::size_t i = 2; i < 10; ++i) size = (size << 8) | byte(i);
          header = 10;
        }
        // Unmasked or oversized frames end the connection without a close frame.
        if (!masked || size > kMaxMessageBytes) {
          open = false;  // a client must mask its frames
          break;
        }
        if (input.size() < header + 4 + size) break;
        const std::size_t start = header + 4;
        std::string payload = input.substr(start, static_cast<std::size_t>(size));
        // Each payload byte is XORed with mask key byte i % 4, which follows the header.
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ input[header + i % 4]);
        input.erase(0, start + static_cast<std::size_t>(size));
        if (opcode == kClose) {
          // Echoes the peer's status code (the first two payload bytes, or nothing if it sent
          // none) and ends the connection.
          connection.Write(EncodeFrame(kClose, true, payload.substr(0, 2)));
          open = false;
          break;
        }
        // Control frames may arrive between fragments; `continue` leaves the message being
        // assembled untouched.
        if (opcode == kPing) {
          connection.Write(EncodeFrame(kPong, true, payload));
          continue;
        }
        if (opcode == kPong) continue;
        // A text or binary frame starts a new message; continuations append to it. A continuation
        // with no message started leaves message_opcode at 0 and is never delivered.
        if (opcode != kContinuation) {
          message_opcode = opcode;
          message.clear();
        }
        message += payload;
        if (fin && message_opcode != 0) {
          Deliver(std::move(message));
          message.clear();
          message_opcode = 0;
        }
      }
    }
    std::lock_guard lock(mutex);
    // If a newer connection has taken over, its wake descriptor and outbox belong to it; this
    // connection closes only its own descriptor.
    if (current == id) {
      current = 0;
      ::close(wake_fd);
      wake_fd = -1;
      outbox.clear();
    } else {
      ::close(wake);
    }
    // Wakes WaitForConnections so it sees `current` change.
    changed.notify_all();
  }
};

TestTerminalChannel::TestTerminalChannel(TestServer& server) : server_(server), state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  // The upgrade needs a "websocket" token in Upgrade, a key and version "13"; a missing version
  // compares unequal and is answered 400 too.
  server_.AddRoute("GET", std::string(kRoute), [weak](const TestRequest& request) {
    const auto upgrade = request.Header("Upgrade");
    const auto key = request.Header("Sec-WebSocket-Key");
    if (!upgrade || !ContainsToken(*upgrade, "websocket") || !key || request.Header("Sec-WebSocket-Version") != "13") {
      return TestResponse::Error(400, "A WebSocket upgrade is required.");
    }
    TestResponse answer;
    // The raw answer takes over the connection on its server thread; the key is copied in because
    // the request does not outlive the route call.
    answer.raw_answer = [weak, key = *key](TestRawConnection& connection) {
      if (auto state = weak.lock()) state->Serve(connection, key);
    };
    return answer;
  });
}

// The route is removed first so no new upgrade starts; Close then asks the open connection to end
// but does not wait for it.
TestTerminalChannel::~TestTerminalChannel() {
  server_.RemoveRoute("GET", kRoute);
  Close();
}

int TestTerminalChannel::ConnectionCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

bool TestTerminalChannel::WaitForConnections(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // Waits for both a cumulative count and an open newest connection, so a connection that opened
  // and closed again does not satisfy it.
  return state_->changed.wait_for(lock, limit, [&] { return state_->connections >= count && state_->current != 0; });
}

bool TestTerminalChannel::IsOpen() const {
  std::lock_guard lock(state_->mutex);
  return state_->current != 0;
}

bool TestTerminalChannel::Send(std::string message, std::size_t pieces, bool binary) {
  std::lock_guard lock(state_->mutex);
  if (state_->current == 0) return false;
  // Clamps pieces to 1..max(size, 1) and uses ceil(size / pieces) bytes per piece: 10 bytes in 3
  // pieces give 4, 4 and 2. An empty message goes out as one empty frame.
  pieces = std::clamp<std::size_t>(pieces, 1, std::max<std::size_t>(message.size(), 1));
  const std::size_t step = (message.size() + pieces - 1) / pieces;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::string_view piece = std::string_view(message).substr(offset, std::min(step, message.size() - offset));
    offset += piece.size();
    // Only the first frame carries the text or binary opcode and only the last has FIN set; the
    // frames between are continuations.
    const std::uint8_t opcode = i == 0 ? (binary ? kBinary : kText) : kContinuation;
    state_->outbox.push_back(EncodeFrame(opcode, i + 1 == pieces, piece));
  }
  state_->Wake();
  return true;
}

void TestTerminalChannel::Close() {
  std::lock_guard lock(state_->mutex);
  // With no open connection there is nothing to close, and no flag is left for a later connection.
  if (state_->current == 0) return;
  state_->close_requested = true;
  state_->Wake();
}

void TestTerminalChannel::SetMessageHandler(MessageHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

std::vector<std::string> TestTerminalChannel::Messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}

bool TestTerminalChannel::WaitForMessages(const std::function<bool(const std::vector<std::string>&)>& done,
                                          std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // `done` runs under the lock each time `changed` fires; messages passed to a handler are not
  // kept and never satisfy it.
  return state_->changed.wait_for(lock, limit, [&] { return done(state_->messages); });
}

void TestTerminalChannel::ClearMessages() {
  std::lock_guard lock(state_->mutex);
  state_->messages.clear();
}

}  // namespace Varnel::Testing
