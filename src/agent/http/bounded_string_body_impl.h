// The answer body type of both HTTP transports (Beast's body concept):
// every answer costs at most twice the answer limit while it grows, or, for
// a client that only wants to know the answer came, nothing: its bytes are
// read to the end and dropped. Only the
// transports' .cc files include it (it pulls in Beast).
#ifndef VARNEL_AGENT_HTTP_BOUNDED_STRING_BODY_IMPL_H_
#define VARNEL_AGENT_HTTP_BOUNDED_STRING_BODY_IMPL_H_

#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/keys/secret_buffer.h"

namespace Varnel::Agent::Http {

// The buffer answers are read into: it is wiped whenever it reallocates or
// goes, as it holds the answer's bytes before the body does.
using AnswerReadBuffer = boost::beast::basic_flat_buffer<Shared::Keys::WipingAllocator<char>>;

// An answer body that never holds more than `limit` bytes of capacity, so an
// answer costs at most twice the limit even while it grows (the old and the
// new buffer), whatever its framing: a Content-Length body is reserved once,
// chunked and close-delimited bodies grow by doubling up to the limit.
// With `discard` set, the body is read and dropped as it comes, whatever its
// size, and the text stays empty.
// std::string::reserve would round a request between the old capacity and
// twice that up to twice the old capacity, so a grown body is built in a
// fresh string, whose first reservation is exact.
struct BoundedStringBody {
  struct value_type {
    std::string text;
    std::size_t limit = 0;
    bool discard = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      if (!length || body_.discard) return;
      if (*length > body_.limit) {
        ec = boost::beast::http::error::body_limit;
        return;
      }
      Grow(static_cast<std::size_t>(*length));
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      const std::size_t extra = boost::asio::buffer_size(buffers);
      if (body_.discard) {
        ec = {};
        return extra;
      }
      const std::size_t size = body_.text.size();
      if (extra > body_.limit - size) {
        ec = boost::beast::http::error::body_limit;
        return 0;
      }
      if (size + extra > body_.text.capacity()) {
        Grow(std::min(std::max(size + extra, 2 * body_.text.capacity()), body_.limit));
      }
      for (const auto& buffer : boost::beast::buffers_range_ref(buffers)) {
        body_.text.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      ec = {};
      return extra;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    void Grow(std::size_t capacity) {
      if (capacity <= body_.text.capacity()) return;
      std::string grown;
      grown.reserve(capacity);
      grown.append(body_.text);
      body_.text.swap(grown);
      // The answer may be a private key: the old copy is wiped as it goes.
      Shared::Keys::SecureZero(grown.data(), grown.size());
    }

    value_type& body_;
  };
};

// Sets `parser` up for an answer body of at most `limit` bytes, or for one
// that is dropped as it comes (no size bound) when `discard` is set.
template <class Parser>
void BoundAnswerBody(Parser& parser, std::size_t limit, bool discard) {
  if (discard) {
    parser.body_limit(boost::none);
  } else {
    parser.body_limit(limit);
  }
  parser.get().body().limit = limit;
  parser.get().body().discard = discard;
}

}  // namespace Varnel::Agent::Http

#endif  // VARNEL_AGENT_HTTP_BOUNDED_STRING_BODY_IMPL_H_
