#pragma once
// The real ServerHost: the stream controller and its HTTP server on one event loop.

#include "desktop_app/platform.h"
#include "server/server_runner.h"
#include "server/stream_controller.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace velmora::desktop {

// One GET of http://<host>:<port>/api/status with a 1 s time-out; true on status 200.
bool status_answers(const std::string& host, std::uint16_t port);

class ControllerHost : public ServerHost {
 public:
  explicit ControllerHost(ControllerConfig config) : config_(std::move(config)) {}

  void run() override;
  void run_until_interrupted() override;
  void request_stop() override;
  Readiness wait_ready(std::chrono::duration<double> timeout) override;
  bool serving() const override { return serving_.load(); }

 private:
  void set_state(bool serving, bool ended);

  ControllerConfig config_;
  ServerRunner runner_;
  std::atomic<bool> serving_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  bool ended_ = false;  // guarded by mu_
};

}  // namespace velmora::desktop
