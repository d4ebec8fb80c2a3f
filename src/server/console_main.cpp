/*
 * Turns the command line into a running server and its outcome into an exit status. console_main
 * parses the options, resolves the host and passes both on to run_console, which sets up logging
 * and then stays in run_controller until the run ends. Errors in parsing or resolving return
 * before a runner exists.
 */
#include "server/console_main.h"

#include "common/error_text.h"
#include "common/logging.h"
#include "server/listen_address.h"
#include "server/server_runner.h"
#include "server/stream_controller.h"

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

namespace velmora {

ControllerConfig controller_config(const ConsoleOptions& options) {
  ControllerConfig config;
  config.bind_host = options.host;
  config.web_port = options.web_port;
  config.ingest_port = options.ingest_port;
  config.buffer_seconds = 120.0;
  return config;
}

void run_console(const ConsoleOptions& options, bool silent) {
  if (silent) {
    logging::set_silent(true);
  } else {
    logging::set_silent(false);
    logging::set_level(spdlog::level::info);
  }

  ServerRunner runner;
  // The callback borrows options and silent by reference; both outlive this call, which returns
  // only once the run is over.
  const bool interrupted = run_controller(runner, controller_config(options), true, [&] {
    if (!silent) {
      std::cout << console_banner(options);
      std::cout.flush();
    }
  });
  if (interrupted && !silent) {
    std::cout << "\nShutting down...\n";
    std::cout.flush();
  }
}

int console_main(int argc, char** argv) {
  CLI::App app{"Velmora Server"};
  ConsoleOptions options;
  app.add_option("--host", options.host,
                 "Address or name of the HTTP server and the RTMP ingest (0.0.0.0: every interface)");
  app.add_option("--web-port", options.web_port, "HTTP port")->check(CLI::Range(1, 65535));
  app.add_option("--ingest-port", options.ingest_port, "RTMP ingest port")->check(CLI::Range(1, 65535));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help, where exit prints the help and gives 0; its various nonzero
    // codes all become 2.
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  // A host that cannot be listened on is refused before anything starts, naming it.
  try {
    // The resolved address replaces the name, so the controller's bind address and the banner come
    // from the same value.
    options.host = listen_address::resolve(options.host);
  } catch (const listen_address::Refused& e) {
    std::cerr << "velmora-server: " << e.what() << "\n";
    return 2;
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
