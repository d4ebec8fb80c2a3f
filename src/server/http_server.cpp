#include "server/http_server.h"

#include "common/logging.h"
#include "common/rate_limit.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace velmora::http {

struct HttpServer::Shared : std::enable_shared_from_this<HttpServer::Shared> {
  asio::any_io_executor ex;
  std::shared_ptr<const Router> router;
  Limits limits;
  tcp::acceptor acceptor;
  std::list<std::weak_ptr<beast::tcp_stream>> sessions;
  std::size_t active = 0;
  // Woken (cancelled) whenever a connection ends, so the accept loop can take the next one.
  asio::steady_timer slot_freed;
  RateLimit accept_warning;
  bool stopped = false;

  Shared(asio::any_io_executor e, std::shared_ptr<const Router> r, Limits l)
      : ex(e), router(std::move(r)), limits(l), acceptor(e), slot_freed(e) {}

  asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(ex, d);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      while (active >= limits.max_connections && !stopped) {
        slot_freed.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await slot_freed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (stopped || !acceptor.is_open()) co_return;
      boost::system::error_code ec;
      tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (stopped || ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of descriptors (or any other refusal): the pending connection stays in the backlog
        // and the accept fails again at once, so wait instead of spinning, and try again.
        if (auto held = accept_warning.admit())
          logging::get(logging::kServer)->warn("HTTP server cannot accept a connection: {} ({} more since)",
                                                   ec.message(), *held);
        co_await pause(limits.accept_retry);
        continue;
      }
      accept_warning.reset();
      auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
      // Forget sessions that have ended, then remember this one so that stop() can close it.
      sessions.remove_if([](auto& w) { return w.expired(); });
      sessions.push_back(stream);
      ++active;
      asio::co_spawn(ex, session(stream), asio::detached);
    }
  }

  asio::awaitable<void> session(std::shared_ptr<beast::tcp_stream> stream) {
    auto self = shared_from_this();
    struct Slot {
      Shared& s;
      ~Slot() {
        --s.active;
        s.slot_freed.cancel();
      }
    } slot{*this};
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(kBodyLimit);
      parser.header_limit(64 * 1024);
      boost::system::error_code ec;
      // One deadline for the whole request, so a client that trickles bytes cannot hold the slot.
      stream->expires_after(limits.request_time);
      co_await bhttp::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == bhttp::error::body_limit) {
        auto res = text_reply(bhttp::status::payload_too_large, "413: Request Entity Too Large");
        res.keep_alive(false);
        stream->expires_after(std::chrono::seconds(10));
        co_await bhttp::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      if (ec) break;
      Request req = parser.release();
      Response res = co_await router->handle(req);
      res.version(req.version());
      res.keep_alive(req.keep_alive() && !stopped);
      stream->expires_after(std::chrono::seconds(30));
      co_await bhttp::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !res.keep_alive()) break;
    }
    boost::system::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream->socket().close(ignored);
  }
};

HttpServer::HttpServer(asio::any_io_executor ex, std::shared_ptr<const Router> router, Limits limits)
    : shared_(std::make_shared<Shared>(ex, std::move(router), limits)) {}

HttpServer::~HttpServer() {
  boost::system::error_code ignored;
  shared_->stopped = true;
  shared_->acceptor.close(ignored);
  shared_->slot_freed.cancel();
}

void HttpServer::listen(const std::string& host, std::uint16_t port) {
  tcp::endpoint ep(asio::ip::make_address(host), port);
  auto& a = shared_->acceptor;
  a.open(ep.protocol());
  a.set_option(asio::socket_base::reuse_address(true));
  try {
    a.bind(ep);
    a.listen(asio::socket_base::max_listen_connections);
  } catch (...) {
    boost::system::error_code ignored;
    a.close(ignored);
    throw;
  }
}

std::uint16_t HttpServer::bound_port() const { return shared_->acceptor.local_endpoint().port(); }

std::size_t HttpServer::connection_count() const { return shared_->active; }

void HttpServer::start() {
  shared_->stopped = false;
  asio::co_spawn(shared_->ex, shared_->accept_loop(), asio::detached);
}

void HttpServer::stop() {
  shared_->stopped = true;
  boost::system::error_code ignored;
  shared_->acceptor.close(ignored);
  shared_->slot_freed.cancel();
  for (auto& w : shared_->sessions)
    if (auto s = w.lock()) {
      s->socket().shutdown(tcp::socket::shutdown_both, ignored);
      s->socket().close(ignored);
    }
  shared_->sessions.clear();
}

}  // namespace velmora::http
