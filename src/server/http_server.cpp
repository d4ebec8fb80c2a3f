#include "server/http_server.h"

#include "common/cloexec_socket.h"
#include "common/logging.h"
#include "common/rate_limit.h"
#include "common/scope_exit.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace velmora::http {
namespace {

// After a refusal sent before its body was read, what the client still sends is taken in and
// dropped for at most this long and this much; then the connection is closed.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 64 * 1024;

}  // namespace

struct HttpServer::Shared : std::enable_shared_from_this<HttpServer::Shared> {
  // One open connection. `waiting_since` is set while it waits for a request or reads one (from
  // its accept or its last answer on): only then may it be closed to make room. A connection whose
  // request has been read whole is answered first.
  struct Conn {
    std::shared_ptr<beast::tcp_stream> stream;
    std::optional<std::chrono::steady_clock::time_point> waiting_since;
    bool evicted = false;
    asio::steady_timer* linger = nullptr;  // the wait after a refusal, cut short by stop()
  };

  asio::any_io_executor ex;
  std::shared_ptr<const Router> router;
  Limits limits;
  tcp::acceptor acceptor;
  std::list<Conn> conns;
  std::size_t active = 0;
  // Connections closed to make room that have not ended yet.
  std::size_t evicting = 0;
  // Woken (cancelled) whenever a connection ends or starts waiting for a request, so the accept
  // loop can admit the connection it holds.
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

  // Closes the connection that has waited longest for a request to arrive (idle, silent since
  // its accept, or still receiving one), unless one closed for room is still ending; none when no
  // connection waits. Only its pending read is cancelled: if that read had already completed with
  // the rest of a request, the session answers it and the accept loop looks again.
  void evict_longest_waiting() {
    if (evicting > 0) return;
    Conn* oldest = nullptr;
    for (auto& c : conns)
      if (c.waiting_since && !c.evicted && (!oldest || *c.waiting_since < *oldest->waiting_since)) oldest = &c;
    if (!oldest) return;
    oldest->evicted = true;
    ++evicting;
    boost::system::error_code ignored;
    oldest->stream->socket().cancel(ignored);
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      if (stopped || !acceptor.is_open()) co_return;
      auto [ec, sock] = co_await net::accept_cloexec(acceptor);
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
      // At the cap the accepted connection is held (one at a time; the rest stay in the backlog)
      // until a waiting one has been closed for it or one ends.
      while (active >= limits.max_connections && !stopped) {
        evict_longest_waiting();
        slot_freed.expires_at(asio::steady_timer::time_point::max());
        co_await slot_freed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (stopped) co_return;
      auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
      // Listed so that stop() can close it and the accept loop can find it waiting.
      conns.push_back(Conn{stream});
      ++active;
      asio::co_spawn(ex, session(std::prev(conns.end())), asio::detached);
    }
  }

  // Answered before the body was read: the client may still be sending it, and closing with its
  // bytes unread would reset the connection, so that the client could lose the answer. Stop
  // sending, take in and drop what follows (at most kLingerBytes), and close once the client has
  // closed or kLingerTime has passed. Past kLingerBytes nothing more is read: the kernel's
  // window holds the client back until the time is up.
  asio::awaitable<void> linger(Conn& conn) {
    auto& stream = *conn.stream;
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
    stream.expires_at(deadline);
    std::array<char, 8192> scratch;
    std::size_t dropped = 0;
    while (dropped < kLingerBytes && !stopped) {
      const std::size_t n = co_await stream.async_read_some(
          asio::buffer(scratch.data(), std::min(scratch.size(), kLingerBytes - dropped)),
          asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;  // the client closed, or the time is up
      dropped += n;
    }
    if (stopped) co_return;
    asio::steady_timer rest(ex, deadline);
    conn.linger = &rest;
    co_await rest.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    conn.linger = nullptr;
  }

  // Reads one request into `parser`, one read at a time, so that an eviction takes effect between
  // two reads and never after a request has been read whole.
  asio::awaitable<boost::system::error_code> read_request(Conn& conn, beast::flat_buffer& buffer,
                                                          bhttp::request_parser<bhttp::string_body>& parser) {
    boost::system::error_code ec;
    for (;;) {
      while (buffer.size() > 0 && !parser.is_done()) {
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == bhttp::error::need_more) {
          ec = {};
          break;
        }
        if (ec) co_return ec;
        if (used == 0) break;
      }
      if (parser.is_done()) co_return ec;
      if (conn.evicted) co_return asio::error::operation_aborted;
      const std::size_t n = co_await conn.stream->async_read_some(buffer.prepare(beast::read_size(buffer, 65536)),
                                                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) {
        if (!parser.got_some()) co_return bhttp::error::end_of_stream;
        ec = {};
        parser.put_eof(ec);
        if (!ec && !parser.is_done()) ec = bhttp::error::partial_message;
        co_return ec;
      }
      if (ec) co_return ec;
      buffer.commit(n);
    }
  }

  asio::awaitable<void> session(std::list<Conn>::iterator it) {
    auto self = shared_from_this();
    const ScopeExit free_slot([this, it] {
      if (it->evicted) --evicting;
      conns.erase(it);
      --active;
      slot_freed.cancel();
    });
    Conn& conn = *it;
    const std::shared_ptr<beast::tcp_stream> stream = conn.stream;
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.eager(true);
      parser.body_limit(kBodyLimit);
      parser.header_limit(64 * 1024);
      // One deadline for the whole request, so a client that trickles bytes cannot hold the slot.
      stream->expires_after(limits.request_time);
      // Waiting for a request: the accept loop may close it now.
      conn.waiting_since = std::chrono::steady_clock::now();
      if (active >= limits.max_connections) slot_freed.cancel();
      boost::system::error_code ec = co_await read_request(conn, buffer, parser);
      conn.waiting_since.reset();
      if (conn.evicted) {
        if (ec) break;
        // Read whole before the eviction took effect: it is answered, and the accept loop closes
        // another connection (or this one again, once it waits once more).
        conn.evicted = false;
        --evicting;
        slot_freed.cancel();
      }
      if (ec == bhttp::error::body_limit) {
        auto res = text_reply(bhttp::status::payload_too_large, "413: Request Entity Too Large");
        res.keep_alive(false);
        stream->expires_after(std::chrono::seconds(10));
        co_await bhttp::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_await linger(conn);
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
  net::listen_cloexec(shared_->acceptor, tcp::endpoint(asio::ip::make_address(host), port), "web");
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
  // Each session removes its own entry as it ends.
  for (auto& c : shared_->conns) {
    c.stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    c.stream->socket().close(ignored);
    if (c.linger) c.linger->cancel();
  }
}

}  // namespace velmora::http
