#include "server/stream_controller.h"

#include "common/error_text.h"
#include "common/logging.h"
#include "server/controller_detail.h"
#include "ring_buffer/media_sync_buffer.h"
#include "rtmp_server/ingest_connection.h"
#include "rtmp_server/ingest_server.h"
#include "server/http_server.h"
#include "server/listen_address.h"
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

json StreamController::status_report() {
  const auto rtmp_stats = ingest_server_->stats();
  const auto buffer_stats = media_buffer_->figures();
  const DelayQueue::Stats& video = buffer_stats.video;
  const DelayQueue::Stats& audio = buffer_stats.audio;

  std::string overlay_mode = "live";
  if (!connected_)
    overlay_mode = "disconnected";
  else if (media_buffer_->is_buffering())
    overlay_mode = "building_delay";
  else if (delay_ms_ > 0)
    overlay_mode = "delayed";

  const auto frames_sent = static_cast<std::int64_t>(video.frames_sent + audio.frames_sent);
  // Packets the buffer removed without ever sending them because something failed: by age, or
  // over its memory budget. The stream's totals run on after its encoder has left.
  const auto frames_dropped = static_cast<std::int64_t>(
      ended_stream_dropped_ + video.frames_dropped + audio.frames_dropped + video.frames_dropped_over_budget +
      audio.frames_dropped_over_budget);
  // What the streamer's own delay changes discarded: the buffer's cuts, and the pictures that
  // waited for a keyframe after the jump they made. Not a loss.
  const auto packets_cut =
      static_cast<std::int64_t>(ended_stream_cut_ + video.frames_cut + audio.frames_cut) + output_.cut();
  // Losses are counted where they happen (buffer drops, and released packets that never reached
  // the relay's socket), so the figures are the same however often anyone polls. The total covers
  // the whole stream; the percentage only the last few seconds, so that it recovers with it.
  const std::int64_t forward_lost = output_.lost();
  const std::int64_t total_packets_lost = frames_dropped + forward_lost;
  const double packet_loss_pct = output_.loss_window().loss_pct();

  auto relay = this->relay();
  json report;
  report["is_connected"] = connected_;
  report["is_running"] = running_;
  report["mode"] = mode_;
  report["overlay_mode"] = overlay_mode;
  report["target_delay_ms"] = delay_ms_;
  report["current_delay_ms"] = video.applied_delay_ms;
  report["is_building"] = media_buffer_->is_buffering();
  report["packets_received"] = static_cast<std::int64_t>(rtmp_stats.packets_received);
  report["packets_sent"] = frames_sent;
  report["packets_dropped"] = frames_dropped;
  report["packets_lost_total"] = total_packets_lost;
  report["forward_gap_packets"] = forward_lost;
  report["packet_loss_pct"] = packet_loss_pct;
  report["bytes_received"] = static_cast<std::int64_t>(rtmp_stats.bytes_received);
  report["bytes_sent"] = static_cast<std::int64_t>(rtmp_stats.bytes_sent);
  report["video_frames"] = static_cast<std::int64_t>(rtmp_stats.video_frames);
  report["audio_frames"] = static_cast<std::int64_t>(rtmp_stats.audio_frames);
  report["buffer_duration_ms"] = video.span_ms;
  report["start_time"] = started_at_ ? json(*started_at_) : json(nullptr);
  report["uptime_seconds"] = started_at_ ? json(wall_now() - *started_at_) : json(0);
  report["version"] = VERSION;
  report["is_forwarding"] = output_.is_forwarding_now();
  report["twitch_server"] = destination_url();
  report["has_stream_key"] = !stream_key_.empty();
  // The relay's figures stay visible for as long as a reconnection runs, even between relays.
  if (relay || reconnection_running()) {
    const bool is_reconnecting = reconnection_running();
    const auto relay_stats = relay ? relay->stats() : RelayStats{};
    auto error = connection_error();
    report["is_reconnecting"] = is_reconnecting;
    report["reconnect_attempts"] = is_reconnecting ? reconnect_attempts_ : 0;
    report["last_connection_error"] = error ? json(*error) : json(nullptr);
    report["forward_server"] = destination_url();
    report["forward_packets_sent"] = relay_stats.packets_sent;
    report["forward_bytes_sent"] = relay_stats.bytes_sent;
    report["forward_packets_dropped"] = relay_stats.packets_dropped;
  }
  report["ingest_address"] = ingest_address();
  // The buffer's memory budget is cutting packets the delay needs (either medium).
  report["delay_limited_by_memory"] = video.delay_limited_by_memory || audio.delay_limited_by_memory;
  report["build_remaining_ms"] = media_buffer_->build_remaining_ms();
  // Connected but not yet forwarding is a delay still filling at the stream's start, not an outage.
  report["destination_connected"] = relay != nullptr && relay->is_connected();
  // Nothing of the stream has reached the destination yet and nothing is lost, while its first
  // connection is made (what is released meanwhile waits for it) or once it is made: viewers will
  // get the stream from its start. False once anything was written (forwarding has begun) or lost
  // (the wait overflowed, the connection failed, the buffer dropped something).
  const bool first_connection = output_.holding_for_first_connection() || (relay && relay->is_connected());
  report["first_seconds_held"] =
      connected_ && first_connection && output_.written() == 0 && output_.lost() == 0 && frames_dropped == 0;
  // The longest delay memory holds at the stream's current rate; a target above it gives viewers
  // nothing once the buffer is full.
  const auto longest = longest_delay_held_ms();
  report["longest_delay_held_ms"] = longest ? json(*longest) : json(nullptr);
  // ingest_address names the loopback address then; other machines use this one's own.
  report["ingest_every_interface"] = listen_address::every_interface(config_.bind_host);
  report["packets_cut_total"] = packets_cut;
  // How far behind live the content is that the destination gets now: while a build runs each
  // arriving message goes out live, whatever the delay in force; none without an encoder.
  report["viewers_delay_ms"] = !connected_ ? json(nullptr)
                               : media_buffer_->is_buffering() ? json(0)
                                                               : json(video.delay_ms);
  return report;
}

std::string StreamController::ingest_address() const {
  const std::string host = listen_address::url_host(listen_address::reachable(config_.bind_host));
  // Port 0 lets the system choose: the port the ingest got is the one in use.
  const std::uint16_t port = config_.ingest_port != 0 ? config_.ingest_port : ingest_server_->bound_port();
  return "rtmp://" + host + ":" + std::to_string(port) + "/live";
}

std::optional<std::int64_t> StreamController::longest_delay_held_ms() const {
  if (!connected_) return std::nullopt;
  return velmora::longest_delay_held_ms(intake_rate_.bytes_per_second(true), media_buffer_->video_queue().max_bytes(),
                                        intake_rate_.bytes_per_second(false), media_buffer_->audio_queue().max_bytes());
}

}  // namespace velmora
