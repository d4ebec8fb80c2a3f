/*
 * Checks how a spawned coroutine ends as seen through join: null after a normal end, the stored
 * exception after a throw or cancel. Each test drives one outer coroutine on a fresh io_context,
 * and run returns only once that loop has no work left. Tasks and joiners share the loop's single
 * thread, so they interleave only at co_await and plain locals need no locks.
 */
#include "rtmp_server/net/task.h"

#include <gtest/gtest.h>

#include "loopback.h"

namespace velmora::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run;
using testing::sleep_for;
using testing::until;

TEST(Task, JoinGivesNullForANormalEndAndTheFailureOtherwise) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    int steps = 0;
    auto ok = Task::spawn(ex, [&]() -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      ++steps;
    });
    // No co_await has happened since spawn, so the 5 ms sleep cannot have completed yet.
    EXPECT_FALSE(ok.done());
    EXPECT_EQ(co_await ok.join(), nullptr);
    EXPECT_TRUE(ok.done());
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(co_await ok.join(), nullptr);  // joining again returns at once

    auto bad = Task::spawn(ex, []() -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      throw std::runtime_error("boom");
    });
    auto e = co_await bad.join();
    EXPECT_TRUE(e);
    EXPECT_FALSE(is_cancellation(e));
    if (e) {
      EXPECT_THROW(std::rethrow_exception(e), std::runtime_error);
    }
  }());
}

TEST(Task, CancelStopsASleepingCoroutineAndSeveralJoinersWake) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    bool cleaned_up = false;
    auto t = Task::spawn(ex, [&]() -> asio::awaitable<void> {
      try {
        co_await sleep_for(10s);
      } catch (...) {
        cleaned_up = true;
        // Rethrowing lets the cancellation reach join; swallowing it would look like a normal end.
        throw;
      }
    });
    int woke = 0;
    for (int i = 0; i < 2; ++i)
      asio::co_spawn(ex, [&, t]() -> asio::awaitable<void> {
        co_await t.join();
        ++woke;
      }, asio::detached);
    // Lets the task and both joiners reach their waits before the cancel.
    co_await sleep_for(5ms);
    auto t0 = std::chrono::steady_clock::now();
    t.cancel();
    auto e = co_await t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(is_cancellation(e));
    EXPECT_TRUE(cleaned_up);
    // This coroutine may resume before the other joiners, so poll until both have counted.
    EXPECT_TRUE(co_await until([&] { return woke == 2; }));
    t.cancel();  // cancelling a finished task does nothing
  }());
}

TEST(Task, AJoinerCanItselfBeCancelled) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto long_task = Task::spawn(ex, sleep_for(10s));
    auto joiner = Task::spawn(ex, [long_task]() -> asio::awaitable<void> { co_await long_task.join(); });
    co_await sleep_for(5ms);
    joiner.cancel();
    EXPECT_TRUE(is_cancellation(co_await joiner.join()));
    // Cancelling the joiner ends only its wait, not the task it waits on.
    EXPECT_FALSE(long_task.done());
    long_task.cancel();
    EXPECT_TRUE(is_cancellation(co_await long_task.join()));
    EXPECT_EQ(co_await Task{}.join(), nullptr);
  }());
}

}  // namespace
}  // namespace velmora::net
