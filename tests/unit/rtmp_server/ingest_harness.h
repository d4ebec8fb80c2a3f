/*
 * Runs a test body, written as a coroutine, against a live ingest server over loopback and keeps
 * what the server reports. with_server starts the server with the Recorder's callbacks, awaits the
 * body, then stops the server, all driven by one io_context. Callbacks and body share the
 * Recorder's plain fields without locks, so a body polls them through eventually, which yields to
 * the loop between checks.
 */
#pragma once
// Runs one test coroutine against an IngestServer on 127.0.0.1 (free port) and records every
// callback it makes.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <functional>
#include <string>
#include <vector>

#include "common/logging.h"
#include "rtmp_server/ingest_connection.h"
#include "rtmp_server/ingest_server.h"
#include "ingest_script_client.h"

namespace velmora::testing {

// Listening on 127.0.0.1 at `port` (0: any free port).
inline IngestConfig loopback_config(int port = 0) {
  IngestConfig c;
  c.bind_port = port;
  return c;
}

struct Media {
  std::vector<std::uint8_t> body;
  std::uint32_t timestamp;
};

struct Recorder {
  std::vector<Media> video, audio, metadata;
  std::string events;  // 'v' video, 'a' audio, 'c' caught up, in the order they came
  std::vector<std::string> keys;
  int connects = 0;
  int disconnects = 0;
  std::vector<bool> disconnect_handshake_completed;
  std::vector<std::optional<std::string>> connect_ips;
  bool connected_flag_seen_in_connect = false;
  // Optional failures to raise from callbacks.
  std::string fail_stream_key_with, fail_connect_with;
  std::exception_ptr fail_audio_with;

  // The lambdas capture this, so the Recorder must stay at its address and outlive the server that
  // holds them.
  IngestCallbacks callbacks() {
    IngestCallbacks c;
    c.on_video = [this](SharedBytes b, std::uint32_t ts) -> asio::awaitable<void> {
      video.push_back({{b.span().begin(), b.span().end()}, ts});
      events += 'v';
      co_return;
    };
    c.on_audio = [this](SharedBytes b, std::uint32_t ts) -> asio::awaitable<void> {
      audio.push_back({{b.span().begin(), b.span().end()}, ts});
      events += 'a';
      // Raised after the frame is recorded, so a test sees the failing frame in audio and events
      // as well.
      if (fail_audio_with) std::rethrow_exception(fail_audio_with);
      co_return;
    };
    c.on_caught_up = [this] { events += 'c'; };
    c.on_metadata = [this](SharedBytes b, std::uint32_t ts) -> asio::awaitable<void> {
      metadata.push_back({{b.span().begin(), b.span().end()}, ts});
      co_return;
    };
    c.on_stream_key = [this](std::string k) -> asio::awaitable<void> {
      keys.push_back(k);
      if (!fail_stream_key_with.empty()) throw std::runtime_error(fail_stream_key_with);
      co_return;
    };
    c.on_connect = [this](IngestConnection& conn) -> asio::awaitable<void> {
      ++connects;
      connect_ips.push_back(conn.stats.client_ip);
      connected_flag_seen_in_connect = conn.stats.is_connected && conn.is_running();
      if (!fail_connect_with.empty()) throw std::runtime_error(fail_connect_with);
      co_return;
    };
    c.on_disconnect = [this](IngestConnection& conn) -> asio::awaitable<void> {
      ++disconnects;
      disconnect_handshake_completed.push_back(conn.handshake_completed());
      co_return;
    };
    return c;
  }
};

// Waits (polling the loop) until `pred` holds or `timeout` passes.
inline asio::awaitable<bool> eventually(std::function<bool()> pred, std::chrono::milliseconds timeout = 3000ms) {
  // The predicate is tested before the deadline, so a condition that already holds returns true
  // without suspending.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await sleep_for(5ms);
  }
  co_return true;
}

using ServerBody = std::function<asio::awaitable<void>(IngestServer&)>;

inline void with_server(Recorder& rec, ServerBody body, IngestConfig config = loopback_config()) {
  asio::io_context io;
  // Declared after io, so the server is destroyed before the loop whose executor it uses.
  IngestServer server(io.get_executor(), config, rec.callbacks());
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await server.start();
    try {
      co_await body(server);
    } catch (...) {
      // The exception is kept for later: co_await is not allowed in a catch handler, and the
      // server must be stopped after a failed body too.
      failure = std::current_exception();
    }
    co_await server.stop();
    finished = true;
  }, asio::detached);
  // Returns early once the loop has no work left; the 60 seconds only bound a test that hangs.
  io.run_for(std::chrono::seconds(60));
  // Comes before the assertion so that the body's own exception is what the test reports.
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(finished) << "test coroutine did not finish";
}

}  // namespace velmora::testing
