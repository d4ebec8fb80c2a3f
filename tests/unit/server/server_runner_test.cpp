// The server runner: how a stop, a signal and a failure end a run, and what the teardown still runs.
#include "server/server_runner.h"

#include "support/test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

namespace velmora::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Checks how ServerRunner::run() ends: by a stop before or during the run, by a signal, or by an
// exception from the task. The usual task, serve(), sets began, waits on a timer that will not
// expire in practice, and once cancelled starts this coroutine, which sets closed 50 ms later. So
// began tells a test that the task is running and can be stopped, and closed tells whether the
// loop kept running after the task's end.
asio::awaitable<void> close_after_a_moment(std::atomic<bool>& closed) {
  asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
  co_await t.async_wait(asio::use_awaitable);
  closed = true;
}

// Serves until cancelled, then sets a closing step going that takes a moment, as the relay's
// unpublishing does.
asio::awaitable<void> serve(std::atomic<bool>& began, std::atomic<bool>& closed) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer until_stopped(ex, asio::steady_timer::time_point::max());
  began = true;
  boost::system::error_code ec;
  // Cancellation arrives in ec instead of as an exception, so control still reaches the closing
  // step below.
  co_await until_stopped.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Detached: serve() returns without waiting for it, so it finishes only if the loop goes on
  // running. It holds closed by reference, which must outlive the run.
  asio::co_spawn(ex, close_after_a_moment(closed), asio::detached);
}

TEST(ServerRunner, AStopBeforeTheRunEndsItBeforeTheTaskIsMade) {
  ServerRunner runner;
  runner.request_stop();
  std::atomic<bool> began{false}, closed{false};
  bool made = false;
  EXPECT_FALSE(runner.run(
      [&] {
        made = true;
        return serve(began, closed);
      },
      false));
  EXPECT_FALSE(made);
}

TEST(ServerRunner, AStopFromAnotherThreadCancelsTheTaskAndTheTeardownRunsWhatItsEndSetGoing) {
  struct Case {
    std::string name;
    std::chrono::milliseconds teardown;
    bool closed;
  };
  // The closing step needs 50 ms, so the first row holds only while kTeardown is longer than that;
  // with 0 ms the loop ends first and closed stays false.
  for (const auto& c : {Case{"with the teardown", ServerRunner::kTeardown, true}, Case{"without a teardown", 0ms, false}}) {
    SCOPED_TRACE(c.name);
    ServerRunner runner;
    std::atomic<bool> began{false}, closed{false};
    auto run = std::async(std::launch::async, [&] { return runner.run([&] { return serve(began, closed); }, false, c.teardown); });
    ASSERT_TRUE(wait_until([&] { return began.load(); }, 10s));
    runner.request_stop();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(run.get());  // no signal ended it
    EXPECT_EQ(closed, c.closed);
  }
}

TEST(ServerRunner, ASignalEndsTheRunAndSaysSoAndALaterRunReturnsAtOnce) {
  ServerRunner runner;
  std::atomic<bool> began{false}, closed{false};
  auto run = std::async(std::launch::async, [&] { return runner.run([&] { return serve(began, closed); }, true); });
  // The signal must wait until the run is under way: without a handler installed, SIGTERM would
  // end the test process itself.
  ASSERT_TRUE(wait_until([&] { return began.load(); }, 10s));
  ::kill(::getpid(), SIGTERM);  // caught by the run's signal set
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_TRUE(closed);
  EXPECT_TRUE(runner.stop_requested());
  // The stop request outlasts the run that the signal ended. The result is false this time because
  // no signal ended this second run.
  EXPECT_FALSE(runner.run([&] { return serve(began, closed); }, false));
}

TEST(ServerRunner, TheTaskFailureIsThrownOnceTheLoopHasClosed) {
  ServerRunner runner;
  auto fail = []() -> asio::awaitable<void> {
    // A co_await makes the lambda a coroutine, so the throw happens inside the running task and
    // not while the task is being made.
    co_await asio::this_coro::executor;
    throw std::runtime_error("bind: Address already in use");
  };
  try {
    runner.run(fail, false);
    ADD_FAILURE() << "the run did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bind: Address already in use");
  }
}

}  // namespace
}  // namespace velmora::test
