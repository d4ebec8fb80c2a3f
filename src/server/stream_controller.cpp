#include "server/stream_controller.h"

#include "common/error_text.h"
#include "common/log_text.h"
#include "common/logging.h"
#include "common/scope_exit.h"
#include "server/controller_detail.h"
#include "ring_buffer/media_sync_buffer.h"
#include "rtmp_server/ingest_connection.h"
#include "rtmp_server/ingest_server.h"
#include "rtmp_server/relay_outgoing_bound.h"
#include "rtmp_server/wire/message.h"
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
    : ex_(ex),
      config_(std::move(config)),
      relay_factory_(std::move(relay_factory)),
      output_(ex_, DelayedOutput::Owner{
                       .relay = [this] { return relay(); },
                       .recovering = [this] { return reconnection_running() || failure_handling_queued_; },
                       .connection_lost =
                           [this](std::shared_ptr<RelayLink> r) {
                             failure_handling_queued_ = true;
                             asio::co_spawn(ex_, handle_connection_failure(std::move(r)), [](std::exception_ptr e) {
                               if (e && !net::is_cancellation(e))
                                 log()->error("_handle_connection_failure error: {}", exception_text(e));
                             });
                           },
                       .ensure_relay = [this] { ensure_relay(); },
                   }) {
  if (!relay_factory_) relay_factory_ = relay_forwarder_factory(ex_);

  json doc = read_settings();
  if (auto it = doc.find("twitch_server"); it != doc.end() && it->is_string()) destination_setting_ = it->get<std::string>();
  stream_key_ = config_.stream_key.value_or("");

  if (auto it = doc.find("overlay"); it != doc.end() && it->is_object())
    overlay_settings_ = *it;
  else
    overlay_settings_ = json{{"position", "top-right"}, {"size", "medium"}};

  media_buffer_ = std::make_unique<MediaSyncBuffer>(
      config_.buffer_seconds, 0, [this](const Packet& p) { output_.release_video(p); },
      [this](const Packet& p) { output_.release_audio(p); });
  // Set before the first packet: from then on the buffer drops only inside an enqueue, which
  // reports what it dropped to the loss figure.
  media_buffer_->set_max_bytes(config_.buffer_max_bytes);
  // A decrease sends what became due at once, with the stream's own spacing: no more than the
  // relay's outgoing bound takes in one go, so that nothing of it is dropped on the way.
  media_buffer_->set_decrease_burst(static_cast<std::int64_t>(OutgoingBound::QUEUE_SECONDS * 1000),
                                    OutgoingBound::MAX_QUEUE_BYTES);

  IngestConfig ic;
  ic.bind_host = config_.bind_host;
  ic.bind_port = config_.ingest_port;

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
  cb.on_caught_up = [this] { on_ingest_caught_up(); };
  cb.on_metadata = [this](SharedBytes d, std::uint32_t ts) { return on_meta_received(std::move(d), ts); };
  // Only a connection that publishes drives the stream: a player or a stray client is left alone.
  cb.on_publish = [this](IngestConnection& conn) {
    return on_publish(&conn, conn.stats.client_ip, [weak = conn.weak_from_this()] {
      if (auto c = weak.lock()) c->close();
    });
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
  output_.loop_started();
  log()->info("Starting Velmora server on http://{}:{}", config_.bind_host, config_.web_port);
  co_await run_rtmp_server();
}

asio::awaitable<void> StreamController::run_rtmp_server() {
  std::exception_ptr failure;
  try {
    co_await ingest_server_->start();
  } catch (...) {
    failure = std::current_exception();
    if (net::is_cancellation(failure)) throw;
  }
  if (failure) {
    // A server that cannot receive must not claim to run: the caller learns why and stops.
    log()->error("RTMP server error: {}", exception_text(failure));
    running_ = false;
    std::rethrow_exception(failure);
  }
}

asio::awaitable<void> StreamController::stop() {
  running_ = false;
  if (!retry_task_.done()) retry_task_.cancel();
  co_await ingest_server_->stop();
  media_buffer_->stop();
  log()->info("Velmora server stopped");
}

// ---------------------------------------------------------------------------------------------
// Ingest events and media intake

asio::awaitable<void> StreamController::on_publish(const void* conn_id, std::optional<std::string> client_ip,
                                                   std::function<void()> close_connection) {
  if (publisher_ == conn_id) co_return;  // the encoder publishing again on its own connection
  // One stream change at a time: a takeover waits for a departure still being handled.
  while (stream_changing_) {
    asio::steady_timer pause(ex_, std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
  if (publisher_) {
    // Usually the encoder reconnecting before its old connection was seen dead: the old one goes
    // first, so that the destination never gets two streams at once.
    log()->info("Another encoder started publishing; closing the previous connection");
    auto close_old = std::move(close_publisher_);
    publisher_ = nullptr;  // the old connection's own end no longer touches the stream
    if (close_old) close_old();
    co_await end_stream();
  }
  on_connected(conn_id, client_ip);
  close_publisher_ = std::move(close_connection);
}

void StreamController::on_connected(const void* conn_id, const std::optional<std::string>& client_ip) {
  publisher_ = conn_id;
  close_publisher_ = nullptr;
  connected_ = true;
  started_at_ = wall_now();
  // Emptying the buffer also puts a delay raised while no encoder was connected in force, so it
  // holds from the first packet.
  media_buffer_->reset_stats();
  ended_stream_dropped_ = ended_stream_cut_ = 0;
  output_.new_stream();
  intake_rate_.reset();
  mode_ = delay_ms_ == 0 ? "live" : "building_delay";
  log()->info("OBS connected from {}", client_ip.value_or("None"));
  media_buffer_->start();
}

asio::awaitable<void> StreamController::on_disconnected(const void* conn_id) {
  output_.on_ingest_caught_up();
  // Only the encoder's own connection can end the stream: a player, a stray client or an encoder
  // already replaced by a newer one must not tear down a running stream.
  if (conn_id == nullptr || conn_id != publisher_) {
    log()->debug("A connection that is not the encoder's ended; stream unchanged");
    co_return;
  }
  publisher_ = nullptr;
  close_publisher_ = nullptr;
  co_await end_stream();
}

asio::awaitable<void> StreamController::end_stream() {
  stream_changing_ = true;
  ScopeExit done([this] { stream_changing_ = false; });
  connected_ = false;
  mode_ = "disconnected";
  log()->info("OBS disconnected");
  const auto deadline = Clock::now() + config_.final_flush_deadline;
  if (delay_ms_ == 0) {
    // At delay 0 whatever the buffer still holds is already due: let it out before stopping it.
    // (What a skip to live discarded is no longer held: only the queues count.)
    for (;;) {
      const auto stats = media_buffer_->figures();
      if (stats.video.frames_buffered + stats.audio.frames_buffered == 0 || Clock::now() >= deadline) break;
      asio::steady_timer pause(ex_, std::chrono::milliseconds(2));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  {
    const auto stats = media_buffer_->figures();
    ended_stream_dropped_ += stats.video.frames_dropped + stats.video.frames_dropped_over_budget +
                             stats.audio.frames_dropped + stats.audio.frames_dropped_over_budget;
    ended_stream_cut_ += stats.video.frames_cut + stats.audio.frames_cut;
  }
  output_.settle_skipped_live();
  media_buffer_->stop();
  if (!retry_task_.done()) {
    log()->info("Cancelling Twitch reconnection task due to OBS disconnect");
    net::Task task = retry_task_;
    task.cancel();
    co_await task.join();
  }
  if (auto relay = this->relay()) {
    // What the buffer released before the encoder left goes out before the unpublish, within a
    // short deadline; a destination may take a frame after it as a new publication, so later
    // ones are dropped.
    while (output_.in_flight() > 0 && relay->is_connected() && Clock::now() < deadline) {
      asio::steady_timer pause(ex_, std::chrono::milliseconds(2));
      co_await pause.async_wait(asio::use_awaitable);
    }
    // The destination never accepted the first publish in time: what it would have started with
    // does not go out now.
    output_.drop_first_hold();
    output_.set_closing(relay);
    co_await relay->disconnect();
    output_.set_closing(nullptr);
    clear_relay_if(relay);
  }
  output_.drop_first_hold();
  output_.reset_fail_count();
  reconnect_attempts_ = 0;
  restart_reconnect_schedule();
  output_.clear_time_mark();
}

asio::awaitable<void> StreamController::on_meta_received(SharedBytes data, std::uint32_t) {
  stream_meta_ = data;
  log()->info("Metadata received from OBS ({} bytes)", data.size());
  auto relay = this->relay();
  if (relay && relay->is_connected()) {
    if (!co_await relay->send_metadata(std::move(data))) ensure_relay();
  } else {
    ensure_relay();
  }
}

void StreamController::send_header_now(std::shared_ptr<RelayLink> relay, SharedBytes data, bool video) {
  // The frames right behind the header are released before the task runs (at delay 0 on this very
  // call stack): they wait for it, or the destination would discard them.
  output_.hold_for_header(relay);
  spawn_later(send_header(std::move(relay), std::move(data), video));
}

asio::awaitable<void> StreamController::send_header(std::shared_ptr<RelayLink> relay, SharedBytes data, bool video) {
  bool ok = false;
  std::exception_ptr error;
  try {
    ok = video ? co_await relay->send_video(std::move(data), 0) : co_await relay->send_audio(std::move(data), 0);
  } catch (...) {
    error = std::current_exception();
  }
  output_.headers_sent(relay);
  if (error) std::rethrow_exception(error);
  if (!ok) ensure_relay();
}

void StreamController::recv_video(SharedBytes data, std::uint32_t timestamp) {
  output_.ingest_reading();
  const bool is_sequence_header = rtmp::is_video_header_to_store(data.span());
  if (is_sequence_header) {
    const int codec_id = data[0] & 0x0F;
    video_init_frame_ = data;
    log()->info("Video sequence header captured ({} bytes, codec={})", data.size(), codec_id);
    auto relay = this->relay();
    if (relay && relay->is_connected()) {
      send_header_now(relay, data, true);
      log()->info("Video sequence header sent to Twitch immediately");
    } else {
      ensure_relay();
    }
  }
  if (!is_sequence_header) {
    intake_rate_.add(true, data.size());
    Packet p;  // timestamp left 0: the buffer stamps the arrival with its own monotonic clock
    p.data = std::move(data);
    p.media_type = "video";
    p.pts = timestamp;
    output_.note_buffer_drops(media_buffer_->enqueue_video(std::move(p)).dropped);
  }
  if (!media_buffer_->is_buffering() && delay_ms_ > 0 && connected_) mode_ = "delayed";
}

void StreamController::recv_audio(SharedBytes data, std::uint32_t timestamp) {
  output_.ingest_reading();
  bool is_sequence_header = false;
  const char* header_kind = nullptr;
  if (data.size() >= 2) {
    const std::uint8_t first_byte = data[0];
    const int sound_format = (first_byte >> 4) & 0x0F;
    if (sound_format == 10) {
      if (data[1] == 0) {
        is_sequence_header = true;
        audio_init_frame_ = data;
        log()->info("Standard AAC audio sequence header captured ({} bytes)", data.size());
        header_kind = "AAC audio sequence header sent to Twitch immediately";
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
        header_kind = "Enhanced audio sequence header sent to Twitch immediately";
      }
    }
  }
  if (header_kind) {
    auto relay = this->relay();
    if (relay && relay->is_connected()) {
      send_header_now(relay, data, false);
      log()->info("{}", header_kind);
    } else {
      ensure_relay();
    }
  }
  if (!is_sequence_header) {
    intake_rate_.add(false, data.size());
    Packet p;  // timestamp left 0: the buffer stamps the arrival with its own monotonic clock
    p.data = std::move(data);
    p.media_type = "audio";
    p.pts = timestamp;
    output_.note_buffer_drops(media_buffer_->enqueue_audio(std::move(p)).dropped);
  }
}
void StreamController::on_ingest_caught_up() { output_.on_ingest_caught_up(); }

// ---------------------------------------------------------------------------------------------
// Delay commands

void StreamController::change_delay(std::int64_t delay_ms) {
  const std::int64_t old_delay = delay_ms_;
  delay_ms_ = delay_ms;
  media_buffer_->set_delay_ms(delay_ms);
  if (!connected_)
    mode_ = "disconnected";  // no encoder: no stream to call live, building or delayed
  else if (delay_ms == 0)
    mode_ = "live";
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
