#pragma once
// A coroutine started on an executor that its owner can cancel and await.
//
// Usage:
//   Task t = Task::spawn(ex, do_work());          // runs detached from the caller
//   Task u = Task::spawn(ex, [&]() -> awaitable<void> { ... });  // a lambda is kept alive while it runs
//   t.cancel();                                   // asks it to stop (terminal cancellation)
//   std::exception_ptr e = co_await t.join();     // waits for its end; its failure or nullptr
//   if (e && !is_cancellation(e)) log(...);       // cancellation is not a failure
// Copies of a Task refer to the same coroutine. An empty Task (default-constructed) is done.
// Use on the executor's own thread only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <memory>
#include <type_traits>

namespace velmora::net {

class Task {
 public:
  Task() = default;
  static Task spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> work);
  // `make` is a callable returning awaitable<void>; it is stored until the coroutine ends, so a
  // lambda's captures stay valid (a lambda called in place would die before its coroutine runs).
  template <typename F>
    requires std::is_invocable_r_v<boost::asio::awaitable<void>, F>
  static Task spawn(boost::asio::any_io_executor ex, F&& make) {
    Task t;
    t.state_ = std::make_shared<State>(ex);
    boost::asio::co_spawn(ex, std::forward<F>(make),
                          boost::asio::bind_cancellation_slot(t.state_->signal.slot(), Finish{t.state_}));
    return t;
  }

  void cancel();
  bool done() const { return !state_ || state_->done; }
  // Waits until the coroutine has ended; gives its failure (nullptr when it returned normally).
  // Throws operation_aborted when the waiting coroutine itself is cancelled.
  boost::asio::awaitable<std::exception_ptr> join() const;
  std::exception_ptr failure() const { return state_ ? state_->failure : nullptr; }
  bool valid() const { return state_ != nullptr; }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor ex);
    boost::asio::cancellation_signal signal;
    boost::asio::steady_timer finished;  // never expires: cancelled to wake joiners
    bool done = false;
    std::exception_ptr failure;
  };
  struct Finish {
    std::shared_ptr<State> state;
    void operator()(std::exception_ptr e) const {
      state->done = true;
      state->failure = e;
      state->finished.cancel();
    }
  };
  std::shared_ptr<State> state_;
};

// True for the failure a cancelled asynchronous operation raises (operation_aborted).
bool is_cancellation(const std::exception_ptr& e);
bool is_cancellation(const std::exception& e);

}  // namespace velmora::net
