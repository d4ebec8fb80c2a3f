#pragma once
// A task on the server loop that can be cancelled and awaited (the reconnection task).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <memory>

namespace velmora {

class TaskHandle : public std::enable_shared_from_this<TaskHandle> {
 public:
  // Starts `body` on `ex`. Call on the loop thread; the body may run up to its first wait at once.
  static std::shared_ptr<TaskHandle> spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> body);

  explicit TaskHandle(boost::asio::any_io_executor ex);
  bool done() const { return done_; }
  // Delivers a terminal cancellation at the task's current wait. Loop thread only.
  void cancel();
  // Waits until the task has ended, however it ended; never throws for the task's outcome.
  boost::asio::awaitable<void> join();

 private:
  boost::asio::cancellation_signal signal_;
  boost::asio::steady_timer done_timer_;
  bool done_ = false;
};

}  // namespace velmora
