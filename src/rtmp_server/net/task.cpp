/*
 * Starts a coroutine detached and lets its owner stop it or wait for its end. The completion
 * handler stores the outcome in a State shared by the Task copies, then cancels a timer to wake
 * joiners. Cancellation travels the other way, through the signal whose slot is bound to that
 * handler.
 */
#include "rtmp_server/net/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace velmora::net {

namespace asio = boost::asio;

Task::State::State(asio::any_io_executor ex)
    : finished(ex, std::chrono::steady_clock::time_point::max()) {}

Task Task::spawn(asio::any_io_executor ex, asio::awaitable<void> work) {
  Task t;
  t.state_ = std::make_shared<State>(ex);
  asio::co_spawn(ex, std::move(work), asio::bind_cancellation_slot(t.state_->signal.slot(), Finish{t.state_}));
  return t;
}

void Task::cancel() {
  if (state_ && !state_->done) state_->signal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<std::exception_ptr> Task::join() const {
  auto state = state_;
  if (!state) co_return nullptr;
  while (!state->done) {
    // A finished task and a cancelled joiner both end this wait with an error, so as_tuple keeps
    // it from throwing and done decides which it was.
    co_await state->finished.async_wait(asio::as_tuple(asio::use_awaitable));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (!state->done && cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return state->failure;
}

bool is_cancellation(const std::exception& e) {
  auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == asio::error::operation_aborted;
}

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return is_cancellation(ex);
  } catch (...) {
    return false;
  }
}

}  // namespace velmora::net
