#pragma once
// The real ServerHost: the stream controller and its HTTP server on one event loop.

#include "desktop_app/platform.h"
#include "server/stream_controller.h"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>

namespace velmora::desktop {

// One GET of http://<host>:<port>/api/status with a 1 s time-out; true on status 200.
bool status_answers(const std::string& host, std::uint16_t port);

class ControllerHost : public ServerHost {
 public:
  explicit ControllerHost(ControllerConfig config) : config_(std::move(config)) {}

  void run() override { serve(false); }
  void run_until_interrupted() override;
  void request_stop() override;
  bool wait_ready(std::chrono::duration<double> timeout) override;

  // How long the stopped controller's connections get to close in order (the relay unpublishing).
  static constexpr std::chrono::seconds kTeardown{3};

 private:
  // Returns true when ended by SIGINT/SIGTERM (only watched when `with_signals`).
  bool serve(bool with_signals);

  ControllerConfig config_;
  boost::asio::io_context io_{1};  // one thread runs it; others only post to it
  boost::asio::cancellation_signal cancel_;  // used on the loop's thread only
  std::function<void()> on_stop_request_;    // loop only: while serve() runs
  std::atomic<bool> stop_requested_{false};
};

}  // namespace velmora::desktop
