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
#include <mutex>

#include "agent/http/bounded_string_body_impl.h"
#include "agent/http/close_on_exec_connect_impl.h"
#include "agent/http/https_url.h"
#include "shared/diagnostics/errors.h"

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

// What one exchange attempt produced.
struct Attempt {
  std::optional<HttpResponse> response;
  bool keep_alive = false;
  std::shared_ptr<const Error> error;  // inner error of the HttpRequestError
  std::string error_context;            // what the client was doing
  bool retry_on_new_connection = false;
};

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
        tls_(std::move(options)),
        ssl_(asio::ssl::context::tls_client),
        resolver_(io_) {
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

    bool reused = stream_ && connected_authority_ == url->Authority() && !ConnectionLooksClosed();
    if (!reused) DropConnection();
    for (int attempt_number = 0;; ++attempt_number) {
      Attempt attempt = RunAttempt(*url, request, stop, reused);
      if (attempt.response) {
        if (!attempt.keep_alive) DropConnection();
        std::lock_guard stats_lock(stats_mutex_);
        ++stats_.requests;
        return std::move(*attempt.response);
      }
      DropConnection();
      if (abort_ == Abort::kCanceled) throw CanceledError("The request was cancelled.");
      if (abort_ == Abort::kTimedOut) {
        std::string message = "The request to " + url->Authority() + " timed out after " +
                              Seconds(tls_.Options().request_timeout) + ".";
        throw HttpRequestError(message, std::nullopt, std::make_shared<TimeoutError>(message));
      }
      if (reused && attempt.retry_on_new_connection && attempt_number == 0) {
        reused = false;  // the server closed the kept-alive connection: once more on a new one
        continue;
      }
      throw HttpRequestError("An error occurred while sending the request to " + url->Authority() + " (" +
                                 attempt.error_context + "): " + attempt.error->Message(),
                             std::nullopt, attempt.error);
    }
  }

 private:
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

  Attempt RunAttempt(const HttpsUrl& url, const HttpRequest& request, std::stop_token stop, bool reused) {
    Attempt attempt;
    abort_ = Abort::kNone;
    const std::uint64_t generation = ++generation_;
    io_.restart();
    asio::steady_timer watchdog(io_);
    watchdog.expires_at(deadline_);
    watchdog.async_wait([this, generation](boost::system::error_code ec) {
      if (!ec && generation == generation_) AbortNow(Abort::kTimedOut);
    });
    {
      std::stop_callback on_stop(stop, [this, generation] {
        asio::post(io_, [this, generation] {
          if (generation == generation_) AbortNow(Abort::kCanceled);
        });
      });
      asio::co_spawn(io_, Exchange(url, request, attempt, reused), [&](std::exception_ptr error) {
        watchdog.cancel();
        if (error && !attempt.error) {
          attempt.response.reset();
          attempt.error = CaptureError(error);
          attempt.error_context = "exchange";
        }
      });
      io_.run();
    }
    ++generation_;  // a late stop callback posted after this point is ignored
    return attempt;
  }

  asio::awaitable<void> Exchange(const HttpsUrl& url, const HttpRequest& request, Attempt& attempt, bool reused) {
    boost::system::error_code ec;
    if (!stream_) {
      reused = false;
      attempt.error_context = "resolving " + url.host;
      tcp::resolver::results_type endpoints = co_await resolver_.async_resolve(
          url.host, std::to_string(url.port), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        attempt.error = ResolveError(ec, url);
        co_return;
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
      attempt.error_context = "connecting";
      ec = co_await ConnectCloseOnExec(tcp_stream, endpoints, [this] { return abort_ != Abort::kNone; });
      tcp_stream.expires_never();
      if (ec) {
        if (ec == beast::error::timeout && connect_timeout_applies) {
          attempt.error = std::make_shared<SocketError>(
              SocketErrorKind::kTimedOut, "The connection to " + url.Authority() + " was not established within " +
                                              Seconds(*tls_.Options().connect_timeout) + ".");
        } else {
          attempt.error = SocketFailure(ec, "Could not connect to " + url.Authority());
        }
        co_return;
      }
      tcp_stream.socket().set_option(tcp::no_delay(true), ec);
      tls_.ConfigureConnection(stream_->native_handle(), url.host, url.host_is_ip);
      attempt.error_context = "TLS handshake";
      co_await stream_->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        const bool tls_level =
            ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated;
        attempt.error = tls_.HandshakeFailure(url.Authority(), tls_level, ec.message());
        if (!attempt.error) {
          attempt.error = SocketFailure(ec, "The connection to " + url.Authority() + " failed during the TLS handshake");
        }
        co_return;
      }
      connected_authority_ = url.Authority();
      std::lock_guard stats_lock(stats_mutex_);
      ++stats_.handshakes;
    }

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
    message.target(url.target);
    message.version(11);
    for (const HttpHeader& header : request.headers) message.insert(header.name, header.value);
    message.set(http::field::host, url.HostHeader());
    if (request.body) {
      if (!request.content_type.empty()) message.set(http::field::content_type, request.content_type);
      message.body() = *request.body;
    }
    message.keep_alive(true);
    message.prepare_payload();

    attempt.error_context = "sending the request";
    co_await http::async_write(*stream_, message, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      attempt.error = SocketFailure(ec, "Writing the request to " + url.Authority() + " failed");
      attempt.retry_on_new_connection = reused;
      co_return;
    }

    attempt.error_context = "reading the response";
    http::response_parser<BoundedStringBody> parser;
    parser.body_limit(max_response_body_bytes_);
    parser.get().body().limit = max_response_body_bytes_;
    parser.header_limit(64 * 1024);
    co_await http::async_read(*stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == http::error::body_limit) {
        attempt.error = std::make_shared<IoError>("The answer from " + url.Authority() + " exceeds the limit of " +
                                                  std::to_string(max_response_body_bytes_) + " bytes.");
      } else if (ec == http::error::header_limit) {
        attempt.error = std::make_shared<IoError>("The answer headers from " + url.Authority() + " are too large.");
      } else {
        attempt.error = SocketFailure(ec, "Reading the answer from " + url.Authority() + " failed");
        // Nothing of an answer arrived on a kept-alive connection: the server
        // had closed it, so the request never reached it.
        attempt.retry_on_new_connection = reused && !parser.got_some() &&
                                          (ec == http::error::end_of_stream || ec == asio::error::eof ||
                                           ec == asio::error::connection_reset ||
                                           ec == asio::ssl::error::stream_truncated || ec == asio::error::broken_pipe);
      }
      co_return;
    }
    http::response<BoundedStringBody>& answer = parser.get();
    HttpResponse response;
    response.status = static_cast<int>(answer.result_int());
    response.reason = std::string(answer.reason());
    for (const auto& field : answer) response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    response.body = std::move(answer.body().text);
    attempt.keep_alive = answer.keep_alive();
    attempt.response = std::move(response);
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
  TlsClientSetup tls_;
  std::mutex mutex_;  // one request at a time
  asio::io_context io_;
  asio::ssl::context ssl_;
  tcp::resolver resolver_;
  std::unique_ptr<TlsStream> stream_;
  beast::flat_buffer buffer_;
  std::string connected_authority_;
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
