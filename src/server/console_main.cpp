#include "server/console_main.h"

#include "common/error_text.h"
#include "common/logging.h"
#include "server/stream_controller.h"

#include <CLI/CLI.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>

namespace asio = boost::asio;

namespace velmora {
void run_console(const ConsoleOptions& options, bool silent) {
  if (silent) {
    logging::set_silent(true);
  } else {
    logging::set_silent(false);
    logging::set_level(spdlog::level::info);
  }

  ControllerConfig config;
  config.bind_host = options.host;
  config.web_port = options.web_port;
  config.ingest_port = options.ingest_port;
  config.buffer_seconds = 120.0;

  // One thread runs the loop; the buffer's dispatch threads only post to it.
  asio::io_context io(1);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  StreamController controller(io.get_executor(), config);
  if (!silent) {
    std::cout << console_banner(options);
    std::cout.flush();
  }

  asio::cancellation_signal cancel;
  bool interrupted = false;
  std::exception_ptr failure;
  asio::co_spawn(io, run_server(controller), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   failure = e;
                   io.stop();
                 }));
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    interrupted = true;
    cancel.emit(asio::cancellation_type::terminal);
  });

  io.run();
  io.restart();
  signals.cancel();
  // Let the closed connections finish their teardown (the relay's graceful close) for a moment.
  if (!failure) io.run_for(std::chrono::seconds(3));
  io.stop();

  if (failure) std::rethrow_exception(failure);
  if (interrupted && !silent) {
    std::cout << "\nShutting down...\n";
    std::cout.flush();
  }
}

int console_main(int argc, char** argv) {
  CLI::App app{"Velmora Server"};
  ConsoleOptions options;
  app.add_option("--host", options.host, "Address of the HTTP server and the RTMP ingest");
  app.add_option("--web-port", options.web_port, "HTTP port")->check(CLI::Range(1, 65535));
  app.add_option("--ingest-port", options.ingest_port, "RTMP ingest port")->check(CLI::Range(1, 65535));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  try {
    run_console(options, false);
  } catch (const std::exception& e) {
    std::cerr << "velmora-server: " << exception_text(e) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace velmora
