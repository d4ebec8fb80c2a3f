// The HTTP request path: arbitrary bytes through the request parser with the server's limits,
// then through the controller's real route table (Host check, cross-origin policy, the API
// handlers, the static route). Settings are saved to a private temporary folder; no socket is
// opened for HTTP, and processing, when a request starts it, listens on a loopback port of the
// system's choosing.
#include "common/logging.h"
#include "server/http_server.h"
#include "server/stream_controller.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace bhttp = boost::beast::http;
using velmora::http::Request;
using velmora::http::Response;

struct World {
  std::filesystem::path folder;
  boost::asio::io_context io;
  std::unique_ptr<velmora::StreamController> controller;

  World() {
    char name[] = "/tmp/velmora-fuzz-XXXXXX";
    if (!::mkdtemp(name)) std::abort();
    folder = name;
    ::setenv("APPDATA", name, 1);
    ::setenv("HOME", name, 1);
    ::setenv("XDG_CONFIG_HOME", name, 1);
    velmora::logging::set_silent(true);
    velmora::ControllerConfig config;
    config.web_port = 3000;  // only names the Host values admitted; nothing listens on it
    config.ingest_port = 0;
    controller = std::make_unique<velmora::StreamController>(io.get_executor(), config);
  }
  ~World() {
    controller.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& w = world();
  bhttp::request_parser<bhttp::string_body> parser;
  parser.body_limit(velmora::http::HttpServer::kBodyLimit);
  parser.header_limit(64 * 1024);
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_done()) return 0;
  Request req = parser.release();

  bool done = false;
  boost::asio::co_spawn(w.io, w.controller->web_app()->handle(req), [&](std::exception_ptr e, Response) {
    if (e) std::abort();  // the router answers every failure itself
    done = true;
  });
  while (!done) {
    w.io.restart();
    w.io.run_one();
  }
  return 0;
}
