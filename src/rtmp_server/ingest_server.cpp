#include "rtmp_server/ingest_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "common/cloexec_socket.h"
#include "common/error_text.h"
#include "common/rate_limit.h"
#include "common/wall_clock.h"
#include "rtmp_server/ingest_connection.h"
#include "rtmp_server/net/async_stream.h"
#include "rtmp_server/net/task.h"
#include "rtmp_server/rtmp_logger.h"

namespace velmora {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct IngestServer::Impl : std::enable_shared_from_this<IngestServer::Impl> {
  Impl(asio::any_io_executor e, IngestConfig c, IngestCallbacks cb)
      : ex(std::move(e)), config(std::move(c)), callbacks(std::move(cb)), slot_freed(ex) {}

  asio::any_io_executor ex;
  IngestConfig config;
  IngestCallbacks callbacks;
  std::shared_ptr<tcp::acceptor> listener;
  net::Task accept_task;
  std::uint16_t port = 0;
  // Everything below changes only on the server loop and never across a suspension, so the
  // list and the aggregate are always seen consistent without a lock.
  std::vector<std::shared_ptr<IngestConnection>> connections;
  ConnectionStats conn_stats;
  RateLimit accept_failure_log;
  RateLimit refused_log;
  RateLimit evicted_log;
  // Woken (cancelled) whenever a connection ends, so the accept loop can admit the one it holds.
  asio::steady_timer slot_freed;

  // At the cap: true once there is room for one more connection. Closes the oldest connection
  // that has not published (still in its handshake, idle, or a player), so that such clients can
  // never keep an encoder out; while one closed for room (or closing on its own) is still listed,
  // waits for it to end. False when every listed connection publishes: the new one is refused.
  asio::awaitable<bool> make_room(const tcp::acceptor& acceptor) {
    while (connections.size() >= config.max_connections) {
      const bool ending = std::any_of(connections.begin(), connections.end(), [](auto& c) { return c->is_closing(); });
      if (!ending) {
        auto oldest = std::find_if(connections.begin(), connections.end(), [](auto& c) { return !c->is_publishing(); });
        if (oldest == connections.end()) co_return false;
        if (auto held = evicted_log.admit())
          rtmp_logger()->warn("Too many ingest connections ({}); closing the oldest one that does not publish ({}){}",
                              connections.size(), (*oldest)->client_ip_text(),
                              *held ? fmt::format(" ({} more closed since the last report)", *held) : std::string());
        (*oldest)->close();
      }
      slot_freed.expires_at(asio::steady_timer::time_point::max());
      co_await slot_freed.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!acceptor.is_open()) co_return false;
    }
    co_return true;
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
      auto [ec, socket] = co_await net::accept_cloexec(*acceptor);
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) {
        // Out of descriptors or a connection that died in the backlog: keep listening, but do
        // not spin if the condition persists.
        if (auto held = self->accept_failure_log.admit())
          rtmp_logger()->warn("Accept failed: {}{}", ec.message(),
                              *held ? fmt::format(" ({} more since the last report)", *held) : std::string());
        asio::steady_timer pause(self->ex, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!acceptor->is_open()) co_return;
        continue;
      }
      if (!co_await self->make_room(*acceptor)) {
        if (!acceptor->is_open()) co_return;
        // Each connection costs a socket and buffers: beyond the cap, with every slot held by a
        // publisher, new ones are closed at once.
        if (auto held = self->refused_log.admit())
          rtmp_logger()->warn("Too many ingest connections ({}); closing a new one{}", self->connections.size(),
                              *held ? fmt::format(" ({} more refused since the last report)", *held) : std::string());
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      // Listed before it runs, so that a burst of connects cannot slip past the cap.
      auto conn = self->add_client(std::move(socket));
      asio::co_spawn(self->ex, run_client(self, std::move(conn)), [](std::exception_ptr e) {
        if (!e || net::is_cancellation(e)) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          rtmp_logger()->error("Connection task failed: {}", exception_text(ex));
        } catch (...) {
          rtmp_logger()->error("Connection task failed");
        }
      });
    }
  }

  std::shared_ptr<IngestConnection> add_client(tcp::socket socket) {
    IngestCallbacks cbs = callbacks;
    cbs.on_connect = [this](IngestConnection& conn) { return on_client_connect(conn); };
    cbs.on_disconnect = [this](IngestConnection& conn) { return on_client_disconnect(conn); };
    auto conn = std::make_shared<IngestConnection>(std::make_shared<net::AsyncStream>(std::move(socket)), std::move(cbs));
    conn->set_handshake_timeout(config.handshake_timeout);
    conn->set_publish_timeout(config.publish_timeout);
    conn->set_stats_log_interval(config.stats_log_interval);
    if (connections.empty()) conn_stats = ConnectionStats{};
    connections.push_back(conn);
    return conn;
  }

  // `self` keeps the server's state alive for as long as the connection runs.
  static asio::awaitable<void> run_client(std::shared_ptr<Impl> self, std::shared_ptr<IngestConnection> conn) {
    co_await conn->run();
  }

  asio::awaitable<void> on_client_connect(IngestConnection& conn) {
    if (connections.empty()) conn_stats = ConnectionStats{};
    conn_stats.is_connected = true;
    conn_stats.start_time = wall_seconds();
    conn_stats.client_ip = conn.stats.client_ip;
    auto cb = callbacks.on_connect;
    if (cb) co_await cb(conn);
  }

  asio::awaitable<void> on_client_disconnect(IngestConnection& conn) {
    auto it = std::find_if(connections.begin(), connections.end(), [&](auto& c) { return c.get() == &conn; });
    if (it != connections.end()) connections.erase(it);
    slot_freed.cancel();
    accumulate_conn_stats(conn);
    if (connections.empty()) conn_stats.is_connected = false;
    auto cb = callbacks.on_disconnect;
    if (cb) co_await cb(conn);
  }

  void accumulate_conn_stats(const IngestConnection& conn) {
    conn_stats.packets_received += conn.stats.packets_received;
    conn_stats.packets_sent += conn.stats.packets_sent;
    conn_stats.bytes_received += conn.stats.bytes_received;
    conn_stats.bytes_sent += conn.stats.bytes_sent;
  }

  void close_all() {
    if (listener) {
      boost::system::error_code ec;
      listener->close(ec);
    }
    slot_freed.cancel();
    for (auto& c : connections) {
      try {
        c->close();
      } catch (...) {
        // One connection that fails to close must not keep the others open.
      }
    }
  }
};

IngestServer::IngestServer(asio::any_io_executor ex, IngestConfig config, IngestCallbacks cbs)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(config), std::move(cbs))) {}

IngestServer::~IngestServer() {
  // Without a loop to await stop(): close synchronously; running coroutines end on their own.
  impl_->callbacks = {};
  impl_->close_all();
}

asio::awaitable<void> IngestServer::start() {
  auto self = impl_;
  auto& cfg = self->config;
  tcp::resolver resolver(self->ex);
  auto results = co_await resolver.async_resolve(cfg.bind_host, std::to_string(cfg.bind_port),
                                                 tcp::resolver::passive | tcp::resolver::numeric_service,
                                                 asio::use_awaitable);
  if (results.empty()) throw std::runtime_error("no address for " + cfg.bind_host);
  auto endpoint = results.begin()->endpoint();
  auto acceptor = std::make_shared<tcp::acceptor>(self->ex);
  net::listen_cloexec(*acceptor, endpoint, "RTMP ingest");

  if (self->listener && self->listener->is_open()) {
    boost::system::error_code ec;
    self->listener->close(ec);
  }
  self->listener = acceptor;
  self->port = acceptor->local_endpoint().port();
  self->accept_task = net::Task::spawn(self->ex, Impl::accept_loop(self, acceptor));
  rtmp_logger()->info("RTMP server started on rtmp://{}:{}/{}", cfg.bind_host, cfg.bind_port, cfg.stream_app);
}

asio::awaitable<void> IngestServer::stop() {
  auto self = impl_;
  self->close_all();
  if (self->listener) {
    auto e = co_await self->accept_task.join();
    (void)e;  // the accept loop ends normally once its listener is closed
  }
  self->connections.clear();
  rtmp_logger()->info("RTMP server stopped");
}

bool IngestServer::is_connected() const { return !impl_->connections.empty(); }

ConnectionStats IngestServer::stats() const {
  const auto& agg = impl_->conn_stats;
  ConnectionStats s;
  s.packets_received = agg.packets_received;
  s.packets_sent = agg.packets_sent;
  s.bytes_received = agg.bytes_received;
  s.bytes_sent = agg.bytes_sent;
  s.is_connected = is_connected();
  s.start_time = agg.start_time;
  s.client_ip = agg.client_ip;
  for (auto& c : impl_->connections) {
    s.packets_received += c->stats.packets_received;
    s.packets_sent += c->stats.packets_sent;
    s.bytes_received += c->stats.bytes_received;
    s.bytes_sent += c->stats.bytes_sent;
    s.video_frames += c->stats.video_frames;
    s.audio_frames += c->stats.audio_frames;
  }
  return s;
}

std::uint16_t IngestServer::bound_port() const { return impl_->port; }

const IngestConfig& IngestServer::config() const { return impl_->config; }

void IngestServer::set_callbacks(IngestCallbacks cbs) { impl_->callbacks = std::move(cbs); }

}  // namespace velmora
