// WebSocket over TLS with Boost.Beast and OpenSSL; the one translation unit
// of the terminal channel that uses them.
#include "agent/terminal/terminal_channel_connection.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>
#include <memory>

#include "agent/http/close_on_exec_connect_impl.h"
#include "agent/http/https_url.h"
#include "agent/http/lookup_thread_resolver_impl.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Terminal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using WebSocket = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;
using namespace Shared::Diagnostics;

constexpr std::size_t kReceiveBufferBytes = 64 * 1024;
constexpr std::size_t kWriteBufferBytes = 64 * 1024;

std::string Describe(const boost::system::error_code& ec) { return ec.message(); }

}  // namespace

struct TerminalChannelConnection::Impl {
  explicit Impl(TerminalChannelConnectionOptions connection_options)
      : options(std::move(connection_options)),
        tls(options.tls),
        strand(asio::make_strand(io)),
        ssl(asio::ssl::context::tls_client),
        resolver(strand) {
    tls.ConfigureContext(ssl.native_handle());
  }

  TerminalChannelConnectionOptions options;
  Http::TlsClientSetup tls;
  asio::io_context io;
  Strand strand;
  asio::ssl::context ssl;
  Http::LookupThreadResolver resolver;
  std::unique_ptr<WebSocket> ws;
  bool canceled = false;  // on the strand

  // Drops the connection; pending operations end with an error.
  void Drop() {
    canceled = true;
    resolver.cancel();
    if (ws) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*ws).socket().close(ignored);
    }
  }

  // Runs the io on this thread until `work` is done, dropping the
  // connection when `stop` fires.
  void RunUntilDone(std::stop_token stop) {
    io.restart();
    std::stop_callback on_stop(stop, [this] { asio::post(strand, [this] { Drop(); }); });
    io.run();
  }

  asio::awaitable<void> ConnectAsync(Http::HttpsUrl url, std::shared_ptr<const Error>& failure) {
    boost::system::error_code ec;
    const std::string authority = url.Authority();
    auto endpoints = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      failure = std::make_shared<SocketError>(SocketErrorKind::kHostNotFound,
                                              "The host name " + url.host + " could not be resolved: " + Describe(ec) + ".");
      co_return;
    }
    ws = std::make_unique<WebSocket>(strand, ssl);
    beast::tcp_stream& tcp_stream = beast::get_lowest_layer(*ws);
    if (options.tls.connect_timeout) tcp_stream.expires_after(*options.tls.connect_timeout);
    ec = co_await Http::ConnectCloseOnExec(tcp_stream, endpoints, [this] { return canceled; });
    if (ec) {
      if (ec == beast::error::timeout) {
        failure = std::make_shared<SocketError>(SocketErrorKind::kTimedOut,
                                                "The connection to " + authority + " was not established within " +
                                                    Http::TlsClientSetup::DescribeDuration(*options.tls.connect_timeout) +
                                                    ".");
      } else {
        failure = std::make_shared<SocketError>(SocketError::KindFromErrno(ec.value()),
                                                "Could not connect to " + authority + ": " + Describe(ec) + ".");
      }
      co_return;
    }
    tcp_stream.socket().set_option(tcp::no_delay(true), ec);
    tls.ConfigureConnection(ws->next_layer().native_handle(), url.host, url.host_is_ip);
    {
      // The handshake signs with the client key; the io runs on this
      // connection's one thread, which takes and gives back the lock.
      const std::unique_lock key_hold = tls.HoldClientKey();
      co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      const bool tls_level = ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated;
      failure = tls.HandshakeFailure(authority, tls_level, Describe(ec));
      if (!failure) {
        failure = std::make_shared<SocketError>(SocketErrorKind::kOther, "The connection to " + authority +
                                                                             " failed during the TLS handshake: " +
                                                                             Describe(ec) + ".");
      }
      co_return;
    }
    // From here the WebSocket's own time-outs apply.
    tcp_stream.expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options.upgrade_timeout;
    timeouts.idle_timeout = options.idle_timeout;
    timeouts.keep_alive_pings = true;
    ws->set_option(timeouts);
    ws->read_message_max(0);  // bounded per message below, without failing the connection
    ws->auto_fragment(false);
    ws->write_buffer_bytes(kWriteBufferBytes);
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set(beast::http::field::user_agent, "varnel-agent"); }));
    websocket::response_type answer;
    co_await ws->async_handshake(answer, url.HostHeader(), url.target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      std::string detail = Describe(ec);
      if (answer.result_int() != 0 && answer.result() != beast::http::status::switching_protocols) {
        detail = "HTTP " + std::to_string(answer.result_int());
      }
      failure = std::make_shared<IoError>("The WebSocket upgrade with " + authority + " failed: " + detail + ".");
      co_return;
    }
    ws->text(true);
  }

  asio::awaitable<void> ReceiveLoop(TerminalOutboundQueue& queue, const TerminalChannelHandlers& handlers) {
    // Not zeroed: an idle channel touches only what its small messages fill.
    const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kReceiveBufferBytes);
    std::string message;
    for (;;) {
      message.clear();
      bool oversize = false;
      boost::system::error_code ec;
      do {
        std::size_t n = co_await ws->async_read_some(asio::buffer(buffer.get(), kReceiveBufferBytes),
                                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        if (oversize) continue;
        if (message.size() + n > options.max_message_bytes) {
          oversize = true;
          std::string().swap(message);
          continue;
        }
        message.append(buffer.get(), n);
      } while (!ws->is_message_done());
      if (ec) break;  // the server closed the channel, or the connection failed
      if (oversize) {
        handlers.on_oversize_message(options.max_message_bytes);
      } else {
        handlers.on_message(message);
      }
      if (message.capacity() > kReceiveBufferBytes) std::string().swap(message);
    }
    // Whatever is still queued may leave within the drain limit.
    queue.Complete();
    if (send_running) {
      drain.emplace(strand, options.drain_limit);
      drain->async_wait([this](boost::system::error_code timer_ec) {
        if (!timer_ec) Drop();
      });
    }
  }

  asio::awaitable<void> SendLoop(TerminalOutboundQueue& queue) {
    queue.SetWake([this] { asio::post(strand, [this] { idle.cancel(); }); });
    for (;;) {
      std::optional<TerminalOutboundQueue::Item> item = queue.TryPop();
      if (!item) {
        if (queue.IsComplete()) break;
        idle.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ignored;
        co_await idle.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        continue;
      }
      boost::system::error_code ec;
      if (!canceled) {
        co_await ws->async_write(asio::buffer(item->text), asio::redirect_error(asio::use_awaitable, ec));
      }
      // A frame that could not be written is lost; the loop goes on.
      queue.Done(*item);
    }
    queue.SetWake(nullptr);
    send_running = false;
    if (drain) drain->cancel();
  }

  // The send loop's wait for frames, and the limit on the last frames'
  // writing; both on the strand.
  asio::steady_timer idle{strand};
  std::optional<asio::steady_timer> drain;
  bool send_running = false;
};

TerminalChannelConnection::TerminalChannelConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TerminalChannelConnection::~TerminalChannelConnection() {
  if (impl_ && impl_->ws) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*impl_->ws).socket().close(ignored);
  }
}

std::unique_ptr<TerminalChannelConnection> TerminalChannelConnection::Connect(const std::string& url,
                                                                              TerminalChannelConnectionOptions options,
                                                                              std::stop_token stop) {
  std::string https_form = url;
  if (https_form.rfind("wss://", 0) == 0) https_form.replace(0, 3, "https");
  std::optional<Http::HttpsUrl> parsed = Http::ParseHttpsUrl(https_form);
  if (!parsed) throw InvalidStateError("ServerUrl is invalid.");
  if (stop.stop_requested()) throw CanceledError("The terminal channel connect was cancelled.");
  auto impl = std::make_unique<Impl>(std::move(options));
  std::shared_ptr<const Error> failure;
  std::exception_ptr crashed;
  // The WebSocket's own timers stay pending: the run ends with the connect.
  asio::co_spawn(impl->strand, impl->ConnectAsync(*parsed, failure), [&](std::exception_ptr error) {
    crashed = error;
    impl->io.stop();
  });
  impl->RunUntilDone(stop);
  if (crashed) std::rethrow_exception(crashed);
  if (impl->canceled || stop.stop_requested()) throw CanceledError("The terminal channel connect was cancelled.");
  if (failure) failure->Rethrow();
  return std::unique_ptr<TerminalChannelConnection>(new TerminalChannelConnection(std::move(impl)));
}

void TerminalChannelConnection::Run(TerminalOutboundQueue& queue, const TerminalChannelHandlers& handlers,
                                    std::stop_token stop) {
  Impl& impl = *impl_;
  std::exception_ptr crashed;
  int loops = 2;
  auto done = [&](std::exception_ptr error) {
    if (error && !crashed) {
      crashed = error;
      impl.Drop();
      queue.Complete();
    }
    // The WebSocket's keep-alive timer stays pending: the run ends with the loops.
    if (--loops == 0) impl.io.stop();
  };
  impl.send_running = true;
  asio::co_spawn(impl.strand, impl.SendLoop(queue), done);
  asio::co_spawn(impl.strand, impl.ReceiveLoop(queue, handlers), done);
  impl.RunUntilDone(stop);
  queue.SetWake(nullptr);
  impl.Drop();
  if (crashed) std::rethrow_exception(crashed);
  if (stop.stop_requested()) throw CanceledError("The terminal channel was stopped.");
}

}  // namespace Varnel::Agent::Terminal
