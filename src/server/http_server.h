#pragma once
// The HTTP listener on the server loop: one coroutine per connection, keep-alive, a 1 MiB request
// limit, answers from a Router.

#include "server/http_router.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace velmora::http {

class HttpServer {
 public:
  static constexpr std::size_t kBodyLimit = 1024 * 1024;

  HttpServer(boost::asio::any_io_executor ex, std::shared_ptr<const Router> router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening socket at once; throws when the address cannot be bound (e.g. in use).
  void listen(const std::string& host, std::uint16_t port);
  std::uint16_t bound_port() const;
  // Starts accepting on the loop; returns at once.
  void start();
  // Closes the listener and every open connection. Call on the loop thread.
  void stop();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora::http
