// Plain HTTP/1.1 (no TLS) with Boost.Beast: one connection per request.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>

#include "agent/http/bounded_string_body_impl.h"
#include "agent/http/https_url.h"
#include "agent/http/plain_http_client.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Shared::Http::HttpRequest;
using Shared::Http::HttpResponse;
using namespace Shared::Diagnostics;

// Records which abort fired first; abort_now ignores later ones, so the exception thrown names the
// first cause.
enum class AbortReason { kNone, kCanceled, kTimedOut };

class PlainHttpTransport final : public Shared::Http::IHttpClient {
 public:
  explicit PlainHttpTransport(PlainHttpClientOptions options) : options_(options) {}

  // URL, method and headers are checked before any I/O, so bad input throws ArgumentError without
  // opening a connection. Each call runs its own io_context on the calling thread, with the
  // resolver, stream and watchdog all local to the call.
  HttpResponse Send(const HttpRequest& request, std::stop_token stop) override {
    std::lock_guard lock(mutex_);
    const std::optional<HttpsUrl> url = ParseHttpUrl(request.url);
    if (!url || url->secure) throw ArgumentError("The request URL is not an absolute http URL.");
    // The method must be one or more uppercase ASCII letters, so 'get' or 'M-SEARCH' is refused.
    if (request.method.empty() ||
        request.method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) {
      throw ArgumentError("The request method is not a valid HTTP method.");
    }
    for (const Shared::Http::HttpHeader& header : request.headers) {
      // The string_view is given its length of 3 so that the NUL is part of the set; a bare
      // literal would end at the NUL. Names also refuse colons and whitespace, which keeps
      // injected header lines out.
      if (header.name.empty() || header.name.find_first_of(": \t\r\n") != std::string::npos ||
          header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        throw ArgumentError("The request header '" + header.name + "' is not valid.");
      }
    }
    // A token that has already stopped fails here, before any lookup or connection.
    if (stop.stop_requested()) throw CanceledError("The request was cancelled.");

    asio::io_context io;
    tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    AbortReason abort = AbortReason::kNone;
    // Cancels the lookup and closes the socket, so the pending step of Exchange completes with an
    // error. It runs only on io's thread: the watchdog's handler calls it there, and the stop
    // callback posts it.
    auto abort_now = [&](AbortReason reason) {
      if (abort != AbortReason::kNone) return;
      abort = reason;
      resolver.cancel();
      boost::system::error_code ignored;
      stream.socket().close(ignored);
    };
    asio::steady_timer watchdog(io);
    watchdog.expires_after(options_.request_timeout);
    // Any error, including operation_aborted from the cancel once Exchange ends, means the timer
    // did not expire.
    watchdog.async_wait([&](boost::system::error_code ec) {
      if (!ec) abort_now(AbortReason::kTimedOut);
    });
    std::optional<HttpResponse> response;
    std::shared_ptr<const Error> failure;
    {
      // The stop callback may run on another thread, so it only posts into io. Its scope ends
      // right after run(), before the locals it captures by reference.
      std::stop_callback on_stop(stop, [&] { asio::post(io, [&] { abort_now(AbortReason::kCanceled); }); });
      asio::co_spawn(io, Exchange(*url, request, resolver, stream, response, failure),
                     [&](std::exception_ptr error) {
                       watchdog.cancel();
                       if (error && !failure) failure = CaptureError(error);
                     });
      io.run();
    }
    // Aborts are checked before the answer, so a cancel or time-out always wins over an answer
    // that arrived late.
    if (abort == AbortReason::kCanceled) throw CanceledError("The request was cancelled.");
    const std::string authority = url->Authority();
    if (abort == AbortReason::kTimedOut) {
      const std::string message = "The request to " + authority + " timed out after " +
                                  std::to_string(options_.request_timeout.count()) + " ms.";
      // No HTTP status exists, so the status is empty; the inner TimeoutError is what callers test
      // for.
      throw HttpRequestError(message, std::nullopt, std::make_shared<TimeoutError>(message));
    }
    if (!response) {
      // Covers an Exchange that ended with neither an answer nor a recorded failure.
      if (!failure) failure = std::make_shared<IoError>("No answer arrived.");
      throw HttpRequestError("An error occurred while sending the request to " + authority + ": " + failure->Message(),
                             std::nullopt, failure);
    }
    return std::move(*response);
  }

 private:
  // Errors from the errno-based categories become a SocketError whose kind follows the errno
  // value; errors from every other category, Beast's and Asio's own among them, become an IoError.
  static std::shared_ptr<const Error> Failure(const boost::system::error_code& ec, const std::string& what) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
      return std::make_shared<SocketError>(SocketError::KindFromErrno(ec.value()), what + ": " + ec.message() + ".");
    }
    return std::make_shared<IoError>(what + ": " + ec.message() + ".");
  }

  asio::awaitable<void> Exchange(HttpsUrl url, const HttpRequest& request, tcp::resolver& resolver,
                                 beast::tcp_stream& stream, std::optional<HttpResponse>& response,
                                 std::shared_ptr<const Error>& failure) {
    boost::system::error_code ec;
    // Any lookup error at all, cancellation included, is reported as a host that was not found.
    const tcp::resolver::results_type endpoints = co_await resolver.async_resolve(
        url.host, std::to_string(url.port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      failure = std::make_shared<SocketError>(SocketErrorKind::kHostNotFound,
                                              "The host name " + url.host + " could not be resolved.");
      co_return;
    }
    // Seeded so that an empty endpoint list ends as host_not_found rather than as a success.
    ec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
      boost::system::error_code ignored;
      // Closes the socket left by a failed earlier attempt before the next endpoint is tried.
      stream.socket().close(ignored);
      // Close-on-exec, so no child process inherits the socket.
      const int fd = ::socket(entry.endpoint().protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fd < 0) continue;
      // Once assigned, the descriptor belongs to the socket; only when the assignment fails must
      // it be closed here.
      stream.socket().assign(entry.endpoint().protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      co_await stream.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
      // The loop stops at the first connect that succeeds; otherwise ec keeps the last attempt's
      // error.
      if (!ec) break;
    }
    if (ec) {
      failure = Failure(ec, "Could not connect to " + url.Authority());
      co_return;
    }

    http::request<http::string_body> message;
    message.method_string(request.method);
    message.target(url.target);
    message.version(11);
    // The caller's headers are inserted first, duplicates included; set then replaces any Host the
    // caller gave with the URL's own.
    for (const Shared::Http::HttpHeader& header : request.headers) message.insert(header.name, header.value);
    message.set(http::field::host, url.HostHeader());
    if (request.body) {
      if (!request.content_type.empty()) message.set(http::field::content_type, request.content_type);
      message.body() = *request.body;
    }
    // Asks the server to close the connection after its answer, in keeping with one connection per
    // request. prepare_payload then sets the body's length from the body.
    message.keep_alive(false);
    message.prepare_payload();
    co_await http::async_write(stream, message, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      failure = Failure(ec, "Writing the request to " + url.Authority() + " failed");
      co_return;
    }

    beast::flat_buffer buffer;
    http::response_parser<BoundedStringBody> parser;
    // The body's limit or its discarding is set before the read starts, and the header block is
    // capped at 64 KiB.
    BoundAnswerBody(parser, options_.max_response_body_bytes, options_.discard_response_body);
    parser.header_limit(64 * 1024);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A body over the limit gets its own message naming the limit, which the tests look for; any
      // other read error goes through Failure.
      failure = ec == http::error::body_limit
                    ? std::make_shared<IoError>("The answer from " + url.Authority() + " exceeds the limit of " +
                                                std::to_string(options_.max_response_body_bytes) + " bytes.")
                    : Failure(ec, "Reading the answer from " + url.Authority() + " failed");
      co_return;
    }
    http::response<BoundedStringBody>& answer = parser.get();
    HttpResponse result;
    result.status = static_cast<int>(answer.result_int());
    result.reason = std::string(answer.reason());
    // Every field is copied in order, repeated names included.
    for (const auto& field : answer) result.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    result.body = std::move(answer.body().text);
    response = std::move(result);
  }

  const PlainHttpClientOptions options_;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Shared::Http::IHttpClient> CreatePlainHttpTransport(PlainHttpClientOptions options) {
  return std::make_unique<PlainHttpTransport>(options);
}

}  // namespace Varnel::Agent::Http
