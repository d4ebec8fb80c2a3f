#pragma once
// A StreamController on a test io_context with scripted relays and a private settings folder.

#include "server/stream_controller.h"

#include "common/logging.h"
#include "fake_relay.h"
#include "ring_buffer/media_sync_buffer.h"
#include "support/test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

inline SharedBytes bytes(std::initializer_list<int> b) {
  std::vector<std::uint8_t> v;
  for (int x : b) v.push_back(static_cast<std::uint8_t>(x));
  return SharedBytes(std::move(v));
}

class ControllerFixture : public ::testing::Test {
 protected:
  ControllerFixture() : appdata_("APPDATA", dir_.path().c_str()) {}

  void SetUp() override { make(); }

  void TearDown() override {
    controller_.reset();
    logging::set_level(spdlog::level::info);
  }

  void make(ControllerConfig cfg = {}) {
    controller_.reset();
    cfg.ingest_port = 0;  // never the real 1935
    // Reconnection waits of seconds would only slow the tests down.
    if (cfg.reconnect_delays == ControllerConfig{}.reconnect_delays) cfg.reconnect_delays = {std::chrono::milliseconds(10)};
    if (cfg.web_port == 3000) cfg.web_port = free_port();
    controller_ = std::make_unique<StreamController>(
        io_.get_executor(), cfg, [this](const std::string& url, const std::string& key) -> std::shared_ptr<RelayLink> {
          if (factory_throws_) throw std::invalid_argument("invalid port in URL");
          auto r = std::make_shared<FakeRelay>(url, key);
          if (prepare_) prepare_(*r);
          relays_.push_back(r);
          return r;
        });
  }

  StreamController& c() { return *controller_; }

  // Runs the loop until `pred` holds or `timeout` passes; the delay buffer's threads post to it.
  template <class Pred>
  bool run_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  void run_for(std::chrono::milliseconds d) {
    run_until([] { return false; }, d);
  }

  // Runs one awaitable of the controller to its end on the loop.
  void run(boost::asio::awaitable<void> aw) {
    bool done = false;
    std::exception_ptr err;
    boost::asio::co_spawn(io_, std::move(aw), [&](std::exception_ptr e) {
      done = true;
      err = e;
    });
    ASSERT_TRUE(run_until([&] { return done; }, std::chrono::seconds(10)));
    if (err) std::rethrow_exception(err);
  }

  // Encoder connected, processing started (so the loop is known), a relay connected for `key`.
  std::shared_ptr<FakeRelay> connect_encoder_and_relay(const std::string& key = "live_key") {
    run(c().start());
    c().on_connected(&encoder_, std::string("127.0.0.1:50000"));
    c().on_key_received(key);
    const auto n = relays_.size();
    EXPECT_TRUE(run_until([&] { return relays_.size() > n && c().is_relaying(); }));
    return relays_.back();
  }

  // Connected as above, then `n` video packets (and with `audio` as many audio ones, alternating)
  // released at delay 0 and held by the relay as pending quick sends.
  std::shared_ptr<FakeRelay> release_held(int n, bool audio) {
    auto relay = connect_encoder_and_relay();
    relay->hold_quick_sends = true;
    for (int i = 0; i < n; ++i) {
      c().recv_video(bytes({0x17, 0x01, i}), 0);
      if (audio) c().recv_audio(bytes({0xAF, 0x01, i}), 0);
    }
    const std::size_t want = audio ? 2 * n : n;
    EXPECT_TRUE(run_until([&] { return relay->held.size() == want; }));
    return relay;
  }

  // Releases one packet as the buffer's dispatch thread does (video a keyframe, `tag` its third
  // byte) and runs the loop until the relay has taken or refused it.
  void release_one(bool video, int tag = 0) {
    Packet p{video ? bytes({0x17, 0x01, tag}) : bytes({0xAF, 0x01, tag}), 0, video ? "video" : "audio"};
    if (video)
      c().output().release_video(p);
    else
      c().output().release_audio(p);
    EXPECT_TRUE(run_until([&] { return c().output().in_flight() == 0; }));
  }

  nlohmann::ordered_json buffer_stats() { return c().media_buffer().stats(); }
  std::int64_t queued_received(const char* medium) {
    return buffer_stats()[medium]["frames_received"].get<std::int64_t>();
  }

  TempDir dir_;
  ScopedEnv appdata_;
  boost::asio::io_context io_;
  std::vector<std::shared_ptr<FakeRelay>> relays_;
  std::function<void(FakeRelay&)> prepare_;
  bool factory_throws_ = false;
  int encoder_ = 0;  // its address identifies the encoder's connection
  std::unique_ptr<StreamController> controller_;
};

}  // namespace velmora::test
