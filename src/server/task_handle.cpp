/*
 * Runs a coroutine on an executor and tells waiters that it ended by cancelling a timer that never
 * expires. The completion handler holds the handle, so signal and timer outlive the body.
 */
#include "server/task_handle.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace velmora {

TaskHandle::TaskHandle(asio::any_io_executor ex) : done_timer_(ex, asio::steady_timer::time_point::max()) {}

std::shared_ptr<TaskHandle> TaskHandle::spawn(asio::any_io_executor ex, asio::awaitable<void> body) {
  auto t = std::make_shared<TaskHandle>(ex);
  asio::co_spawn(ex, std::move(body), asio::bind_cancellation_slot(t->signal_.slot(), [t](std::exception_ptr) {
                   // Set before the timer is cancelled, so a woken joiner finds its loop condition
                   // false.
                   t->done_ = true;
                   t->done_timer_.cancel();
                 }));
  return t;
}

void TaskHandle::cancel() {
  if (!done_) signal_.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> TaskHandle::join() {
  auto self = shared_from_this();
  while (!done_) {
    boost::system::error_code ec;
    co_await done_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace velmora
