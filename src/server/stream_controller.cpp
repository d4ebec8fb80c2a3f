#include "server/stream_controller.h"

#include "common/error_text.h"
#include "common/logging.h"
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
namespace {

auto& log() {
  static auto l = logging::get(logging::kServer);
  return l;
}

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

const char* py_bool(bool b) { return b ? "True" : "False"; }


std::int64_t counter(const json& stats, const char* key) {
  if (!stats.is_object()) return 0;
  auto it = stats.find(key);
  if (it == stats.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>()) : it->get<std::int64_t>();
}

const json& sub_map(const json& stats, const char* key) {
  static const json empty = json::object();
  if (!stats.is_object()) return empty;
  auto it = stats.find(key);
  return it == stats.end() ? empty : *it;
}

// Counting characters, not bytes: "***" and the last four characters of a longer key.
std::string mask_key(const std::string& key) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < key.size(); ++i)
    if ((static_cast<unsigned char>(key[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= 4) return "****";
  return "***" + key.substr(starts[starts.size() - 4]);
}

json parse_json_body(const http::Request& req) { return json::parse(http::body_text(req)); }

json error_body(const std::string& text) { return json{{"success", false}, {"error", text}}; }

asio::awaitable<void> finished() { co_return; }

asio::awaitable<http::Response> ready_response(http::Response res) { co_return res; }

asio::awaitable<void> send_video_header(std::shared_ptr<RelayLink> relay, SharedBytes data) {
  co_await relay->send_video(std::move(data), 0);
}

asio::awaitable<void> send_audio_header(std::shared_ptr<RelayLink> relay, SharedBytes data) {
  co_await relay->send_audio(std::move(data), 0);
}

}  // namespace

std::string mask_stream_key(const std::string& key) { return mask_key(key); }

std::int64_t delay_from_json(const json& value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return std::max<std::int64_t>(0, value.get<std::int64_t>());
  double d = value.get<double>();
  if (std::isnan(d) || d <= 0) return 0;
  if (d >= 9223372036854775807.0) return kMax;
  return static_cast<std::int64_t>(d);  // truncates toward zero
}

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
    p.timestamp = wall_now();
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
    p.timestamp = wall_now();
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

// ---------------------------------------------------------------------------------------------
// Status report

void StreamController::reset_relay_baselines() {
  json stats = media_buffer_->stats();
  relay_buffer_sent_base_ = counter(sub_map(stats, "video"), "frames_sent") + counter(sub_map(stats, "audio"), "frames_sent");
  if (auto relay = relay_.load()) {
    auto sent = status::safe_int_conversion(json(relay->stats().packets_sent), "relay.packets_sent");
    if (sent == 0) log()->debug("Relay baseline packets_sent is 0; relay stats may not be initialized yet");
  }
  last_forward_counters_.reset();
  forward_gap_total_ = 0;
}

json StreamController::status_report() {
  const auto rtmp_stats = ingest_server_->stats();
  const json buffer_stats = media_buffer_->stats();
  const json& video = sub_map(buffer_stats, "video");
  const json& audio = sub_map(buffer_stats, "audio");

  std::string overlay_mode = "live";
  if (!connected_)
    overlay_mode = "disconnected";
  else if (media_buffer_->is_buffering())
    overlay_mode = "building_delay";
  else if (delay_ms_ > 0)
    overlay_mode = "delayed";

  const std::int64_t frames_sent = counter(video, "frames_sent") + counter(audio, "frames_sent");
  const std::int64_t frames_sent_since_relay = status::clamped_delta(frames_sent, relay_buffer_sent_base_, "Buffer sent");
  const std::int64_t frames_dropped = counter(video, "frames_dropped") + counter(audio, "frames_dropped");
  const std::int64_t frames_received = counter(video, "frames_received") + counter(audio, "frames_received");
  const std::int64_t denom = frames_received > 0 ? frames_received : static_cast<std::int64_t>(rtmp_stats.packets_received);
  double packet_loss_pct = status::pct(frames_dropped, denom);
  double forward_gap_pct = 0.0;

  auto relay = relay_.load();
  if (relay && relay->is_connected()) {
    const auto relay_stats = relay->stats();
    const std::int64_t relay_packets_sent = status::safe_int_conversion(json(relay_stats.packets_sent), "relay.packets_sent");
    if (!last_forward_counters_) {
      last_forward_counters_ = json{{"buffer", frames_sent}, {"relay", relay_packets_sent}};
    } else {
      const std::int64_t prev_buf = counter(*last_forward_counters_, "buffer");
      const std::int64_t prev_relay = counter(*last_forward_counters_, "relay");
      const std::int64_t buf_raw_delta = frames_sent - prev_buf;
      const std::int64_t relay_raw_delta = relay_packets_sent - prev_relay;
      if (buf_raw_delta < 0 || relay_raw_delta < 0)
        log()->debug("Counter reset detected for interval loss calc (buf_delta={}, relay_delta={}); clamping to 0",
                     buf_raw_delta, relay_raw_delta);
      const std::int64_t buf_delta = std::max<std::int64_t>(0, buf_raw_delta);
      std::int64_t relay_delta = std::max<std::int64_t>(0, relay_raw_delta);
      const bool is_relay_warming_up = relay_delta == 0 && prev_relay == 0;
      if (buf_delta > 0 && !is_relay_warming_up) {
        if (relay_delta > buf_delta) {
          log()->warn("Relay delta ahead of buffer delta (relay_delta={}, buf_delta={}); capping for loss math.",
                      relay_delta, buf_delta);
          relay_delta = buf_delta;
        }
        const std::int64_t forward_gap = buf_delta - relay_delta;
        forward_gap_total_ += forward_gap;
        forward_gap_pct = status::pct(forward_gap, buf_delta);
      }
      last_forward_counters_ = json{{"buffer", frames_sent}, {"relay", relay_packets_sent}};
    }
  } else {
    last_forward_counters_.reset();
    forward_gap_total_ = 0;
  }

  const double forward_gap_total_pct = status::pct(forward_gap_total_, frames_sent_since_relay);
  const double effective_forward_gap_pct = std::max(forward_gap_total_pct, forward_gap_pct);
  packet_loss_pct = std::max(packet_loss_pct, effective_forward_gap_pct);
  const std::int64_t total_packets_lost = frames_dropped + forward_gap_total_;

  json report;
  report["is_connected"] = connected_;
  report["is_running"] = running_;
  report["mode"] = mode_;
  report["overlay_mode"] = overlay_mode;
  report["target_delay_ms"] = delay_ms_;
  report["current_delay_ms"] = counter(video, "applied_delay_ms");
  report["is_building"] = media_buffer_->is_buffering();
  report["packets_received"] = static_cast<std::int64_t>(rtmp_stats.packets_received);
  report["packets_sent"] = frames_sent;
  report["packets_dropped"] = frames_dropped;
  report["packets_lost_total"] = total_packets_lost;
  report["forward_gap_packets"] = forward_gap_total_;
  report["packet_loss_pct"] = packet_loss_pct;
  report["bytes_received"] = static_cast<std::int64_t>(rtmp_stats.bytes_received);
  report["bytes_sent"] = static_cast<std::int64_t>(rtmp_stats.bytes_sent);
  report["video_frames"] = static_cast<std::int64_t>(rtmp_stats.video_frames);
  report["audio_frames"] = static_cast<std::int64_t>(rtmp_stats.audio_frames);
  report["buffer_duration_ms"] = counter(video, "span_ms");
  report["start_time"] = started_at_ ? json(*started_at_) : json(nullptr);
  report["uptime_seconds"] = started_at_ ? json(wall_now() - *started_at_) : json(0);
  report["version"] = VERSION;
  report["is_forwarding"] = relaying_;
  report["twitch_server"] = ingest_url();
  report["has_stream_key"] = !stream_key_.empty();
  if (relay) {
    const bool is_reconnecting = relay->is_reconnecting();
    const auto relay_stats = relay->stats();
    auto error = relay->last_connection_error();
    report["is_forwarding"] = relay->is_connected();
    report["is_reconnecting"] = is_reconnecting;
    report["reconnect_attempts"] = is_reconnecting ? relay->reconnect_attempts() : 0;
    report["last_connection_error"] = error ? json(*error) : json(nullptr);
    report["forward_server"] = ingest_url();
    report["forward_packets_sent"] = relay_stats.packets_sent;
    report["forward_bytes_sent"] = relay_stats.bytes_sent;
  }
  return report;
}

// ---------------------------------------------------------------------------------------------
// Settings document and destination address

std::filesystem::path StreamController::get_settings_path() const { return settings::settings_path(); }

json StreamController::read_settings() const {
  const auto config_path = get_settings_path();
  try {
    json doc = settings::read_document(config_path);
    if (!doc.is_object()) {
      log()->error("Failed to load server config: the document is not a JSON object");
      return json::object();
    }
    return doc;
  } catch (const std::exception& e) {
    log()->error("Failed to load server config: {}", e.what());
    return json::object();
  }
}

void StreamController::write_settings() {
  const auto config_path = get_settings_path();
  try {
    settings::update_document(config_path, [this](json& doc) {
      doc["twitch_server"] = ingest_host_setting_;
      doc["overlay"] = widget_settings_;
    });
    log()->info("Server config saved to {}", config_path.string());
  } catch (const std::exception& e) {
    log()->error("Failed to save server config: {}", e.what());
  }
}

std::string StreamController::ingest_url() const {
  const std::string& server = ingest_host_setting_;
  if (server.empty()) return std::string("rtmp://") + DEFAULT_INGEST_HOST + "/app";
  std::string url = server.rfind("rtmp://", 0) == 0 ? server : "rtmp://" + server;
  const std::string suffix = "/app";
  if (url.size() < suffix.size() || url.compare(url.size() - suffix.size(), suffix.size(), suffix) != 0) url += suffix;
  return url;
}

// ---------------------------------------------------------------------------------------------
// HTTP application

namespace {

http::Handler sync_handler(std::function<http::Response(const http::Request&)> f) {
  return [f = std::move(f)](const http::Request& req) { return ready_response(f(req)); };
}

}  // namespace

void StreamController::init_routes() {
  using V = bhttp::verb;
  auto& app = *web_app_;
  app.add_route(V::post, "/api/set_delay", sync_handler([this](auto& r) { return api_delay_set(r); }));
  app.add_route(V::post, "/api/start", [this](const http::Request& r) { return api_start(r); });
  app.add_route(V::post, "/api/stop", [this](const http::Request& r) { return api_stop(r); });
  app.add_route(V::get, "/api/status", sync_handler([this](auto& r) { return api_status(r); }));
  app.add_route(V::post, "/api/skip_to_live", sync_handler([this](auto& r) { return api_skip(r); }));
  app.add_route(V::get, "/api/twitch_server", sync_handler([this](auto& r) { return api_ingest_get(r); }));
  app.add_route(V::post, "/api/twitch_server", sync_handler([this](auto& r) { return api_ingest_set(r); }));
  app.add_route(V::get, "/api/stream_key", sync_handler([this](auto& r) { return api_key_get(r); }));
  app.add_route(V::post, "/api/stream_key", sync_handler([this](auto& r) { return api_key_set(r); }));
  app.add_route(V::get, "/api/overlay_settings", sync_handler([this](auto& r) { return api_widget_get(r); }));
  app.add_route(V::post, "/api/overlay_settings", sync_handler([this](auto& r) { return api_widget_set(r); }));
  auto static_dir = get_static_dir();
  app.add_route(V::get, "/", sync_handler([this](auto&) { return serve_page("index.html"); }));
  app.add_route(V::get, "/stream", sync_handler([this](auto&) { return serve_page("obs.html"); }));
  app.add_route(V::get, "/dock", sync_handler([this](auto&) { return serve_page("dock.html"); }));
  app.add_static("/", static_dir);
}

void StreamController::init_cors() {
  const std::string port = std::to_string(config_.web_port);
  http::CorsPolicy policy;
  policy.allowed_origins.push_back("http://" + config_.bind_host + ":" + port);
  if (config_.bind_host != "localhost") policy.allowed_origins.push_back("http://localhost:" + port);
  web_app_->set_cors(std::move(policy));
}

http::Response StreamController::api_delay_set(const http::Request& req) {
  try {
    const std::string text = http::body_text(req);
    json data = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (data.is_discarded()) return http::json_reply(error_body("Invalid JSON"), bhttp::status::bad_request);
    if (!data.is_object()) throw std::runtime_error("request body must be a JSON object");
    json value = data.contains("delay_ms") ? data["delay_ms"] : json(0);
    if (!value.is_number() && !value.is_boolean())
      return http::json_reply(error_body("delay_ms must be a number"), bhttp::status::bad_request);
    const std::int64_t delay = delay_from_json(value);
    change_delay(delay);
    return http::json_reply(json{{"success", true}, {"delay_ms", delay}, {"mode", mode_}});
  } catch (const std::exception& e) {
    log()->error("Error setting delay: {}", e.what());
    return http::json_reply(error_body(e.what()), bhttp::status::internal_server_error);
  }
}

asio::awaitable<http::Response> StreamController::api_start(const http::Request&) {
  std::string failure;
  try {
    co_await start();
    co_return http::json_reply(json{{"success", true}, {"message", "Stream processing started"}});
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log()->error("Error starting: {}", failure);
  co_return http::json_reply(error_body(failure), bhttp::status::internal_server_error);
}

asio::awaitable<http::Response> StreamController::api_stop(const http::Request&) {
  std::string failure;
  try {
    co_await stop();
    co_return http::json_reply(json{{"success", true}, {"message", "Stream processing stopped"}});
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log()->error("Error stopping: {}", failure);
  co_return http::json_reply(error_body(failure), bhttp::status::internal_server_error);
}

http::Response StreamController::api_skip(const http::Request&) {
  try {
    goto_live();
    return http::json_reply(json{{"success", true}, {"message", "Skipped to live"}});
  } catch (const std::exception& e) {
    log()->error("Error skipping to live: {}", e.what());
    return http::json_reply(error_body(e.what()), bhttp::status::internal_server_error);
  }
}

http::Response StreamController::api_status(const http::Request&) { return http::json_reply(status_report()); }

http::Response StreamController::api_ingest_get(const http::Request&) {
  return http::json_reply(json{{"server", ingest_host_setting_}});
}

http::Response StreamController::api_ingest_set(const http::Request& req) {
  try {
    json data = parse_json_body(req);
    if (!data.is_object()) throw std::runtime_error("request body must be a JSON object");
    std::string server;
    if (auto it = data.find("server"); it != data.end()) {
      if (!it->is_string()) throw std::runtime_error("server must be text");
      server = it->get<std::string>();
    }
    ingest_host_setting_ = server;
    write_settings();
    if (!server.empty())
      log()->info("Twitch server set to: {}", server);
    else
      log()->info("Twitch server set to Auto (using {})", DEFAULT_INGEST_HOST);
    return http::json_reply(json{{"success", true}, {"server", ingest_host_setting_}, {"effective_server", ingest_url()}});
  } catch (const std::exception& e) {
    return http::json_reply(error_body(e.what()), bhttp::status::internal_server_error);
  }
}

http::Response StreamController::api_key_get(const http::Request&) {
  return http::json_reply(json{{"stream_key_masked", mask_key(stream_key_)}, {"has_key", !stream_key_.empty()}});
}

http::Response StreamController::api_key_set(const http::Request& req) {
  try {
    json data = parse_json_body(req);
    if (!data.is_object()) throw std::runtime_error("request body must be a JSON object");
    std::string key;
    if (auto it = data.find("stream_key"); it != data.end()) {
      if (!it->is_string()) throw std::runtime_error("stream_key must be text");
      key = it->get<std::string>();
    }
    stream_key_ = key;
    log()->info("Stream key {}", key.empty() ? "cleared" : "set");
    return http::json_reply(json{{"success", true}, {"has_key", !key.empty()}});
  } catch (const std::exception& e) {
    return http::json_reply(error_body(e.what()), bhttp::status::internal_server_error);
  }
}

http::Response StreamController::api_widget_get(const http::Request&) { return http::json_reply(widget_settings_); }

http::Response StreamController::api_widget_set(const http::Request& req) {
  try {
    json data = parse_json_body(req);
    if (!data.is_object()) throw std::runtime_error("request body must be a JSON object");
    if (auto it = data.find("position"); it != data.end()) widget_settings_["position"] = *it;
    if (auto it = data.find("size"); it != data.end()) widget_settings_["size"] = *it;
    write_settings();
    log()->info("Overlay settings saved: {}", widget_settings_.dump());
    return http::json_reply(json{{"success", true}, {"settings", widget_settings_}});
  } catch (const std::exception& e) {
    return http::json_reply(error_body(e.what()), bhttp::status::internal_server_error);
  }
}

http::Response StreamController::serve_page(const char* file) {
  auto dir = get_static_dir();
  if (!dir) return http::text_reply(bhttp::status::not_found, "");
  return http::file_reply(*dir / file);
}

// ---------------------------------------------------------------------------------------------
// Serving

asio::awaitable<void> run_server(StreamController& controller) {
  auto ex = co_await asio::this_coro::executor;
  http::HttpServer server(ex, controller.web_app());
  server.listen(controller.bind_host(), controller.web_port());
  server.start();
  log()->info("HTTP server started on http://{}:{}", controller.bind_host(), controller.web_port());
  co_await controller.start();

  std::exception_ptr failure;
  try {
    for (;;) {
      asio::steady_timer t(ex, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  } catch (...) {
    auto e = std::current_exception();
    if (!net::is_cancellation(e)) failure = e;
  }
  // The stop below must run even though this coroutine was cancelled.
  co_await asio::this_coro::reset_cancellation_state();
  co_await controller.stop();
  server.stop();
  if (failure) std::rethrow_exception(failure);
}

void StreamController::run() {
  asio::io_context io;
  // Catch the interrupt before the port opens, so that no interrupt can find the default action.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  http::HttpServer server(io.get_executor(), web_app_);
  server.listen(config_.bind_host, config_.web_port);
  server.start();
  log()->info("======== Running on http://{}:{} ======== (Press CTRL+C to quit)", config_.bind_host, config_.web_port);
  signals.async_wait([&](const boost::system::error_code&, int) {
    server.stop();
    io.stop();
  });
  io.run();
}

}  // namespace velmora
