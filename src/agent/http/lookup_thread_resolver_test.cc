#include "agent/http/lookup_thread_resolver_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "testing/support/test_latch.h"
#include "testing/support/test_time_scale.h"

namespace Varnel::Agent::Http {
namespace {

namespace asio = boost::asio;
using Results = LookupThreadResolver::Results;

std::size_t ThreadsOfThisProcess() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// The process's thread count once it is back to `expected`, or the last
// count seen after a few seconds.
std::size_t ThreadsOnceBackTo(std::size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + Testing::Scaled(std::chrono::seconds(5));
  std::size_t count = ThreadsOfThisProcess();
  while (count != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    count = ThreadsOfThisProcess();
  }
  return count;
}

struct Outcome {
  int calls = 0;
  boost::system::error_code error;
  Results results;
};

auto Record(Outcome& outcome) {
  return [&outcome](boost::system::error_code error, Results results) {
    ++outcome.calls;
    outcome.error = error;
    outcome.results = std::move(results);
  };
}

// The system's lookup answers, and its thread is gone while the io_context
// (which Asio's own resolver would keep a thread for) still lives.
TEST(LookupThreadResolverTest, ResolvesAndKeepsNoThreadAfterTheLookup) {
  asio::io_context io;
  LookupThreadResolver resolver(io.get_executor());
  const std::size_t threads_before = ThreadsOfThisProcess();
  struct Case {
    const char* host;
    const char* service;
  };
  for (const Case& c : {Case{"127.0.0.1", "8443"}, Case{"localhost", "443"}}) {
    SCOPED_TRACE(c.host);
    Outcome outcome;
    resolver.async_resolve(c.host, c.service, Record(outcome));
    io.restart();
    io.run();
    ASSERT_EQ(outcome.calls, 1);
    ASSERT_FALSE(outcome.error) << outcome.error.message();
    ASSERT_FALSE(outcome.results.empty());
    EXPECT_EQ(outcome.results.begin()->endpoint().port(), static_cast<unsigned short>(std::stoi(c.service)));
    EXPECT_EQ(ThreadsOnceBackTo(threads_before), threads_before);
  }
}

// A lookup that fails hands its error to the handler.
TEST(LookupThreadResolverTest, AFailedLookupGivesItsError) {
  asio::io_context io;
  LookupThreadResolver resolver(io.get_executor(), [](const std::string&, const std::string&,
                                                      boost::system::error_code& error) {
    error = asio::error::host_not_found;
    return Results();
  });
  Outcome outcome;
  resolver.async_resolve("varnel.example.test", "443", Record(outcome));
  io.run();
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.error, asio::error::host_not_found);
}

// run() waits for a lookup still running: the handler is called even when
// nothing else is queued while the lookup blocks.
TEST(LookupThreadResolverTest, ALookupInProgressKeepsTheLoopRunning) {
  Testing::TestLatch answer;
  asio::io_context io;
  LookupThreadResolver resolver(io.get_executor(), [&answer](const std::string&, const std::string& service,
                                                             boost::system::error_code& error) {
    answer.Wait();
    boost::asio::io_context local;
    return asio::ip::tcp::resolver(local).resolve("127.0.0.1", service, error);
  });
  Outcome outcome;
  resolver.async_resolve("varnel.example.test", "443", Record(outcome));
  asio::post(io, [&answer] { answer.Open(); });
  io.run();
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.error);
}

// cancel() (or the resolver's end) completes a blocked lookup at once with
// operation_aborted; the answer that comes later is dropped, also after the
// resolver and its io_context are gone.
TEST(LookupThreadResolverTest, CancelEndsABlockedLookupAndDropsItsLateAnswer) {
  for (const bool destroy_instead_of_cancel : {false, true}) {
    SCOPED_TRACE(destroy_instead_of_cancel ? "resolver destroyed" : "cancel()");
    Testing::TestLatch answer;
    std::atomic<bool> answered{false};
    Outcome outcome;
    {
      asio::io_context io;
      std::optional<LookupThreadResolver> resolver;
      resolver.emplace(io.get_executor(), [&answer, &answered](const std::string&, const std::string&,
                                                               boost::system::error_code& error) {
        answer.Wait();
        error = {};
        answered = true;
        return Results();
      });
      resolver->async_resolve("varnel.example.test", "443", Record(outcome));
      if (destroy_instead_of_cancel) {
        resolver.reset();
      } else {
        resolver->cancel();
      }
      io.run();
      EXPECT_EQ(outcome.calls, 1);
      EXPECT_EQ(outcome.error, asio::error::operation_aborted);
    }
    answer.Open();
    const auto deadline = std::chrono::steady_clock::now() + Testing::Scaled(std::chrono::seconds(5));
    while (!answered && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(answered);
    EXPECT_EQ(outcome.calls, 1);
  }
}

}  // namespace
}  // namespace Varnel::Agent::Http
