#include "server/stream_controller.h"

#include "common/error_text.h"
#include "common/logging.h"
#include "server/controller_detail.h"
#include "ring_buffer/media_sync_buffer.h"
#include "rtmp_server/ingest_connection.h"
#include "rtmp_server/ingest_server.h"
#include "server/http_server.h"
#include "server/settings_document.h"
#include "server/static_dir.h"
#include "server/status_math.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <limits>

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using json = nlohmann::ordered_json;

namespace velmora {
using namespace controller_detail;
// ---------------------------------------------------------------------------------------------
// Construction and lifecycle

StreamController::StreamController(asio::any_io_executor ex, ControllerConfig config, RelayFactory relay_factory)
    : ex_(ex), config_(std::move(config)), relay_factory_(std::move(relay_factory)) {
  if (!relay_factory_) relay_factory_ = relay_forwarder_factory(ex_);

  json doc = read_settings();
  if (auto it = doc.find("twitch_server"); it != doc.end() && it->is_string()) ingest_host_setting_ = it->get<std::string>();
  stream_key_ = config_.stream_key.value_or("");

  if (auto it = doc.find("overlay"); it != doc.end() && it->is_object())
    widget_settings_ = *it;
  else
    widget_settings_ = json{{"position", "top-right"}, {"size", "medium"}};

  media_buffer_ = std::make_unique<MediaSyncBuffer>(
      config_.buffer_seconds, 0, [this](const Packet& p) { send_video(p); },
      [this](const Packet& p) { send_audio(p); });

  IngestConfig ic;
  ic.bind_host = config_.bind_host;
  ic.bind_port = config_.ingest_port;
  ic.relay_url = config_.relay_url;
  ic.broadcast_key = config_.stream_key;
  ic.buffer_seconds = config_.buffer_seconds;

  // The intake and the key and connect handlers never wait: they run at the call and hand back a
  // finished awaitable, so no coroutine frame refers to these closures.
  IngestCallbacks cb;
  cb.on_video = [this](SharedBytes d, std::uint32_t ts) {
    recv_video(std::move(d), ts);
    return finished();
  };
  cb.on_audio = [this](SharedBytes d, std::uint32_t ts) {
    recv_audio(std::move(d), ts);
    return finished();
  };
  cb.on_metadata = [this](SharedBytes d, std::uint32_t ts) { return on_meta_received(std::move(d), ts); };
  cb.on_connect = [this](IngestConnection& conn) {
    on_connected(&conn, conn.stats.client_ip);
    return finished();
  };
  cb.on_disconnect = [this](IngestConnection& conn) { return on_disconnected(&conn); };
  cb.on_stream_key = [this](std::string key) {
    on_key_received(key);
    return finished();
  };
  ingest_server_ = std::make_unique<IngestServer>(ex_, std::move(ic), std::move(cb));

  web_app_ = std::make_shared<http::Router>();
  init_routes();
  init_cors();
}

StreamController::~StreamController() {
  if (media_buffer_) media_buffer_->stop();
}

void StreamController::spawn_later(asio::awaitable<void> aw) {
  // post, then spawn: the task never runs inline inside the caller (which may hold a queue's lock).
  asio::post(ex_, [ex = ex_, aw = std::make_shared<asio::awaitable<void>>(std::move(aw))]() mutable {
    asio::co_spawn(ex, std::move(*aw), asio::detached);
  });
}

asio::awaitable<void> StreamController::start() {
  if (running_) co_return;
  running_ = true;
  event_loop_known_.store(true, std::memory_order_release);
  log()->info("Starting Velmora server on http://{}:{}", config_.bind_host, config_.web_port);
  spawn_later(run_rtmp_server());
}

asio::awaitable<void> StreamController::run_rtmp_server() {
  try {
    co_await ingest_server_->start();
  } catch (...) {
    auto e = std::current_exception();
    if (net::is_cancellation(e)) throw;
    log()->error("RTMP server error: {}", exception_text(e));
  }
}

asio::awaitable<void> StreamController::stop() {
  running_ = false;
  co_await ingest_server_->stop();
  media_buffer_->stop();
  log()->info("Velmora server stopped");
}

// ---------------------------------------------------------------------------------------------
// Ingest events and media intake

void StreamController::on_connected(const void* conn_id, const std::optional<std::string>& client_ip) {
  encoder_connections_.insert(conn_id);
  connected_ = true;
  started_at_ = wall_now();
  // Emptying the buffer also puts a delay raised while no encoder was connected in force, so it
  // holds from the first packet.
  media_buffer_->reset_stats();
  relay_buffer_sent_base_ = 0;
  forward_gap_total_ = 0;
  mode_ = delay_ms_ == 0 ? "live" : "building_delay";
  log()->info("OBS connected from {}", client_ip.value_or("None"));
  media_buffer_->start();
}

asio::awaitable<void> StreamController::on_disconnected(const void* conn_id) {
  // Only an encoder that completed its handshake can end the stream: a stray client (a port
  // scanner, an HTTP request sent to the ingest port) must not tear down a running stream.
  if (encoder_connections_.erase(conn_id) == 0) {
    log()->debug("Connection ended before its handshake completed; stream unchanged");
    co_return;
  }
  connected_ = false;
  mode_ = "disconnected";
  log()->info("OBS disconnected");
  media_buffer_->stop();
  forward_gap_total_ = 0;
  if (!retry_task_.done()) {
    log()->info("Cancelling Twitch reconnection task due to OBS disconnect");
    net::Task task = retry_task_;
    task.cancel();
    co_await task.join();
  }
  if (auto relay = relay_.load()) {
    // Forwarding tasks queued before the buffer stopped must not reach the destination after
    // the relay has unpublished: a destination may take such a late frame as a new publication.
    closing_relay_ = relay;
    co_await relay->disconnect();
    closing_relay_.reset();
    clear_relay_if(relay);
  }
  fail_count_ = 0;
  relay_started_at_.reset();
}

asio::awaitable<void> StreamController::on_meta_received(SharedBytes data, std::uint32_t) {
  stream_meta_ = data;
  log()->info("Metadata received from OBS ({} bytes)", data.size());
  auto relay = relay_.load();
  if (relay && relay->is_connected()) co_await relay->send_metadata(std::move(data));
}

void StreamController::recv_video(SharedBytes data, std::uint32_t timestamp) {
  bool is_sequence_header = false;
  if (data.size() >= 2) {
    const int frame_type = (data[0] >> 4) & 0x0F;
    const int codec_id = data[0] & 0x0F;
    const int avc_packet_type = data[1];
    if (frame_type == 1 && avc_packet_type == 0) {
      is_sequence_header = true;
      video_init_frame_ = data;
      log()->info("Video sequence header captured ({} bytes, codec={})", data.size(), codec_id);
      auto relay = relay_.load();
      if (relay && relay->is_connected()) {
        spawn_later(send_video_header(relay, data));
        log()->info("Video sequence header sent to Twitch immediately");
      }
    }
  }
  if (!is_sequence_header) {
    Packet p;
    p.data = std::move(data);
    p.media_type = "video";
    p.pts = timestamp;
    media_buffer_->enqueue_video(std::move(p));
  }
  if (!media_buffer_->is_buffering() && delay_ms_ > 0) mode_ = "delayed";
}

void StreamController::recv_audio(SharedBytes data, std::uint32_t timestamp) {
  bool is_sequence_header = false;
  if (data.size() >= 2) {
    const std::uint8_t first_byte = data[0];
    const int sound_format = (first_byte >> 4) & 0x0F;
    if (sound_format == 10) {
      if (data[1] == 0) {
        is_sequence_header = true;
        audio_init_frame_ = data;
        log()->info("Standard AAC audio sequence header captured ({} bytes)", data.size());
        auto relay = relay_.load();
        if (relay && relay->is_connected()) {
          spawn_later(send_audio_header(relay, data));
          log()->info("AAC audio sequence header sent to Twitch immediately");
        }
      }
    } else if (first_byte & 0x80) {
      const int packet_type = (first_byte >> 4) & 0x07;
      if (log()->should_log(spdlog::level::debug))
        log()->debug("Enhanced RTMP audio: first_byte=0x{:02X}, packet_type={}, len={}", first_byte, packet_type,
                     data.size());
      if (data.size() >= ENHANCED_RTMP_MIN_HEADER_SIZE && data[1] == ENHANCED_RTMP_SEQUENCE_HEADER) {
        is_sequence_header = true;
        audio_init_frame_ex_ = data;
        log()->info("Enhanced audio sequence header captured ({} bytes, type={})", data.size(), packet_type);
        auto relay = relay_.load();
        if (relay && relay->is_connected()) {
          spawn_later(send_audio_header(relay, data));
          log()->info("Enhanced audio sequence header sent to Twitch immediately");
        }
      }
    }
  }
  if (!is_sequence_header) {
    Packet p;
    p.data = std::move(data);
    p.media_type = "audio";
    p.pts = timestamp;
    media_buffer_->enqueue_audio(std::move(p));
  }
}

// ---------------------------------------------------------------------------------------------
// Delayed output to the relay

void StreamController::send_video(const Packet& frame) {
  auto relay = relay_.load();
  const bool connected = relay && relay->is_connected();
  const bool loop = event_loop_known_.load(std::memory_order_acquire);
  if (relay && connected && loop) {
    asio::post(ex_, [this, frame]() {
      asio::co_spawn(ex_, forward_video(frame), [](std::exception_ptr e) { log_future_error("_forward_video", e); });
    });
    return;
  }
  log()->debug("Video not forwarded: forwarder={}, connected={}, loop={}", py_bool(relay != nullptr), py_bool(connected),
               py_bool(loop));
}

void StreamController::send_audio(const Packet& frame) {
  auto relay = relay_.load();
  if (relay && relay->is_connected() && event_loop_known_.load(std::memory_order_acquire)) {
    asio::post(ex_, [this, frame]() {
      asio::co_spawn(ex_, forward_audio(frame), [](std::exception_ptr e) { log_future_error("_forward_audio", e); });
    });
  }
}

void StreamController::log_future_error(const std::string& label, std::exception_ptr error) {
  if (!error || net::is_cancellation(error)) return;
  log()->error("{} error: {}", label, exception_text(error));
}

std::int64_t StreamController::forward_timestamp() {
  const auto now = Clock::now();
  if (!relay_started_at_) relay_started_at_ = now;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *relay_started_at_).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

asio::awaitable<void> StreamController::forward_video(Packet frame) {
  auto relay = relay_.load();
  if (!relay || relay == closing_relay_) co_return;
  const std::int64_t ts = forward_timestamp();
  const bool success = co_await relay->send_video(frame.data, ts);
  if (success) {
    fail_count_ = 0;
    co_return;
  }
  ++fail_count_;
  // A relay that has been replaced meanwhile says nothing about the current one.
  if (relay_.load() != relay) co_return;
  if (!relay->is_connected() && !reconnection_running()) {
    // The destination is gone: later packets would be dropped uncounted, so waiting for ten
    // failures could wait forever.
    log()->warn("Video send failed {} times consecutively, triggering reconnection", fail_count_);
    co_await handle_connection_failure(relay);
  } else if (fail_count_ >= max_fails_) {
    log()->warn("Video send failed {} times consecutively, triggering reconnection", fail_count_);
    co_await handle_connection_failure(relay);
  }
}

asio::awaitable<void> StreamController::forward_audio(Packet frame) {
  auto relay = relay_.load();
  if (!relay || relay == closing_relay_) co_return;
  const std::int64_t ts = forward_timestamp();
  const bool success = co_await relay->send_audio(frame.data, ts);
  if (success) co_return;
  if (fail_count_ == 0) log()->debug("Audio send failed, but waiting for video failure confirmation");
  // An audio send can be the first to find the destination gone; from then on every packet is
  // dropped before it could fail, so no video failure would ever confirm the loss.
  if (relay_.load() == relay && !relay->is_connected() && !reconnection_running()) {
    log()->warn("Audio send found the Twitch connection closed, triggering reconnection");
    co_await handle_connection_failure(relay);
  }
}

// ---------------------------------------------------------------------------------------------
// Relay connection and reconnection

bool StreamController::clear_relay_if(const std::shared_ptr<RelayLink>& expected) {
  auto e = expected;
  if (relay_.compare_exchange_strong(e, nullptr)) {
    relaying_ = false;
    return true;
  }
  return false;
}

void StreamController::on_key_received(const std::string& broadcast_key) {
  stream_key_ = broadcast_key;
  log()->info("Stream key received from OBS");
  if (!ingest_url().empty() && !broadcast_key.empty()) spawn_later(connect_to_twitch());
}

asio::awaitable<void> StreamController::connect_to_twitch() {
  auto previous = relay_.load();
  std::shared_ptr<RelayLink> mine;
  try {
    const std::string twitch_url = ingest_url();
    log()->info("Connecting to Twitch: {}", twitch_url);
    mine = relay_factory_(twitch_url, stream_key_);
    auto old = relay_.exchange(mine);
    if (old) {
      // The destination must never see two publishers with one key: close the old one now.
      old->close_now();
      // A reconnection of the old relay must not hold up the recovery of the new one.
      if (!retry_task_.done()) retry_task_.cancel();
    }
    const bool success = co_await mine->connect();
    if (relay_.load() != mine) {
      // A newer stream key replaced this relay while it connected.
      mine->close_now();
      co_return;
    }
    if (!success) {
      log()->error("Failed to connect to Twitch");
      clear_relay_if(mine);
      co_return;
    }
    relaying_ = true;
    log()->info("Forwarding to Twitch enabled");
    reset_relay_baselines();
    if (!stream_meta_.empty()) {
      log()->info("Sending stored metadata to Twitch");
      co_await mine->send_metadata(stream_meta_);
    }
    if (!video_init_frame_.empty()) {
      log()->info("Sending stored video sequence header to Twitch ({} bytes)", video_init_frame_.size());
      co_await mine->send_video(video_init_frame_, 0);
    }
    if (!audio_init_frame_.empty()) {
      log()->info("Sending stored AAC audio sequence header to Twitch ({} bytes)", audio_init_frame_.size());
      co_await mine->send_audio(audio_init_frame_, 0);
    }
    if (!audio_init_frame_ex_.empty()) {
      log()->info("Sending stored Enhanced audio sequence header to Twitch ({} bytes)", audio_init_frame_ex_.size());
      co_await mine->send_audio(audio_init_frame_ex_, 0);
    }
  } catch (...) {
    auto e = std::current_exception();
    if (net::is_cancellation(e)) throw;
    log()->error("Error connecting to Twitch: {}", exception_text(e));
    if (mine) {
      clear_relay_if(mine);
    } else if (previous && clear_relay_if(previous)) {
      // The relay for the new key could not even be made: the old one must not go on publishing.
      previous->close_now();
    }
  }
}

asio::awaitable<void> StreamController::handle_connection_failure(std::shared_ptr<RelayLink> relay) {
  if (!retry_task_.done()) {
    log()->debug("Reconnection already in progress");
    co_return;
  }
  log()->warn("Twitch connection lost, attempting to reconnect...");
  relaying_ = false;
  fail_count_ = 0;
  retry_task_ = net::Task::spawn(ex_, reconnect_to_twitch(std::move(relay)));
}

asio::awaitable<void> StreamController::reconnect_to_twitch(std::shared_ptr<RelayLink> relay) {
  if (!relay) {
    log()->error("No forwarder instance available for reconnection");
    co_return;
  }
  try {
    const bool success = co_await relay->reconnect();
    if (relay_.load() != relay) {
      // Replaced by a new stream key meanwhile: leave the new relay alone.
      if (success) relay->close_now();
      co_return;
    }
    if (success) {
      log()->info("Successfully reconnected to Twitch");
      relaying_ = true;
      reset_relay_baselines();
      if (!video_init_frame_.empty()) {
        log()->info("Resending video sequence header after reconnection");
        co_await relay->send_video(video_init_frame_, 0);
      }
      if (!audio_init_frame_.empty()) {
        log()->info("Resending AAC audio sequence header after reconnection");
        co_await relay->send_audio(audio_init_frame_, 0);
      }
      if (!audio_init_frame_ex_.empty()) {
        log()->info("Resending Enhanced audio sequence header after reconnection");
        co_await relay->send_audio(audio_init_frame_ex_, 0);
      }
      if (!stream_meta_.empty()) {
        log()->info("Resending metadata after reconnection");
        co_await relay->send_metadata(stream_meta_);
      }
      if (relay_.load() == relay) relay_started_at_ = Clock::now();
    } else {
      log()->error("Failed to reconnect to Twitch after all attempts");
      clear_relay_if(relay);
    }
  } catch (...) {
    auto e = std::current_exception();
    if (net::is_cancellation(e)) throw;
    log()->error("Error during Twitch reconnection: {}", exception_text(e));
    if (relay_.load() == relay) relaying_ = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Delay commands

void StreamController::change_delay(std::int64_t delay_ms) {
  const std::int64_t old_delay = delay_ms_;
  delay_ms_ = delay_ms;
  media_buffer_->set_delay_ms(delay_ms);
  if (delay_ms == 0)
    mode_ = connected_ ? "live" : "disconnected";
  else if (delay_ms > old_delay)
    mode_ = "building_delay";
  else
    mode_ = "delayed";
  log()->info("Delay set to {}ms, mode: {}", delay_ms, mode_);
}

void StreamController::goto_live() {
  change_delay(0);
  media_buffer_->reset_to_live();
}

}  // namespace velmora
