#include "desktop_app/controller_host.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <iostream>
#include <optional>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace velmora::desktop {

bool status_answers(const std::string& host, std::uint16_t port) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  bool ok = false;
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/api/status", 11};
  req.set(bhttp::field::host, host + ":" + std::to_string(port));
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(1024 * 1024);  // the status document is a few hundred bytes
  boost::system::error_code addr_ec;
  const auto address = asio::ip::make_address(host, addr_ec);
  if (addr_ec) return false;
  // One deadline for the whole exchange: connect, request and reply.
  stream.expires_after(std::chrono::seconds(1));
  stream.async_connect(asio::ip::tcp::endpoint(address, port), [&](beast::error_code ec) {
    if (ec) return;
    bhttp::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
      if (ec) return;
      bhttp::async_read(stream, buf, parser, [&](beast::error_code ec, std::size_t) {
        ok = !ec && parser.get().result_int() == 200;
      });
    });
  });
  io.run();
  return ok;
}

bool ControllerHost::wait_ready(std::chrono::duration<double> timeout) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < timeout) {
    if (stop_requested_) return false;
    if (status_answers(config_.bind_host, config_.web_port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void ControllerHost::request_stop() {
  stop_requested_ = true;
  // The loop cancels the server run on its own thread.
  asio::post(io_, [this] {
    if (on_stop_request_) on_stop_request_();
  });
}

void ControllerHost::run_until_interrupted() {
  if (serve(true)) {
    std::cout << "\nShutting down...\n";
    std::cout.flush();
  }
}

bool ControllerHost::serve(bool with_signals) {
  if (stop_requested_) return false;
  bool interrupted = false;
  std::optional<asio::signal_set> signals;
  if (with_signals) {
    signals.emplace(io_, SIGINT, SIGTERM);
    signals->async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      interrupted = true;
      stop_requested_ = true;
      if (on_stop_request_) on_stop_request_();
    });
  }
  std::exception_ptr failure;
  {
    StreamController controller(io_.get_executor(), config_);
    bool started = false;
    bool cancelled = false;
    // Cancelled once it runs: a cancellation emitted before the task has begun could be lost.
    // run_server's own clean-up stops the controller: ingest closed, delay buffer stopped.
    auto cancel_if_asked = [&] {
      if (!stop_requested_ || !started || cancelled) return;
      cancelled = true;
      cancel_.emit(asio::cancellation_type::terminal);
    };
    auto serve_http = [&]() -> asio::awaitable<void> {
      started = true;
      if (stop_requested_) asio::post(io_, cancel_if_asked);
      co_await run_server(controller);
    };
    asio::co_spawn(io_, serve_http(), asio::bind_cancellation_slot(cancel_.slot(), [&](std::exception_ptr e) {
                     failure = e;
                     io_.stop();
                   }));
    on_stop_request_ = cancel_if_asked;
    io_.run();
    on_stop_request_ = nullptr;
    io_.restart();
    if (signals) signals->cancel();
    // Closed encoder connections end their streams: the relay unpublishes from the destination.
    if (!failure) io_.run_for(kTeardown);
    io_.stop();
  }
  if (failure) std::rethrow_exception(failure);
  return interrupted;
}

}  // namespace velmora::desktop
