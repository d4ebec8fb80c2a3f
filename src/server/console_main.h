#pragma once
// The console entry of the server unit: runs the stream controller and its HTTP server on the
// calling thread until SIGINT or SIGTERM.

#include <cstdint>
#include <string>

namespace velmora {

struct ControllerConfig;

struct ConsoleOptions {
  std::string host = "127.0.0.1";
  std::uint16_t web_port = 3000;
  std::uint16_t ingest_port = 1935;
};

// The stream controller's configuration for these addresses (the console's and the desktop's).
ControllerConfig controller_config(const ConsoleOptions& options);

// The banner with the addresses that the server really uses (the default ones give the fixed text).
std::string console_banner(const ConsoleOptions& options);

// Sets up logging (nothing at all when `silent`), builds the controller, prints the banner and runs
// until interrupted; then prints "\nShutting down...". A failure such as an HTTP address in use
// is thrown after the loop has closed.
void run_console(const ConsoleOptions& options, bool silent = false);

// `velmora-server [--host H] [--web-port N] [--ingest-port N]`: exit status 0 after an interrupt,
// 2 for a command-line error (a host that does not resolve or is not this machine's among them),
// 1 when the server cannot run. A host name is listened on as the address it resolves to.
int console_main(int argc, char** argv);

}  // namespace velmora
