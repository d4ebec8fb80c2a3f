#include "server/stream_controller.h"

#include "common/error_text.h"
#include "common/log_text.h"
#include "common/logging.h"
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

namespace {
// Media released while a fresh connection gets its headers: about 10 s of a 6 Mbit/s stream.
constexpr std::size_t kMaxHeldForHeaders = 8u << 20;
}  // namespace
// ---------------------------------------------------------------------------------------------
// Construction and lifecycle

StreamController::StreamController(asio::any_io_executor ex, ControllerConfig config, RelayFactory relay_factory)
    : ex_(ex),
      config_(std::move(config)),
      relay_factory_(std::move(relay_factory)),
      // The relay's own outgoing bound: what the destination would have to take at once anyway.
      first_hold_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(OutgoingBound::QUEUE_SECONDS)),
                  OutgoingBound::MAX_QUEUE_BYTES) {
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
  media_buffer_->set_max_bytes(config_.buffer_max_bytes);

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
  event_loop_known_.store(true, std::memory_order_release);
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
  relay_buffer_sent_base_ = 0;
  forward_lost_.store(0, std::memory_order_relaxed);
  forward_written_.store(0, std::memory_order_relaxed);
  last_write_ns_.store(0, std::memory_order_relaxed);
  loss_window_.reset();
  buffer_drops_seen_[0] = buffer_drops_seen_[1] = 0;
  first_hold_armed_ = false;
  mode_ = delay_ms_ == 0 ? "live" : "building_delay";
  log()->info("OBS connected from {}", client_ip.value_or("None"));
  media_buffer_->start();
}

asio::awaitable<void> StreamController::on_disconnected(const void* conn_id) {
  on_ingest_caught_up();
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
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{stream_changing_};
  connected_ = false;
  mode_ = "disconnected";
  log()->info("OBS disconnected");
  const auto deadline = Clock::now() + config_.final_flush_deadline;
  if (delay_ms_ == 0) {
    // At delay 0 whatever the buffer still holds is already due: let it out before stopping it.
    // (What a skip to live discarded is no longer held: only the queues count.)
    for (;;) {
      const json stats = media_buffer_->stats();
      std::int64_t left = 0;
      for (const char* medium : {"video", "audio"}) left += counter(sub_map(stats, medium), "frames_buffered");
      if (left <= 0 || Clock::now() >= deadline) break;
      asio::steady_timer pause(ex_, std::chrono::milliseconds(2));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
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
    while (forwards_in_flight_.load() > 0 && relay->is_connected() && Clock::now() < deadline) {
      asio::steady_timer pause(ex_, std::chrono::milliseconds(2));
      co_await pause.async_wait(asio::use_awaitable);
    }
    // The destination never accepted the first publish in time: what it would have started with
    // does not go out now.
    drop_first_hold();
    closing_relay_ = relay;
    co_await relay->disconnect();
    closing_relay_.reset();
    clear_relay_if(relay);
  }
  drop_first_hold();
  fail_count_ = 0;
  reconnect_attempts_ = 0;
  relay_started_at_.reset();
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

asio::awaitable<void> StreamController::send_header(std::shared_ptr<RelayLink> relay, SharedBytes data, bool video) {
  const bool ok = video ? co_await relay->send_video(std::move(data), 0) : co_await relay->send_audio(std::move(data), 0);
  if (!ok) ensure_relay();
}

void StreamController::recv_video(SharedBytes data, std::uint32_t timestamp) {
  in_ingest_burst_ = true;
  bool is_sequence_header = false;
  if (data.size() >= 2) {
    const int frame_type = (data[0] >> 4) & 0x0F;
    const int codec_id = data[0] & 0x0F;
    const int avc_packet_type = data[1];
    if (frame_type == 1 && avc_packet_type == 0) {
      is_sequence_header = true;
      video_init_frame_ = data;
      log()->info("Video sequence header captured ({} bytes, codec={})", data.size(), codec_id);
      auto relay = this->relay();
      if (relay && relay->is_connected()) {
        spawn_later(send_header(relay, data, true));
        log()->info("Video sequence header sent to Twitch immediately");
      } else {
        ensure_relay();
      }
    }
  }
  if (!is_sequence_header) {
    Packet p;  // timestamp left 0: the buffer stamps the arrival with its own monotonic clock
    p.data = std::move(data);
    p.media_type = "video";
    p.pts = timestamp;
    media_buffer_->enqueue_video(std::move(p));
    note_buffer_drops(true);
  }
  if (!media_buffer_->is_buffering() && delay_ms_ > 0 && connected_) mode_ = "delayed";
}

void StreamController::recv_audio(SharedBytes data, std::uint32_t timestamp) {
  in_ingest_burst_ = true;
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
      spawn_later(send_header(relay, data, false));
      log()->info("{}", header_kind);
    } else {
      ensure_relay();
    }
  }
  if (!is_sequence_header) {
    Packet p;  // timestamp left 0: the buffer stamps the arrival with its own monotonic clock
    p.data = std::move(data);
    p.media_type = "audio";
    p.pts = timestamp;
    media_buffer_->enqueue_audio(std::move(p));
    note_buffer_drops(false);
  }
}

// ---------------------------------------------------------------------------------------------
// Delayed output to the relay

void StreamController::count_lost() {
  forward_lost_.fetch_add(1, std::memory_order_relaxed);
  loss_window_.add_lost();
}

void StreamController::note_buffer_drops(bool video) {
  const std::uint64_t dropped =
      (video ? media_buffer_->video_queue() : media_buffer_->audio_queue()).frames_dropped_total();
  auto& seen = buffer_drops_seen_[video ? 1 : 0];
  // The counters restart with each stream and when the buffer stops.
  if (dropped > seen) loss_window_.add_lost(static_cast<std::int64_t>(dropped - seen));
  seen = dropped;
}

void StreamController::request_relay() {
  // One check queued at a time: an outage must not post a task for every dropped packet.
  if (relay_check_posted_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(ex_, [this] {
    relay_check_posted_.store(false, std::memory_order_release);
    ensure_relay();
  });
}

void StreamController::note_send_failure(const char* what) {
  if (auto held = send_failure_log_.admit()) {
    if (*held == 0)
      log()->warn("{} not forwarded: the Twitch connection is down", what);
    else
      log()->warn("{} not forwarded: the Twitch connection is down ({} more since the last report)", what, *held);
  }
}

namespace {

// Counts a released packet as on its way to the relay until its forwarding task has ended.
struct InFlight {
  std::atomic<int>& n;
  explicit InFlight(std::atomic<int>& c) : n(c) { n.fetch_add(1, std::memory_order_acq_rel); }
};

}  // namespace

void StreamController::hand_to_loop(const Packet& frame, bool video) {
  bool first;
  bool here = false;
  {
    std::lock_guard lk(released_mu_);
    first = released_.empty();
    // Released on the loop while it handles what the encoder sent (delay 0 with nothing queued, or
    // the live pass-through of a build): forwarded here rather than through another turn of the
    // loop, unless packets handed over before it are still waiting.
    if (first && on_loop_thread() && in_ingest_burst_ && !forwarding_released_)
      here = true;
    else
      released_.push_back({frame, video});
  }
  if (here) {
    // The relay holds the writes until the ingest has read all that arrived: what one read
    // brought in leaves in one system call.
    if (!burst_batch_ && (burst_batch_ = connected_relay())) burst_batch_->begin_batch();
    forward_one(frame, video);
    return;
  }
  // One wake-up of the loop per batch: later packets find the drain already on its way.
  if (first) asio::post(ex_, [this] { forward_released(); });
}

void StreamController::on_ingest_caught_up() {
  in_ingest_burst_ = false;
  if (auto relay = std::move(burst_batch_)) relay->end_batch();
}

bool StreamController::on_loop_thread() const {
  auto* io = ex_.target<asio::io_context::executor_type>();
  return io && io->running_in_this_thread();
}

void StreamController::forward_released() {
  on_ingest_caught_up();  // what went out before these goes first
  {
    std::lock_guard lk(released_mu_);
    forwarding_batch_.swap(released_);
  }
  // Forwarded in release order: a quick send writes (or queues) at once, and a forwarding task
  // queues its write before it first waits, so the relay gets the packets in the order the buffer
  // let them out.
  // Several packets leave the relay together: one system call for the lot rather than one each.
  std::shared_ptr<RelayLink> batch = forwarding_batch_.size() > 1 ? connected_relay() : nullptr;
  if (batch) batch->begin_batch();
  struct EndBatch {
    const std::shared_ptr<RelayLink>& relay;
    bool& running;
    ~EndBatch() {
      running = false;
      if (relay) relay->end_batch();
    }
  } end_batch{batch, forwarding_released_ = true};
  for (auto& r : forwarding_batch_) forward_one(std::move(r.packet), r.video);
  forwarding_batch_.clear();
}

void StreamController::forward_one(Packet frame, bool video, std::optional<Clock::time_point> released_at) {
  // A released packet that goes nowhere: lost, and no longer on its way.
  auto lose = [this] {
    count_lost();
    forwards_in_flight_.fetch_sub(1, std::memory_order_acq_rel);
  };
  if (holding_first_connection_.load(std::memory_order_relaxed)) {
    // The destination has not accepted the stream's first publish yet: kept, still on its way.
    for (auto dropped = first_hold_.add(std::move(frame), video, Clock::now()); dropped > 0; --dropped) lose();
    return;
  }
  auto relay = this->relay();
  if (!relay || relay == closing_relay_) {
    lose();
    return;
  }
  if (relay == priming_relay_) {
    // Bounded like the relay's own queue: what does not fit is lost, as it would be there.
    if (held_for_headers_bytes_ + frame.data.size() <= kMaxHeldForHeaders) {
      held_for_headers_bytes_ += frame.data.size();
      held_for_headers_.push_back({std::move(frame), video});
    } else {
      lose();
    }
    return;
  }
  if (video && frame.seq != 0) {
    // Pictures that do not follow the last one released (a skip to live, a build's start or
    // switch, pruning, a picture lost on the way) refer to pictures the destination never got:
    // video waits for the next keyframe, as on a fresh connection.
    if (frame.seq != last_video_seq_ + 1 && !video_needs_keyframe_) {
      log()->debug("Released video jumped from picture {} to {}; waiting for a keyframe", last_video_seq_, frame.seq);
      video_needs_keyframe_ = true;
      skipped_to_keyframe_ = 0;
    }
    last_video_seq_ = frame.seq;
  }
  if (video && video_needs_keyframe_) {
    if (!rtmp::is_keyframe(frame.data.span())) {
      ++skipped_to_keyframe_;
      lose();
      return;
    }
    video_needs_keyframe_ = false;
    if (skipped_to_keyframe_ > 0)
      log()->debug("Video forwarded from a keyframe on; {} frames before it skipped", skipped_to_keyframe_);
  }
  const std::int64_t ts = released_at ? forward_timestamp_at(*released_at) : forward_timestamp();
  switch (relay->try_send(video, frame.data, ts)) {
    case RelayLink::QuickSend::sent:
      forward_finished(relay, video, true);
      return;
    case RelayLink::QuickSend::failed:
      forward_finished(relay, video, false);
      return;
    case RelayLink::QuickSend::pending:
      return;  // the relay's send listener reports it
    case RelayLink::QuickSend::unavailable:
      break;
  }
  auto done = [this, label = video ? "_forward_video" : "_forward_audio"](std::exception_ptr e) {
    forwards_in_flight_.fetch_sub(1, std::memory_order_acq_rel);
    log_future_error(label, e);
  };
  if (video)
    asio::co_spawn(ex_, forward_video(std::move(frame), released_at), std::move(done));
  else
    asio::co_spawn(ex_, forward_audio(std::move(frame), released_at), std::move(done));
}

void StreamController::forward_finished(const std::shared_ptr<RelayLink>& relay, bool video, bool sent) {
  if (note_forward_result(relay, video, sent)) {
    failure_handling_queued_ = true;
    asio::co_spawn(ex_, handle_connection_failure(relay), [](std::exception_ptr e) {
      log_future_error("_handle_connection_failure", e);
    });
  }
  forwards_in_flight_.fetch_sub(1, std::memory_order_acq_rel);
}

std::shared_ptr<RelayLink> StreamController::make_relay(const std::string& url, const std::string& key) {
  auto relay = relay_factory_(url, key);
  if (relay) {
    relay->set_send_listener([this, weak = std::weak_ptr<RelayLink>(relay)](bool video, bool sent) {
      forward_finished(weak.lock(), video, sent);
    });
  }
  return relay;
}

void StreamController::send_video(const Packet& frame) {
  auto relay = this->relay();
  const bool connected = relay && relay->is_connected();
  const bool loop = event_loop_known_.load(std::memory_order_acquire);
  // While the stream's first connection is made, the loop holds what is released for it.
  if (loop && (connected || holding_first_connection_.load(std::memory_order_acquire))) {
    InFlight counted(forwards_in_flight_);
    hand_to_loop(frame, true);
    return;
  }
  count_lost();
  log()->debug("Video not forwarded: forwarder={}, connected={}, loop={}", py_bool(relay != nullptr), py_bool(connected),
               py_bool(loop));
  if (loop) request_relay();
}

void StreamController::send_audio(const Packet& frame) {
  auto relay = this->relay();
  const bool loop = event_loop_known_.load(std::memory_order_acquire);
  if (loop && ((relay && relay->is_connected()) || holding_first_connection_.load(std::memory_order_acquire))) {
    InFlight counted(forwards_in_flight_);
    hand_to_loop(frame, false);
    return;
  }
  count_lost();
  if (loop) request_relay();
}

void StreamController::log_future_error(const std::string& label, std::exception_ptr error) {
  if (!error || net::is_cancellation(error)) return;
  log()->error("{} error: {}", label, exception_text(error));
}

std::int64_t StreamController::forward_timestamp() { return forward_timestamp_at(Clock::now()); }

std::int64_t StreamController::forward_timestamp_at(Clock::time_point at) {
  if (!relay_started_at_) relay_started_at_ = at;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - *relay_started_at_).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

bool StreamController::is_forwarding_now() const {
  auto relay = this->relay();
  if (!relay || !relay->is_connected()) return false;
  const auto last = last_write_ns_.load(std::memory_order_relaxed);
  if (last == 0) return false;
  const auto now = Clock::now().time_since_epoch().count();
  return now - last <= std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(2)).count();
}

asio::awaitable<void> StreamController::forward_video(Packet frame, std::optional<Clock::time_point> released_at) {
  auto relay = this->relay();
  if (!relay || relay == closing_relay_) {
    count_lost();
    co_return;
  }
  const std::int64_t ts = released_at ? forward_timestamp_at(*released_at) : forward_timestamp();
  const bool success = co_await relay->send_video(frame.data, ts);
  if (note_forward_result(relay, true, success)) co_await handle_connection_failure(relay);
}

asio::awaitable<void> StreamController::forward_audio(Packet frame, std::optional<Clock::time_point> released_at) {
  auto relay = this->relay();
  if (!relay || relay == closing_relay_) {
    count_lost();
    co_return;
  }
  const std::int64_t ts = released_at ? forward_timestamp_at(*released_at) : forward_timestamp();
  const bool success = co_await relay->send_audio(frame.data, ts);
  if (note_forward_result(relay, false, success)) co_await handle_connection_failure(relay);
}

bool StreamController::note_forward_result(const std::shared_ptr<RelayLink>& relay, bool video, bool sent) {
  if (sent) {
    forward_written_.fetch_add(1, std::memory_order_relaxed);
    loss_window_.add_sent();
    last_write_ns_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (video) fail_count_ = 0;
    return false;
  }
  count_lost();
  // A relay that drops at its queue bound stays connected and warns of the drops itself: this
  // warning is only for a connection that is down.
  const bool connection_down = !relay || !relay->is_connected();
  if (video) {
    ++fail_count_;
    if (connection_down) note_send_failure("Video");
    // A relay that has been replaced meanwhile says nothing about the current one. A drop at the
    // relay's queue bound leaves it connected: the relay itself decides when that is a failure.
    if (!relay || this->relay() != relay || relay->is_connected()) return false;
    if (reconnection_running() || failure_handling_queued_) return false;
    log()->warn("Video send failed {} times consecutively, triggering reconnection", fail_count_);
    return true;
  }
  if (connection_down) note_send_failure("Audio");
  if (fail_count_ == 0) log()->debug("Audio send failed, but waiting for video failure confirmation");
  // An audio send can be the first to find the destination gone; from then on every packet is
  // dropped before it could fail, so no video failure would ever confirm the loss.
  if (relay && this->relay() == relay && !relay->is_connected() && !reconnection_running() &&
      !failure_handling_queued_) {
    log()->warn("Audio send found the Twitch connection closed, triggering reconnection");
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Relay connection and reconnection

std::shared_ptr<RelayLink> StreamController::exchange_relay(std::shared_ptr<RelayLink> next) {
  std::lock_guard lk(relay_mu_);
  relay_.swap(next);
  return next;
}

std::shared_ptr<RelayLink> StreamController::connected_relay() const {
  auto relay = this->relay();
  return relay && relay->is_connected() ? relay : nullptr;
}

bool StreamController::clear_relay_if(const std::shared_ptr<RelayLink>& expected) {
  {
    std::lock_guard lk(relay_mu_);
    if (relay_ != expected) return false;
    relay_.reset();
  }
  relaying_ = false;
  return true;
}

std::optional<std::string> StreamController::connection_error() const {
  if (last_error_) return last_error_;
  if (auto relay = this->relay()) return relay->last_connection_error();
  return std::nullopt;
}

void StreamController::on_key_received(const std::string& broadcast_key) {
  stream_key_ = broadcast_key;
  log()->info("Stream key received from OBS");
  if (!ingest_url().empty() && !broadcast_key.empty()) {
    ++connecting_;  // counted from now, so that no reconnection starts beside it
    if (connected_ && !first_hold_armed_) {
      // The stream's first connection: what the buffer releases meanwhile waits for it, so that
      // viewers get the stream's first seconds (a destination takes a moment to accept a publish).
      first_hold_armed_ = true;
      holding_first_connection_.store(true, std::memory_order_release);
    }
    spawn_later(connect_to_twitch());
  }
}

void StreamController::ensure_relay() {
  if (!connected_ || !running_ || stream_changing_) return;
  if (ingest_url().empty() || stream_key_.empty()) return;
  auto relay = this->relay();
  if (relay && relay->is_connected()) return;
  if (connecting_ > 0 || reconnection_running()) return;
  spawn_later(handle_connection_failure(relay));
}

asio::awaitable<void> StreamController::send_stored_items(const std::shared_ptr<RelayLink>& relay, bool first_connection) {
  priming_relay_ = relay;
  video_needs_keyframe_ = true;
  skipped_to_keyframe_ = 0;
  std::exception_ptr error;
  try {
    co_await send_each_stored_item(relay, first_connection);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error && !first_connection && this->relay() == relay) relay_started_at_ = Clock::now();
  // A relay that replaced this one meanwhile holds what was released until its own items are out.
  if (priming_relay_ == relay) forward_held_for_headers();
  if (error) std::rethrow_exception(error);
}

void StreamController::forward_first_hold() {
  if (!holding_first_connection_.load(std::memory_order_relaxed)) return;
  holding_first_connection_.store(false, std::memory_order_release);
  auto held = first_hold_.take();
  if (held.empty()) return;
  if (!relay_started_at_) relay_started_at_ = held.front().released_at;
  auto batch = connected_relay();
  if (batch) batch->begin_batch();
  for (auto& e : held) forward_one(std::move(e.packet), e.video, e.released_at);
  if (batch) batch->end_batch();
}

void StreamController::drop_first_hold() {
  if (!holding_first_connection_.load(std::memory_order_relaxed)) return;
  holding_first_connection_.store(false, std::memory_order_release);
  for (auto n = first_hold_.clear(); n > 0; --n) {
    count_lost();
    forwards_in_flight_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void StreamController::forward_held_for_headers() {
  priming_relay_.reset();
  held_for_headers_bytes_ = 0;
  auto held = std::move(held_for_headers_);
  held_for_headers_.clear();
  for (auto& r : held) forward_one(std::move(r.packet), r.video);
}

asio::awaitable<void> StreamController::send_each_stored_item(const std::shared_ptr<RelayLink>& relay,
                                                              bool first_connection) {
  enum class Kind { metadata, video, audio };
  struct Item {
    const SharedBytes& data;
    Kind kind;
    const char* name;
  };
  const Item metadata{stream_meta_, Kind::metadata, "metadata"};
  const Item headers[] = {{video_init_frame_, Kind::video, "video sequence header"},
                          {audio_init_frame_, Kind::audio, "AAC audio sequence header"},
                          {audio_init_frame_ex_, Kind::audio, "Enhanced audio sequence header"}};
  // A first connection sends the metadata first; a reconnection sends it after the headers.
  std::vector<const Item*> order;
  if (first_connection) order.push_back(&metadata);
  for (const auto& h : headers) order.push_back(&h);
  if (!first_connection) order.push_back(&metadata);
  for (const Item* item : order) {
    if (item->data.empty()) continue;
    if (!first_connection)
      log()->info("Resending {} after reconnection", item->name);
    else if (item->kind == Kind::metadata)
      log()->info("Sending stored metadata to Twitch");
    else
      log()->info("Sending stored {} to Twitch ({} bytes)", item->name, item->data.size());
    switch (item->kind) {
      case Kind::metadata:
        co_await relay->send_metadata(item->data);
        break;
      case Kind::video:
        co_await relay->send_video(item->data, 0);
        break;
      case Kind::audio:
        co_await relay->send_audio(item->data, 0);
        break;
    }
  }
}

asio::awaitable<void> StreamController::connect_to_twitch() {
  struct Counted {
    int& n;
    ~Counted() { --n; }
  } counted{connecting_};
  // The last connection task to end lets go of whatever the first connection's hold still keeps
  // (a connection that succeeded has sent it already).
  struct EndHold {
    StreamController& c;
    ~EndHold() {
      if (c.connecting_ == 1) c.drop_first_hold();
    }
  } end_hold{*this};
  auto previous = this->relay();
  std::shared_ptr<RelayLink> mine;
  bool failed = false;
  try {
    const std::string twitch_url = ingest_url();
    log()->info("Connecting to Twitch: {}", twitch_url);
    mine = make_relay(twitch_url, stream_key_);
    auto old = exchange_relay(mine);
    if (old) {
      // The destination must never see two publishers with one key: close the old one now.
      old->close_now();
      // A reconnection of the old relay must not hold up the recovery of the new one.
      if (!retry_task_.done()) retry_task_.cancel();
    }
    const bool success = co_await mine->connect();
    if (this->relay() != mine) {
      // A newer stream key replaced this relay while it connected.
      mine->close_now();
      co_return;
    }
    if (!success) {
      log()->error("Failed to connect to Twitch");
      last_error_ = mine->last_connection_error().value_or("Connection to Twitch failed");
      failed = true;
    } else {
      relaying_ = true;
      last_error_.reset();
      send_failure_log_.reset();
      log()->info("Forwarding to Twitch enabled");
      reset_relay_baselines();
      co_await send_stored_items(mine, true);
      if (this->relay() == mine) forward_first_hold();
    }
  } catch (...) {
    auto e = std::current_exception();
    if (net::is_cancellation(e)) throw;
    log()->error("Error connecting to Twitch: {}", exception_text(e));
    last_error_ = exception_text(e);
    failed = true;
    if (!mine && previous && clear_relay_if(previous)) {
      // The relay for the new key could not even be made: the old one must not go on publishing.
      previous->close_now();
    }
  }
  if (failed) {
    // The destination may be back a moment later: keep trying while the encoder publishes.
    if (connected_ && running_ && !reconnection_running())
      co_await handle_connection_failure(this->relay());
  }
}

asio::awaitable<void> StreamController::handle_connection_failure(std::shared_ptr<RelayLink> relay) {
  failure_handling_queued_ = false;
  if (reconnection_running()) {
    log()->debug("Reconnection already in progress");
    co_return;
  }
  if (!connected_ || !running_) co_return;  // nobody publishes: nothing to forward
  log()->warn("Twitch connection lost, attempting to reconnect...");
  if (relay && !last_error_) last_error_ = relay->last_connection_error();
  relaying_ = false;
  fail_count_ = 0;
  // The first attempt is under way from the start of its wait, before the task first runs.
  reconnect_attempts_ = 1;
  retry_task_ = net::Task::spawn(ex_, reconnect_to_twitch());
}

asio::awaitable<void> StreamController::reconnect_to_twitch() {
  const auto& delays = config_.reconnect_delays;
  int made = 0;  // attempts this reconnection has made
  for (std::size_t i = 0;; ++i) {
    // The status names the attempt under way, its wait included.
    reconnect_attempts_ = made + 1;
    if (i == delays.size() && i > 0)
      log()->error("Failed to reconnect to Twitch after all attempts; retrying every {} s",
                   std::chrono::duration_cast<std::chrono::seconds>(delays.back()).count());
    const auto wait = delays.empty() ? std::chrono::milliseconds(30000) : delays[std::min(i, delays.size() - 1)];
    asio::steady_timer pause(ex_, wait);
    co_await pause.async_wait(asio::use_awaitable);
    if (!connected_ || !running_) co_return;
    if (auto current = this->relay(); current && current->is_connected()) co_return;  // a new key connected it
    if (connecting_ > 0) continue;  // a new key's connection is under way; leave it alone
    ++made;
    // Every attempt goes to the destination set at this moment.
    const std::string url = ingest_url();
    if (url.empty() || stream_key_.empty()) {
      last_error_ = "No destination or stream key set";
      continue;
    }
    std::shared_ptr<RelayLink> fresh;
    try {
      fresh = make_relay(url, stream_key_);
    } catch (...) {
      auto e = std::current_exception();
      if (net::is_cancellation(e)) throw;
      last_error_ = exception_text(e);
      log()->error("Error during Twitch reconnection: {}", log_safe(*last_error_));
      continue;
    }
    if (auto old = exchange_relay(fresh)) old->close_now();
    bool success = false;
    try {
      success = co_await fresh->connect();
    } catch (...) {
      auto e = std::current_exception();
      if (net::is_cancellation(e)) {
        fresh->close_now();
        throw;
      }
      last_error_ = exception_text(e);
      log()->error("Error during Twitch reconnection: {}", log_safe(*last_error_));
      continue;
    }
    if (this->relay() != fresh) {
      // Replaced by a new stream key meanwhile: leave the new relay alone.
      fresh->close_now();
      co_return;
    }
    if (!success) {
      last_error_ = fresh->last_connection_error().value_or("Connection to Twitch failed");
      log()->warn("Reconnection attempt {} failed: {}", made, log_safe(*last_error_));
      continue;
    }
    log()->info("Successfully reconnected to Twitch");
    relaying_ = true;
    last_error_.reset();
    send_failure_log_.reset();
    reset_relay_baselines();
    co_await send_stored_items(fresh, false);
    reconnect_attempts_ = 0;
    co_return;
  }
}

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
