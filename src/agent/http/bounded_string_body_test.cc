#include "agent/http/bounded_string_body_impl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "testing/freed_memory/freed_memory_watch.h"

namespace Varnel::Agent::Http {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kMarker = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQ";

// A chunked answer carrying a private key arrives a few bytes at a time, so
// both the read buffer and the body grow many times: no block either of
// them gives back may still hold the key. The body itself is the caller's
// to wipe and is kept out of the watch.
TEST(BoundedStringBodyTest, NoFreedReadBufferOrBodyBlockStillHoldsTheAnswer) {
  if (!Testing::FreedMemoryWatch::Available()) GTEST_SKIP() << "a sanitizer runtime owns operator delete";
  std::string key;
  for (int i = 0; i < 64; ++i) key += std::string(kMarker) + "\n";
  std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < key.size(); at += 100) {
    const std::string chunk = key.substr(at, 100);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    raw += size + chunk + "\r\n";
  }
  raw += "0\r\n\r\n";

  struct Case {
    const char* name;
    std::size_t piece;  // bytes the socket hands over at a time
  } cases[] = {{"small pieces", 7}, {"pieces larger than a chunk", 301}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    bool done = false;
    int freed_with_key = 0;
    {
      Testing::FreedMemoryWatch watch(kMarker);
      auto parser = std::make_unique<http::response_parser<BoundedStringBody>>();
      parser->get().body().limit = 1 << 20;
      auto buffer = std::make_unique<AnswerReadBuffer>();
      boost::beast::error_code ec;
      for (std::size_t at = 0; at < raw.size() && !parser->is_done();) {
        const std::size_t n = std::min(c.piece, raw.size() - at);
        auto space = buffer->prepare(n);
        std::memcpy(space.data(), raw.data() + at, n);
        buffer->commit(n);
        at += n;
        for (;;) {
          const std::size_t used = parser->put(buffer->data(), ec);
          buffer->consume(used);
          if (ec == http::error::need_more || parser->is_done() || ec || used == 0) break;
        }
        if (ec == http::error::need_more) ec = {};
        if (ec) break;
      }
      done = parser->is_done() && !ec;
      body = std::move(parser->get().body().text);
      parser.reset();
      buffer.reset();
      freed_with_key = watch.FreedBlocksWithMarker();
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(body, key);
    EXPECT_EQ(freed_with_key, 0);
    Shared::Keys::SecureZero(body.data(), body.size());
  }
}

}  // namespace
}  // namespace Varnel::Agent::Http
