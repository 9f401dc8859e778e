#include "agent/http/lookup_thread_resolver_impl.h"

#include <boost/asio/append.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace Varnel::Agent::Http {
namespace asio = boost::asio;

// What the owner and the lookup's thread share: the handler and the work
// that keeps the executor running, both taken by whichever side ends the
// lookup first (its result, or a cancel).
struct LookupThreadResolver::Pending {
  std::mutex mutex;
  std::optional<asio::any_completion_handler<Signature>> handler;
  std::optional<asio::any_io_executor> work;

  // Posts the handler with `error` and `results` unless the lookup has
  // already ended. Under the lock, so the owner cannot cancel and let the
  // executor go meanwhile.
  void Complete(boost::system::error_code error, Results results) {
    std::lock_guard lock(mutex);
    if (!handler) return;
    asio::post(*work, asio::append(std::move(*handler), error, std::move(results)));
    handler.reset();
    work.reset();
  }
};

namespace {

LookupThreadResolver::Results SystemLookup(const std::string& host, const std::string& service,
                                           boost::system::error_code& error) {
  // A blocking resolve answers on the calling thread; only Asio's
  // asynchronous one starts a thread of its own.
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  return resolver.resolve(host, service, error);
}

}  // namespace

LookupThreadResolver::LookupThreadResolver(asio::any_io_executor executor, Lookup lookup)
    : executor_(std::move(executor)), lookup_(lookup ? std::move(lookup) : Lookup(&SystemLookup)) {}

LookupThreadResolver::~LookupThreadResolver() { cancel(); }

void LookupThreadResolver::cancel() {
  if (!pending_) return;
  pending_->Complete(asio::error::operation_aborted, Results());
  pending_.reset();
}

void LookupThreadResolver::Start(std::string host, std::string service,
                                 asio::any_completion_handler<Signature> handler) {
  auto pending = std::make_shared<Pending>();
  pending->handler.emplace(std::move(handler));
  pending->work.emplace(asio::prefer(executor_, asio::execution::outstanding_work.tracked));
  pending_ = pending;
  try {
    std::thread([pending, lookup = lookup_, host = std::move(host), service = std::move(service)] {
      boost::system::error_code error;
      Results results = lookup(host, service, error);
      pending->Complete(error, std::move(results));
    }).detach();
  } catch (const std::system_error& failure) {
    pending->Complete(boost::system::error_code(failure.code().value(), boost::system::system_category()), Results());
  }
}

}  // namespace Varnel::Agent::Http
