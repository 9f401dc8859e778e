// Resolves the host name of a connection on a thread that lives only as long
// as the lookup. Asio's own resolver runs its lookups on a thread it keeps
// until its io_context ends, which is the whole life of a client kept between
// requests (the heartbeat's, the terminal channel's): an idle agent would
// carry one such thread per client.
//
// async_resolve takes the place of tcp::resolver::async_resolve: one lookup
// at a time, its handler called on the resolver's executor (or the handler's
// own) with the endpoints or the error. While a lookup runs it counts as work
// of the executor, so run() does not return before it. cancel() (and the
// destructor) ends a lookup at once with operation_aborted; its thread
// finishes the system call on its own and its result is dropped.
//
// Owned by a connection. async_resolve, cancel and the destructor run on the
// executor's thread (or strand); the resolver must go before its io_context.
// Only the .cc files of the agent's connections include it (it pulls in
// Asio).
#ifndef VARNEL_AGENT_HTTP_LOOKUP_THREAD_RESOLVER_IMPL_H_
#define VARNEL_AGENT_HTTP_LOOKUP_THREAD_RESOLVER_IMPL_H_

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

namespace Varnel::Agent::Http {

class LookupThreadResolver {
 public:
  using Results = boost::asio::ip::tcp::resolver::results_type;
  using Signature = void(boost::system::error_code, Results);
  // The blocking lookup run on the lookup's thread; a test seam.
  using Lookup = std::function<Results(const std::string& host, const std::string& service,
                                       boost::system::error_code& error)>;

  // `lookup`: empty for the system's (getaddrinfo through Asio).
  explicit LookupThreadResolver(boost::asio::any_io_executor executor, Lookup lookup = {});
  LookupThreadResolver(const LookupThreadResolver&) = delete;
  LookupThreadResolver& operator=(const LookupThreadResolver&) = delete;
  ~LookupThreadResolver();

  template <typename Token>
  auto async_resolve(std::string host, std::string service, Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [this](boost::asio::any_completion_handler<Signature> handler, std::string h, std::string s) {
          Start(std::move(h), std::move(s), std::move(handler));
        },
        token, std::move(host), std::move(service));
  }

  void cancel();

 private:
  struct Pending;

  void Start(std::string host, std::string service, boost::asio::any_completion_handler<Signature> handler);

  const boost::asio::any_io_executor executor_;
  const Lookup lookup_;
  std::shared_ptr<Pending> pending_;
};

}  // namespace Varnel::Agent::Http

#endif  // VARNEL_AGENT_HTTP_LOOKUP_THREAD_RESOLVER_IMPL_H_
