#pragma once
// The real ServerHost: the stream controller and its HTTP server on one event loop.

#include "desktop_app/platform.h"
#include "server/server_runner.h"
#include "server/stream_controller.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace velmora::desktop {

// One GET of http://<host>:<port>/api/status with a 1 s time-out; true on status 200.
bool status_answers(const std::string& host, std::uint16_t port);

class ControllerHost : public ServerHost {
 public:
  explicit ControllerHost(ControllerConfig config) : config_(std::move(config)) {}

  void run() override { run_controller(runner_, config_, false); }
  void run_until_interrupted() override;
  void request_stop() override { runner_.request_stop(); }
  bool wait_ready(std::chrono::duration<double> timeout) override;

 private:
  ControllerConfig config_;
  ServerRunner runner_;
};

}  // namespace velmora::desktop
