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

}  // namespace velmora
