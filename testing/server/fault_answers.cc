/*
 * Builds TestResponses whose raw_answer writes bytes straight to the connection, for answers a
 * normal response cannot express: chunked bodies, close-delimited bodies, resets, stalls and slow
 * trickles. Each writer sends its own status line and headers. Most of them stop at the first
 * failed write, so a client that hangs up ends the answer early.
 */
#include "testing/server/fault_answers.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string_view>
#include <utility>

namespace Varnel::Testing::FaultAnswers {
namespace {

std::string StatusLine(int status) {
  // Example: 404 gives "HTTP/1.1 404 Failed\r\n", and 200 gives "HTTP/1.1 200 OK\r\n".
  return "HTTP/1.1 " + std::to_string(status) + (status < 400 ? " OK" : " Failed") + "\r\n";
}

TestResponse Raw(std::function<void(TestRawConnection&)> write) {
  TestResponse response;
  response.raw_answer = std::move(write);
  return response;
}

// Calls `piece` with consecutive pieces of a body of `total` bytes, at most
// `size` at a time, until it returns false.
template <typename Piece>
void ForEachPiece(std::size_t total, std::size_t size, Piece&& piece) {
  // Example: total 10 and size 4 give (0,4), (4,4), (8,2); total 0 makes no call. size must be
  // above zero for offset to advance.
  for (std::size_t offset = 0; offset < total; offset += size) {
    if (!piece(offset, std::min(size, total - offset))) return;
  }
}

bool WriteChunk(TestRawConnection& connection, std::string_view data) {
  char size[32];
  // The chunk size line is in hex, for example 255 bytes gives "ff\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return connection.Write(std::string(size) + std::string(data) + "\r\n");
}

}  // namespace

TestResponse Chunked(int status, std::string body, std::size_t chunk_size, std::string content_type) {
  return Raw([=](TestRawConnection& connection) {
    if (!connection.Write(StatusLine(status) + "Content-Type: " + content_type +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n")) {
      return;
    }
    bool ok = true;
    ForEachPiece(body.size(), chunk_size, [&](std::size_t offset, std::size_t size) {
      return ok = WriteChunk(connection, std::string_view(body).substr(offset, size));
    });
    // The zero-length closing chunk is sent only when every chunk went out.
    if (ok) connection.Write("0\r\n\r\n");
  });
}

TestResponse ChunkedFill(std::size_t total_bytes, char fill, std::size_t chunk_size) {
  return Raw([=](TestRawConnection& connection) {
    if (!connection.Write(StatusLine(200) + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")) {
      return;
    }
    // One buffer of chunk_size fill bytes serves every chunk; the last chunk takes a prefix of it.
    const std::string chunk(chunk_size, fill);
    bool ok = true;
    ForEachPiece(total_bytes, chunk_size, [&](std::size_t, std::size_t size) {
      return ok = WriteChunk(connection, std::string_view(chunk).substr(0, size));
    });
    if (ok) connection.Write("0\r\n\r\n");
  });
}

TestResponse CloseDelimited(int status, std::string body, std::string content_type) {
  return Raw([=](TestRawConnection& connection) {
    // There is no Content-Length, so the body ends only when the connection closes.
    if (connection.Write(StatusLine(status) + "Content-Type: " + content_type + "\r\nConnection: close\r\n\r\n")) {
      connection.Write(body);
    }
  });
}

TestResponse CloseDelimitedFill(std::size_t total_bytes, char fill) {
  return Raw([=](TestRawConnection& connection) {
    if (!connection.Write(StatusLine(200) + "Content-Type: application/json\r\nConnection: close\r\n\r\n")) return;
    // Written in 64 KiB pieces, stopping when a write fails.
    const std::string piece(64 * 1024, fill);
    ForEachPiece(total_bytes, piece.size(), [&](std::size_t, std::size_t size) {
      return connection.Write(std::string_view(piece).substr(0, size));
    });
  });
}

TestResponse ResetMidBody(std::size_t declared_length, std::size_t sent_bytes) {
  return Raw([=](TestRawConnection& connection) {
    if (connection.Write(StatusLine(200) + "Content-Type: application/json\r\nContent-Length: " +
                         std::to_string(declared_length) + "\r\n\r\n")) {
      // Sends fewer bytes than declared and then resets, so the client sees a truncated body. The
      // reset happens even when the header write failed.
      connection.Write(std::string(sent_bytes, '['));
    }
    connection.Reset();
  });
}

TestResponse Stall(std::chrono::milliseconds duration, bool after_headers) {
  return Raw([=](TestRawConnection& connection) {
    // With after_headers, the headers promise a 2-byte body that never arrives; otherwise nothing
    // is sent before the wait. The header write's result is not checked.
    if (after_headers) connection.Write(StatusLine(200) + "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n");
    connection.WaitUnlessStopping(duration);
  });
}

TestResponse Trickle(std::string body, std::size_t bytes_per_step, std::chrono::milliseconds step) {
  return Raw([=](TestRawConnection& connection) {
    if (!connection.Write(StatusLine(200) + "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n")) {
      return;
    }
    ForEachPiece(body.size(), bytes_per_step, [&](std::size_t offset, std::size_t size) {
      // Each piece is followed by a wait of step, the last piece included. A failed write or a
      // true result from WaitUnlessStopping ends the trickle.
      return connection.Write(std::string_view(body).substr(offset, size)) && !connection.WaitUnlessStopping(step);
    });
  });
}

}  // namespace Varnel::Testing::FaultAnswers
