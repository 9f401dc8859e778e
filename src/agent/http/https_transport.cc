// HTTP/1.1 over TLS with Boost.Beast and OpenSSL. This is one of the two
// translation units that use Beast; nothing else includes it.
#include "agent/http/https_transport.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <list>
#include <mutex>

#include "agent/http/bounded_string_body_impl.h"
#include "agent/http/close_on_exec_connect_impl.h"
#include "agent/http/https_url.h"
#include "agent/http/lookup_thread_resolver_impl.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/secret_buffer.h"

namespace Varnel::Agent::Http {

using Shared::Http::HttpHeader;
using Shared::Http::HttpRequest;
using Shared::Http::HttpResponse;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace Shared::Diagnostics;

using TlsStream = asio::ssl::stream<beast::tcp_stream>;

enum class Abort { kNone, kCanceled, kTimedOut };

std::string Seconds(std::chrono::milliseconds ms) { return TlsClientSetup::DescribeDuration(ms); }

// A method is a token; header names are tokens and values carry no line
// break or NUL, so no caller-supplied text (an ETag from an earlier answer,
// say) can add headers or requests of its own.
void ValidateRequest(const HttpRequest& request) {
  auto is_token = [](std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
        return false;
      }
    }
    return true;
  };
  auto is_value = [](std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
  };
  if (!is_token(request.method)) throw ArgumentError("The request method is not a valid HTTP method.");
  for (const HttpHeader& header : request.headers) {
    if (!is_token(header.name) || !is_value(header.value)) {
      throw ArgumentError("The request header '" + (is_token(header.name) ? header.name : std::string("?")) +
                          "' is not valid.");
    }
  }
  if (!is_value(request.content_type)) throw ArgumentError("The request content type is not valid.");
}

class HttpsTransportImpl final : public HttpsTransport {
 public:
  explicit HttpsTransportImpl(HttpsTransportOptions options)
      : max_response_body_bytes_(options.max_response_body_bytes),
        discard_response_body_(options.discard_response_body),
        tls_(std::move(options)),
        ssl_(asio::ssl::context::tls_client),
        resolver_(io_.get_executor()) {
    tls_.ConfigureContext(ssl_.native_handle());
  }

  ~HttpsTransportImpl() override { DropConnection(); }

  HttpsTransportStats Stats() const override {
    std::lock_guard lock(stats_mutex_);
    return stats_;
  }

  HttpResponse Send(const HttpRequest& request, std::stop_token stop) override {
    std::lock_guard lock(mutex_);
    std::optional<HttpsUrl> url = ParseHttpsUrl(request.url);
    if (!url) throw ArgumentError("The request URL is not an absolute https URL.");
    ValidateRequest(request);
    if (stop.stop_requested()) throw CanceledError("The request was cancelled.");
    deadline_ = Clock::now() + tls_.Options().request_timeout;

    const std::string authority = url->Authority();
    if ((stream_ && connected_authority_ != authority) ||
        (!queue_.empty() && queue_.front().url.Authority() != authority)) {
      DropConnection();
      queue_.clear();
    }
    auto target = Claim(request);
    if (target == queue_.end()) {
      // Not announced: it goes out next, after what is already in flight.
      target = queue_.insert(queue_.begin(), Entry(request, *url, false));
    }
    // A request that is not a GET is never sent twice: the connection is
    // probed first. GETs are re-sent should the server have closed it.
    if (stream_ && in_flight_ == 0 && (!target->pipelinable || Clock::now() - last_io_ > kIdleProbeAfter) &&
        ConnectionLooksClosed()) {
      DropConnection();
    }

    // An answer that arrived with an earlier one needs no I/O at all.
    PumpResult result = target->answer ? PumpResult{true, nullptr, {}} : RunPump(target, stop);
    if (result.ok) {
      HttpResponse response = std::move(*target->answer);
      queue_.erase(target);
      std::lock_guard stats_lock(stats_mutex_);
      ++stats_.requests;
      return response;
    }
    // A failed exchange leaves nothing to rely on: the connection and every
    // request sent ahead go (later requests are sent afresh).
    DropConnection();
    queue_.clear();
    if (abort_ == Abort::kCanceled) throw CanceledError("The request was cancelled.");
    if (abort_ == Abort::kTimedOut) {
      std::string message = "The request to " + authority + " timed out after " +
                            Seconds(tls_.Options().request_timeout) + ".";
      throw HttpRequestError(message, std::nullopt, std::make_shared<TimeoutError>(message));
    }
    throw HttpRequestError("An error occurred while sending the request to " + authority + " (" + result.context +
                               "): " + result.error->Message(),
                           std::nullopt, result.error);
  }

  void SendAhead(std::span<const HttpRequest> requests) override {
    std::lock_guard lock(mutex_);
    if (!pipelining_ || requests.empty() || queue_.size() + requests.size() > kMaxQueued) return;
    std::vector<std::optional<HttpsUrl>> urls;
    for (const HttpRequest& request : requests) {
      std::optional<HttpsUrl> url = ParseHttpsUrl(request.url);
      if (!url || !IsPipelinable(request)) return;
      try {
        ValidateRequest(request);
      } catch (const ArgumentError&) {
        return;  // Send() refuses it with its own message
      }
      const std::string& authority = queue_.empty() ? connected_authority_ : queue_.front().url.Authority();
      if (!authority.empty() && authority != url->Authority()) return;
      urls.push_back(std::move(url));
    }
    Entry* previous = nullptr;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      Entry& entry = queue_.emplace_back(requests[i], *urls[i], true);
      entry.ready = previous == nullptr;
      if (previous != nullptr) previous->next = &entry;
      previous = &entry;
    }
  }

 private:
  // Requests kept in flight on the connection, the bound of announced
  // requests held, and how long a kept-alive connection may sit idle before
  // it is probed for a close by the server.
  static constexpr std::size_t kWindow = 16;
  static constexpr std::size_t kMaxQueued = 128;
  static constexpr std::chrono::milliseconds kIdleProbeAfter{1000};

  // One request on its way: announced, written, answered. The queue holds
  // them in the caller's order; `wire_` the written ones in write order,
  // which is the order their answers arrive in. An announced request after
  // the first of its SendAhead() call goes out only once the one before it
  // was answered with a success or 304 (the caller would not ask for it
  // otherwise).
  struct Entry {
    Entry(HttpRequest r, HttpsUrl u, bool announced_ahead)
        : request(std::move(r)), url(std::move(u)), pipelinable(IsPipelinable(request)), announced(announced_ahead) {}
    Entry(Entry&&) = default;
    // A body may carry a secret (an enrollment token): this copy is wiped.
    ~Entry() {
      if (request.body) Shared::Keys::SecureZero(request.body->data(), request.body->size());
    }
    HttpRequest request;
    HttpsUrl url;
    bool pipelinable = false;  // a GET without body; anything else goes alone
    bool announced = false;    // sent ahead and not yet claimed by Send()
    bool discard = false;      // passed over by the caller: answer read and dropped
    bool ready = true;         // the one before it in its chain was answered well
    bool blocked = false;      // ... or was not: never sent unless claimed
    bool sent = false;
    Entry* next = nullptr;     // the next request of its chain
    std::optional<HttpResponse> answer;
  };
  using Queue = std::list<Entry>;

  struct PumpResult {
    bool ok = false;
    std::shared_ptr<const Error> error;  // inner error of the HttpRequestError
    std::string context;                 // what the client was doing
  };

  static bool IsPipelinable(const HttpRequest& request) {
    return !request.body && request.method.size() == 3 && (request.method[0] | 0x20) == 'g' &&
           (request.method[1] | 0x20) == 'e' && (request.method[2] | 0x20) == 't';
  }

  static bool SameRequest(const HttpRequest& a, const HttpRequest& b) {
    if (a.url != b.url || a.method != b.method || a.headers.size() != b.headers.size()) return false;
    for (std::size_t i = 0; i < a.headers.size(); ++i) {
      if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value) return false;
    }
    return true;
  }

  // The announced entry equal to `request`, claimed; the entries before it
  // were passed over. end() when there is none.
  Queue::iterator Claim(const HttpRequest& request) {
    if (!IsPipelinable(request)) return queue_.end();
    auto match = std::find_if(queue_.begin(), queue_.end(), [&](const Entry& e) {
      return e.announced && !e.discard && SameRequest(e.request, request);
    });
    if (match == queue_.end()) return match;
    for (auto it = queue_.begin(); it != match;) {
      it->next = nullptr;
      if (it->sent && !it->answer) {
        it->discard = true;
        ++it;
      } else {
        it = queue_.erase(it);
      }
    }
    match->announced = false;
    match->ready = true;
    match->blocked = false;
    return match;
  }

  static void Block(Entry* entry) {
    for (; entry != nullptr; entry = entry->next) entry->blocked = true;
  }

  // A kept-alive connection that the server has closed (or that has unread
  // bytes, which a well-behaved server never sends unasked) is not reused.
  bool ConnectionLooksClosed() {
    if (SSL_pending(stream_->native_handle()) > 0 || buffer_.size() > 0) return true;
    pollfd pfd{beast::get_lowest_layer(*stream_).socket().native_handle(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, 0);
    return ready != 0;
  }

  void DropConnection() {
    if (stream_) {
      boost::system::error_code ec;
      beast::get_lowest_layer(*stream_).socket().close(ec);
      stream_.reset();
    }
    buffer_.clear();
    connected_authority_.clear();
    // What was in flight was not answered: it goes out again on the next
    // connection; what the caller passed over is simply forgotten.
    for (Entry* entry : wire_) entry->sent = false;
    wire_.clear();
    queue_.remove_if([](const Entry& e) { return e.discard && !e.sent; });
    in_flight_ = 0;
    answers_on_connection_ = 0;
  }

  void AbortNow(Abort reason) {
    if (abort_ != Abort::kNone) return;
    abort_ = reason;
    resolver_.cancel();
    if (stream_) {
      boost::system::error_code ec;
      beast::get_lowest_layer(*stream_).socket().close(ec);
    }
  }

  // Runs the exchange until `target` is answered, under one deadline and
  // the stop token.
  PumpResult RunPump(Queue::iterator target, std::stop_token stop) {
    PumpResult result;
    abort_ = Abort::kNone;
    const std::uint64_t generation = ++generation_;
    io_.restart();
    watchdog_.expires_at(deadline_);
    watchdog_.async_wait([this, generation](boost::system::error_code ec) {
      if (!ec && generation == generation_) AbortNow(Abort::kTimedOut);
    });
    {
      std::stop_callback on_stop(stop, [this, generation] {
        asio::post(io_, [this, generation] {
          if (generation == generation_) AbortNow(Abort::kCanceled);
        });
      });
      asio::co_spawn(io_, Pump(target, result), [&](std::exception_ptr error) {
        watchdog_.cancel();
        if (error && !result.error) {
          result.ok = false;
          result.error = CaptureError(error);
          result.context = "exchange";
        }
      });
      io_.run();
    }
    ++generation_;  // a late stop callback posted after this point is ignored
    last_io_ = Clock::now();
    return result;
  }

  // Writes and reads until `target` has its answer. Requests go out in
  // batches (one write each) while fewer than half the window is in
  // flight; a request that is not a GET goes alone. A server that closes
  // the connection with requests unanswered after it had answered others
  // gets them again on a new connection, one at a time from then on.
  asio::awaitable<void> Pump(Queue::iterator target, PumpResult& result) {
    boost::system::error_code ec;
    for (;;) {
      // Answers that have already (partly) arrived are read with the
      // target's, so the Send() calls that claim them need no I/O.
      if (target->answer && (in_flight_ == 0 || buffer_.size() == 0)) {
        result.ok = true;
        co_return;
      }
      if (!stream_) {
        if (!co_await Connect(target->url, result)) co_return;
      }

      const std::size_t window = pipelining_ ? kWindow : 1;
      if (!target->answer &&
          (in_flight_ == 0 || (pipelining_ && in_flight_ <= window / 2 && !SoloInFlight()))) {
        out_.clear();
        std::vector<Entry*> batch;
        for (Entry& entry : queue_) {
          if (entry.sent || entry.answer || entry.discard || !entry.ready || entry.blocked) continue;
          if (in_flight_ + batch.size() >= window) break;
          if (!entry.pipelinable && in_flight_ + batch.size() > 0) break;
          AppendWire(entry);
          batch.push_back(&entry);
          if (!entry.pipelinable) break;
        }
        if (!batch.empty()) {
          result.context = "sending the request";
          co_await asio::async_write(*stream_, asio::buffer(out_), asio::redirect_error(asio::use_awaitable, ec));
          for (Entry* entry : batch) {
            entry->sent = true;
            wire_.push_back(entry);
          }
          {
            std::lock_guard stats_lock(stats_mutex_);
            ++stats_.writes;
          }
          in_flight_ += batch.size();
          if (ec) {
            // A kept-alive connection the server had closed: what did not
            // reach it goes out again on a new one.
            if (answers_on_connection_ > 0 && abort_ == Abort::kNone) {
              if (in_flight_ > 1) pipelining_ = false;
              DropConnection();
              continue;
            }
            result.error = SocketFailure(ec, "Writing the request to " + target->url.Authority() + " failed");
            co_return;
          }
        }
      }

      if (wire_.empty()) {
        result.error = std::make_shared<IoError>("The request to " + target->url.Authority() + " was not sent.");
        co_return;
      }
      result.context = "reading the response";
      http::response_parser<BoundedStringBody> parser;
      BoundAnswerBody(parser, max_response_body_bytes_, discard_response_body_);
      parser.header_limit(64 * 1024);
      co_await http::async_read(*stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec && target->answer) {
        // Reading ahead failed: the target has its answer; what is still in
        // flight goes again (and meets its error as its own Send's target).
        DropConnection();
        result.ok = true;
        co_return;
      }
      if (ec) {
        const std::string& authority = wire_.front()->url.Authority();
        if (ec == http::error::body_limit) {
          result.error = std::make_shared<IoError>("The answer from " + authority + " exceeds the limit of " +
                                                   std::to_string(max_response_body_bytes_) + " bytes.");
          co_return;
        }
        if (ec == http::error::header_limit) {
          result.error = std::make_shared<IoError>("The answer headers from " + authority + " are too large.");
          co_return;
        }
        // Nothing of an answer arrived on a connection that had answered
        // before: the server closed it, so the request was not served.
        const bool closed = !parser.got_some() && (ec == http::error::end_of_stream || ec == asio::error::eof ||
                                                   ec == asio::error::connection_reset ||
                                                   ec == asio::ssl::error::stream_truncated ||
                                                   ec == asio::error::broken_pipe);
        if (closed && answers_on_connection_ > 0 && abort_ == Abort::kNone) {
          if (in_flight_ > 1) pipelining_ = false;
          DropConnection();
          continue;
        }
        result.error = SocketFailure(ec, "Reading the answer from " + authority + " failed");
        co_return;
      }
      ++answers_on_connection_;
      --in_flight_;
      Entry* front = wire_.front();
      wire_.pop_front();
      http::response<BoundedStringBody>& answer = parser.get();
      const bool keep_alive = answer.keep_alive();
      if (front->discard) {
        queue_.remove_if([front](const Entry& e) { return &e == front; });
      } else {
        const int status = static_cast<int>(answer.result_int());
        if (front->next != nullptr) {
          if ((status >= 200 && status <= 299) || status == 304) {
            front->next->ready = true;
          } else {
            Block(front->next);
          }
        }
        HttpResponse& response = front->answer.emplace();
        response.status = status;
        response.reason = std::string(answer.reason());
        response.headers.reserve(static_cast<std::size_t>(std::distance(answer.begin(), answer.end())));
        for (const auto& field : answer) {
          response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
        }
        response.body = std::move(answer.body().text);
      }
      if (!keep_alive) {
        if (in_flight_ > 0) pipelining_ = false;
        DropConnection();
      }
    }
  }

  bool SoloInFlight() const {
    return std::any_of(wire_.begin(), wire_.end(), [](const Entry* e) { return !e->pipelinable; });
  }

  // The request's bytes, appended to the batch being written.
  void AppendWire(const Entry& entry) {
    const HttpRequest& request = entry.request;
    http::request<http::string_body> message;
    // Known methods go out upper-cased whatever the caller wrote.
    std::string method = request.method;
    for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    http::verb verb = http::string_to_verb(method);
    if (verb == http::verb::unknown) {
      message.method_string(request.method);
    } else {
      message.method(verb);
    }
    message.target(entry.url.target);
    message.version(11);
    for (const HttpHeader& header : request.headers) message.insert(header.name, header.value);
    message.set(http::field::host, entry.url.HostHeader());
    if (request.body) {
      if (!request.content_type.empty()) message.set(http::field::content_type, request.content_type);
      message.body() = *request.body;
    }
    message.keep_alive(true);
    message.prepare_payload();
    http::request_serializer<http::string_body> serializer(message);
    boost::system::error_code ec;
    while (!serializer.is_done() && !ec) {
      serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
        std::size_t n = 0;
        for (auto buffer : beast::buffers_range_ref(buffers)) {
          out_.append(static_cast<const char*>(buffer.data()), buffer.size());
          n += buffer.size();
        }
        serializer.consume(n);
      });
    }
    Shared::Keys::SecureZero(message.body().data(), message.body().size());
  }

  // Resolves, connects and shakes hands; false (with the error) on failure.
  asio::awaitable<bool> Connect(const HttpsUrl& url, PumpResult& result) {
    boost::system::error_code ec;
    result.context = "resolving " + url.host;
    tcp::resolver::results_type endpoints = co_await resolver_.async_resolve(
        url.host, std::to_string(url.port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      result.error = ResolveError(ec, url);
      co_return false;
    }
    stream_ = std::make_unique<TlsStream>(io_, ssl_);
    beast::tcp_stream& tcp_stream = beast::get_lowest_layer(*stream_);
    bool connect_timeout_applies = false;
    if (tls_.Options().connect_timeout) {
      Clock::time_point connect_deadline = Clock::now() + *tls_.Options().connect_timeout;
      if (connect_deadline < deadline_) {
        tcp_stream.expires_at(connect_deadline);
        connect_timeout_applies = true;
      }
    }
    result.context = "connecting";
    ec = co_await ConnectCloseOnExec(tcp_stream, endpoints, [this] { return abort_ != Abort::kNone; });
    tcp_stream.expires_never();
    if (ec) {
      if (ec == beast::error::timeout && connect_timeout_applies) {
        result.error = std::make_shared<SocketError>(
            SocketErrorKind::kTimedOut, "The connection to " + url.Authority() + " was not established within " +
                                            Seconds(*tls_.Options().connect_timeout) + ".");
      } else {
        result.error = SocketFailure(ec, "Could not connect to " + url.Authority());
      }
      co_return false;
    }
    tcp_stream.socket().set_option(tcp::no_delay(true), ec);
    tls_.ConfigureConnection(stream_->native_handle(), url.host, url.host_is_ip);
    result.context = "TLS handshake";
    {
      // The handshake signs with the client key. The io runs on the thread
      // that called Send(), so the lock is taken and given back there.
      const std::unique_lock key_hold = tls_.HoldClientKey();
      co_await stream_->async_handshake(asio::ssl::stream_base::client,
                                        asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      const bool tls_level =
          ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated;
      result.error = tls_.HandshakeFailure(url.Authority(), tls_level, ec.message());
      if (!result.error) {
        result.error = SocketFailure(ec, "The connection to " + url.Authority() + " failed during the TLS handshake");
      }
      co_return false;
    }
    connected_authority_ = url.Authority();
    answers_on_connection_ = 0;
    std::lock_guard stats_lock(stats_mutex_);
    ++stats_.handshakes;
    co_return true;
  }

  static std::shared_ptr<const Error> ResolveError(const boost::system::error_code& ec, const HttpsUrl& url) {
    std::string message = "The host name " + url.host + " could not be resolved: " + ec.message() + ".";
    SocketErrorKind kind = SocketErrorKind::kOther;
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
        ec == asio::error::no_data) {
      kind = SocketErrorKind::kHostNotFound;
    } else if (ec.category() == asio::error::get_addrinfo_category()) {
      kind = SocketError::KindFromGaiError(ec.value());
    }
    return std::make_shared<SocketError>(kind, message);
  }

  static std::shared_ptr<const Error> SocketFailure(const boost::system::error_code& ec, const std::string& what) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
      return std::make_shared<SocketError>(SocketError::KindFromErrno(ec.value()), what + ": " + ec.message() + ".");
    }
    if (ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated) {
      return std::make_shared<IoError>(what + ": the TLS stream failed (" + ec.message() + ").");
    }
    if (ec == asio::error::eof || ec == http::error::end_of_stream) {
      return std::make_shared<IoError>(what + ": the server closed the connection.");
    }
    return std::make_shared<IoError>(what + ": " + ec.message() + ".");
  }

  const std::size_t max_response_body_bytes_;
  const bool discard_response_body_;
  TlsClientSetup tls_;
  std::mutex mutex_;  // one request at a time
  asio::io_context io_;
  asio::ssl::context ssl_;
  LookupThreadResolver resolver_;
  asio::steady_timer watchdog_{io_};
  std::unique_ptr<TlsStream> stream_;
  AnswerReadBuffer buffer_;
  // The batch being written, reused; wiped when it grows or goes, as a
  // request body may carry a secret.
  std::basic_string<char, std::char_traits<char>, Shared::Keys::WipingAllocator<char>> out_;
  std::string connected_authority_;
  Queue queue_;
  std::deque<Entry*> wire_;
  std::size_t in_flight_ = 0;
  std::size_t answers_on_connection_ = 0;
  bool pipelining_ = true;  // off for good once a server dropped pipelined requests
  Clock::time_point last_io_{};
  Clock::time_point deadline_{};
  Abort abort_ = Abort::kNone;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex stats_mutex_;
  HttpsTransportStats stats_;
};

}  // namespace

std::unique_ptr<HttpsTransport> CreateHttpsTransport(HttpsTransportOptions options) {
  return std::make_unique<HttpsTransportImpl>(std::move(options));
}

}  // namespace Varnel::Agent::Http
