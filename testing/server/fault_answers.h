// Answers of a misbehaving server for fault tests: bodies framed in every
// way HTTP/1.1 allows (chunked, close-delimited), bodies cut by a reset,
// stalls, slow trickles and endless streams. Each returns a TestResponse
// whose raw_answer writes the bytes itself; a route handler returns it like
// any other answer. Large bodies are generated while writing, so the server
// never holds them.
//
// Stateless functions; the answers run on the connection's server thread.
#ifndef VARNEL_TESTING_SERVER_FAULT_ANSWERS_H_
#define VARNEL_TESTING_SERVER_FAULT_ANSWERS_H_

#include <chrono>
#include <cstddef>
#include <string>

#include "testing/server/test_server.h"

namespace Varnel::Testing::FaultAnswers {

// `body` in chunks of `chunk_size` bytes ("Transfer-Encoding: chunked").
TestResponse Chunked(int status, std::string body, std::size_t chunk_size = 16 * 1024,
                     std::string content_type = "application/json");

// `total_bytes` of `fill` in chunks, generated while writing.
TestResponse ChunkedFill(std::size_t total_bytes, char fill, std::size_t chunk_size = 64 * 1024);

// `body` without a length, ended by closing the connection.
TestResponse CloseDelimited(int status, std::string body, std::string content_type = "application/json");

// `total_bytes` of `fill` without a length, ended by closing the connection.
TestResponse CloseDelimitedFill(std::size_t total_bytes, char fill);

// Headers promising `declared_length` bytes, the first `sent_bytes` of them,
// then a TCP reset.
TestResponse ResetMidBody(std::size_t declared_length, std::size_t sent_bytes);

// Reads the request and then says nothing for `duration` (or until the server
// stops); with `after_headers` the status line and headers go out first.
TestResponse Stall(std::chrono::milliseconds duration, bool after_headers);

// `body` with its Content-Length, `bytes_per_step` bytes every `step`.
TestResponse Trickle(std::string body, std::size_t bytes_per_step, std::chrono::milliseconds step);

}  // namespace Varnel::Testing::FaultAnswers

#endif  // VARNEL_TESTING_SERVER_FAULT_ANSWERS_H_
