#pragma once
// The HTTP listener on the server loop: one coroutine per connection, keep-alive, answers from a
// Router. It shares its loop with the ingest and the relay, so every client is bounded: body size,
// connection count, and the time a request may take to arrive.

#include "server/http_router.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace velmora::http {

struct HttpLimits {
  // Connections served at once. At the cap a new connection closes the connection that has waited
  // longest for a request to arrive: an idle keep-alive one, one silent since its accept, or one
  // whose request is still coming in. A request read whole is always answered. When no connection
  // waits (all are answering) the new one waits until one ends or waits again, and further ones
  // wait in the listen backlog.
  std::size_t max_connections = 64;
  // From the first byte awaited to the last byte of a request (also an idle keep-alive wait).
  std::chrono::milliseconds request_time = std::chrono::seconds(10);
  // Pause before accepting again after a failed accept (e.g. no descriptor left).
  std::chrono::milliseconds accept_retry = std::chrono::milliseconds(100);
};

class HttpServer {
 public:
  // No request of the control API comes near this; beyond it the answer is 413.
  static constexpr std::size_t kBodyLimit = 16 * 1024;

  using Limits = HttpLimits;

  HttpServer(boost::asio::any_io_executor ex, std::shared_ptr<const Router> router, Limits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening socket at once; throws when the address cannot be bound (e.g. in use).
  void listen(const std::string& host, std::uint16_t port);
  std::uint16_t bound_port() const;
  // Connections open right now.
  std::size_t connection_count() const;
  // Starts accepting on the loop; returns at once.
  void start();
  // Closes the listener and every open connection. Call on the loop thread.
  void stop();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora::http
