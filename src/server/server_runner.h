#pragma once
// The one way a server loop runs, for the console, the desktop shell and the tests: a task on an
// io_context that the calling thread drives, ended by a stop request from any thread or by
// SIGINT/SIGTERM, then a bounded teardown in which the closed connections finish in order.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>

namespace velmora {

struct ControllerConfig;

class ServerRunner {
 public:
  // How long a stopped controller's connections get to close in order (the relay unpublishing).
  static constexpr std::chrono::seconds kTeardown{3};

  ServerRunner() = default;
  ServerRunner(const ServerRunner&) = delete;
  ServerRunner& operator=(const ServerRunner&) = delete;

  // Catches SIGINT and SIGTERM when `watch_signals` (before `start`, so that no interrupt finds
  // the default action once a port is open), then calls `start` on the calling thread for the task
  // and runs the loop until the task ends; a stop cancels the task once it has begun. Unless the
  // task failed, the loop then runs up to `teardown` longer for what the task's end set going.
  // Returns true when a signal ended the run, false at once when a stop was requested before; the
  // task's failure (an address in use) is thrown once the loop has closed. One run at a time.
  bool run(const std::function<boost::asio::awaitable<void>()>& start, bool watch_signals,
           std::chrono::milliseconds teardown = kTeardown);

  // Ends the run in order (the task is cancelled on the loop's thread). Any thread, also before
  // run() has begun, which then returns at once; idempotent.
  void request_stop();
  bool stop_requested() const { return stop_requested_; }

  // The loop's executor, for what the task serves.
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::awaitable<void> begin(boost::asio::awaitable<void> task);
  void cancel_if_asked();  // loop only

  boost::asio::io_context io_{1};  // one thread runs it; the others only post to it
  boost::asio::cancellation_signal cancel_;  // loop only
  bool serving_ = false;    // loop only: the loop is in run()'s main part
  bool started_ = false;    // loop only: the task has begun
  bool cancelled_ = false;  // loop only: the task has been cancelled
  std::atomic<bool> stop_requested_{false};
};

// The stream controller and its HTTP server (run_server) on `runner`'s loop: the controller is
// built from `config` once the signals are caught, and `on_built` runs then (the console prints its
// banner); `on_serving` runs on the loop once both listeners are open and the controller has
// started. Returns and throws as ServerRunner::run; the controller is gone when it returns.
bool run_controller(ServerRunner& runner, const ControllerConfig& config, bool watch_signals,
                    const std::function<void()>& on_built = {}, const std::function<void()>& on_serving = {});

}  // namespace velmora
