#pragma once
// A connected TCP socket pair on 127.0.0.1 (ephemeral port) and a runner for one test coroutine.
#include <boost/asio.hpp>

#include <chrono>
#include <exception>
#include <utility>

namespace velmora::net::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acc.local_endpoint());
  tcp::socket server = acc.accept();
  return {std::move(server), std::move(client)};
}

// Runs `body` on `io` until everything on the loop has finished; rethrows its failure.
template <typename Aw>
void run(asio::io_context& io, Aw body) {
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  io.run();
  io.restart();
  if (failure) std::rethrow_exception(failure);
  if (!finished) throw std::runtime_error("test coroutine never finished");
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits (on the loop) until `holds` is true; false when it is not within `limit`.
template <class Pred>
asio::awaitable<bool> until(Pred holds, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await sleep_for(std::chrono::milliseconds(1));
  }
  co_return true;
}

}  // namespace velmora::net::testing
