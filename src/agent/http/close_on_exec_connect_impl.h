// Connecting a Beast TCP stream to the first endpoint that answers, with
// every socket created close-on-exec, so no child process the agent starts
// meanwhile inherits it. Only the .cc files of the agent's connections
// include it (it pulls in Asio and Beast).
#ifndef VARNEL_AGENT_HTTP_CLOSE_ON_EXEC_CONNECT_IMPL_H_
#define VARNEL_AGENT_HTTP_CLOSE_ON_EXEC_CONNECT_IMPL_H_

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <cerrno>
#include <functional>

namespace Varnel::Agent::Http {

// Tries each endpoint in order until one connects, the stream's time-out
// passes (beast::error::timeout) or `abandoned` says to stop. Returns the
// last error, none on success.
inline boost::asio::awaitable<boost::system::error_code> ConnectCloseOnExec(
    boost::beast::tcp_stream& stream, const boost::asio::ip::tcp::resolver::results_type& endpoints,
    const std::function<bool()>& abandoned) {
  boost::system::error_code ec = boost::asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    if (abandoned()) break;
    const boost::asio::ip::tcp::endpoint endpoint = entry.endpoint();
    boost::system::error_code ignored;
    stream.socket().close(ignored);
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      continue;
    }
    stream.socket().assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    co_await stream.async_connect(endpoint, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (!ec || abandoned() || ec == boost::beast::error::timeout) break;
  }
  co_return ec;
}

}  // namespace Varnel::Agent::Http

#endif  // VARNEL_AGENT_HTTP_CLOSE_ON_EXEC_CONNECT_IMPL_H_
