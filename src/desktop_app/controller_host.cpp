/*
 * Runs the controller on the calling thread and lets another thread wait until its web server
 * answers. run() blocks for the server's whole life and publishes its progress through
 * set_state(); wait_ready() sleeps on that state, then polls the status route over HTTP. Both
 * share the flags, the condition variable and the runner's stop request.
 */
#include "desktop_app/controller_host.h"

#include "common/cloexec_socket.h"
#include "common/scope_exit.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace velmora::desktop {

// The host must be a numeric address: no name is looked up, so "localhost" gives false. Any
// failure on the way leaves ok false.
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
  const asio::ip::tcp::endpoint endpoint(address, port);
  try {
    net::open_cloexec(stream.socket(), endpoint.protocol());
  } catch (const boost::system::system_error&) {
    return false;
  }
  // One deadline for the whole exchange: connect, request and reply.
  stream.expires_after(std::chrono::seconds(1));
  // The handlers hold references to this function's locals, which is sound because io.run()
  // returns only when the chain has ended.
  stream.async_connect(endpoint, [&](beast::error_code ec) {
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

void ControllerHost::run() {
  // Set up before the run so that an exception also marks it ended and wakes wait_ready().
  const ScopeExit ended([this] { set_state(false, true); });
  run_controller(runner_, config_, false, {}, [this] { set_state(true, false); });
}

void ControllerHost::request_stop() {
  runner_.request_stop();
  // Taking the lock after the stop request keeps a waiter from missing the wake-up between testing
  // its condition and going to sleep.
  std::lock_guard lock(mu_);
  changed_.notify_all();
}

void ControllerHost::set_state(bool serving, bool ended) {
  std::lock_guard lock(mu_);
  serving_ = serving;
  ended_ = ended;
  changed_.notify_all();
}

Readiness ControllerHost::wait_ready(std::chrono::duration<double> timeout) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  {
    // The status route is asked only once this run holds the web port: until then an answer there
    // would come from another program.
    std::unique_lock lock(mu_);
    if (!changed_.wait_until(lock, deadline, [&] { return serving_ || ended_ || runner_.stop_requested(); }))
      return Readiness::timed_out;
    if (!serving_) return Readiness::ended;
  }
  // The deadline is checked only between probes: with a 10 s timeout, a probe begun at 9.9 s may
  // still return ready near 10.9 s.
  while (std::chrono::steady_clock::now() < deadline) {
    if (runner_.stop_requested() || !serving_) return Readiness::ended;
    if (status_answers(config_.bind_host, config_.web_port)) return Readiness::ready;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Readiness::timed_out;
}

void ControllerHost::run_until_interrupted() {
  if (run_controller(runner_, config_, true)) {
    std::cout << "\nShutting down...\n";
    std::cout.flush();
  }
}

}  // namespace velmora::desktop
