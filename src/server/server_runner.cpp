/*
 * Runs one task on the runner's io_context from the calling thread and turns a signal or a stop
 * request into a cancellation of it. Both set stop_requested_ and lead to cancel_if_asked(), which
 * emits at most once per run and only while a begun task is being served. The task's end stops the
 * loop, which run() then restarts for a bounded teardown.
 */
#include "server/server_runner.h"

#include "server/stream_controller.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <exception>
#include <optional>
#include <utility>

namespace asio = boost::asio;

namespace velmora {

bool ServerRunner::run(const std::function<asio::awaitable<void>()>& start, bool watch_signals,
                       std::chrono::milliseconds teardown) {
  // The flag is never cleared, so a runner that was once stopped does not run again.
  if (stop_requested_) return false;
  bool interrupted = false;
  std::optional<asio::signal_set> signals;
  if (watch_signals) {
    signals.emplace(io_, SIGINT, SIGTERM);
    signals->async_wait([this, &interrupted](const boost::system::error_code& ec, int) {
      if (ec) return;
      interrupted = true;
      stop_requested_ = true;
      cancel_if_asked();
    });
  }
  started_ = false;
  cancelled_ = false;
  std::exception_ptr failure;
  asio::co_spawn(io_, begin(start()), asio::bind_cancellation_slot(cancel_.slot(), [&](std::exception_ptr e) {
                   failure = e;
                   io_.stop();
                 }));
  serving_ = true;
  io_.run();
  serving_ = false;
  // The completion handler stopped the context; without a restart run_for() would return at once.
  io_.restart();
  // A pending signal wait counts as work and would keep the teardown going for its full time.
  if (signals) signals->cancel();
  if (!failure) io_.run_for(teardown);
  io_.stop();
  if (failure) std::rethrow_exception(failure);
  return interrupted;
}

// Cancelled once it runs: a cancellation emitted before the task has begun could be lost.
asio::awaitable<void> ServerRunner::begin(asio::awaitable<void> task) {
  started_ = true;
  // A stop that came earlier found started_ false and did nothing, so it is looked at again.
  if (stop_requested_) asio::post(io_, [this] { cancel_if_asked(); });
  co_await std::move(task);
}

void ServerRunner::request_stop() {
  stop_requested_ = true;
  // The loop cancels the task on its own thread.
  asio::post(io_, [this] { cancel_if_asked(); });
}

void ServerRunner::cancel_if_asked() {
  if (!serving_ || !stop_requested_ || !started_ || cancelled_) return;
  cancelled_ = true;
  cancel_.emit(asio::cancellation_type::terminal);
}

bool run_controller(ServerRunner& runner, const ControllerConfig& config, bool watch_signals,
                    const std::function<void()>& on_built, const std::function<void()>& on_serving) {
  // Declared outside the start function because the task refers to it, and it must last through
  // the teardown.
  std::optional<StreamController> controller;
  return runner.run(
      [&] {
        controller.emplace(runner.executor(), config);
        if (on_built) on_built();
        return run_server(*controller, on_serving);
      },
      watch_signals);
}

}  // namespace velmora
