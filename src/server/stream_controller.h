#pragma once
// StreamController: wires the RTMP ingest, the delay buffer and the relay to the destination
// together on one server loop, keeps the mode and the target delay, and serves the HTTP control
// API and the web pages.

#include "common/rate_limit.h"
#include "common/shared_bytes.h"
#include "server/first_connection_hold.h"
#include "server/http_router.h"
#include "server/loss_window.h"
#include "server/relay_link.h"
#include "ring_buffer/packet.h"
#include "rtmp_server/net/task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class MediaSyncBuffer;
class IngestServer;

inline constexpr std::size_t ENHANCED_RTMP_MIN_HEADER_SIZE = 5;
inline constexpr std::uint8_t ENHANCED_RTMP_SEQUENCE_HEADER = 0;

struct ControllerConfig {
  std::string bind_host = "127.0.0.1";
  std::uint16_t web_port = 3000;
  std::uint16_t ingest_port = 1935;
  double buffer_seconds = 120.0;
  std::optional<std::string> relay_url;
  std::optional<std::string> stream_key;
  // Byte budget of the delay buffer (both media together).
  std::uint64_t buffer_max_bytes = std::uint64_t{2} << 30;
  // Waits before the attempts of a reconnection; the last one repeats for as long as the encoder
  // publishes.
  std::vector<std::chrono::milliseconds> reconnect_delays{std::chrono::seconds(2), std::chrono::seconds(4),
                                                          std::chrono::seconds(8), std::chrono::seconds(16),
                                                          std::chrono::seconds(30)};
  // How long the encoder's departure waits for released packets still on their way to the relay.
  std::chrono::milliseconds final_flush_deadline{2000};
};

class StreamController {
 public:
  static constexpr const char* SETTINGS_FILE = "velmora_config.json";
  static constexpr const char* DEFAULT_INGEST_HOST = "live.twitch.tv";
  static constexpr const char* VERSION = "1.0.0";

  // `ex` is the server loop's executor. `relay_factory` defaults to the real relay.
  explicit StreamController(boost::asio::any_io_executor ex, ControllerConfig config = {},
                            RelayFactory relay_factory = {});
  ~StreamController();
  StreamController(const StreamController&) = delete;
  StreamController& operator=(const StreamController&) = delete;

  // ---- lifecycle
  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> stop();
  // HTTP routes alone, blocking, on a loop of its own; returns after SIGINT/SIGTERM.
  void run();

  const std::string& bind_host() const { return config_.bind_host; }
  std::uint16_t web_port() const { return config_.web_port; }
  std::uint16_t ingest_port() const { return config_.ingest_port; }
  std::shared_ptr<const http::Router> web_app() const { return web_app_; }
  boost::asio::any_io_executor executor() const { return ex_; }

  // ---- ingest events (server loop)
  // `conn_id` identifies the ingest connection; `client_ip` is its peer address when known.
  // A connection that publishes becomes the stream's encoder; one that publishes while another
  // is the encoder takes over: `close_connection` is how a later takeover closes it.
  boost::asio::awaitable<void> on_publish(const void* conn_id, std::optional<std::string> client_ip,
                                          std::function<void()> close_connection);
  // The encoder starts (on_publish calls it once the previous encoder, if any, is gone).
  void on_connected(const void* conn_id, const std::optional<std::string>& client_ip);
  // Any connection's end; only the encoder's ends the stream.
  boost::asio::awaitable<void> on_disconnected(const void* conn_id);
  boost::asio::awaitable<void> on_meta_received(SharedBytes data, std::uint32_t timestamp);
  void recv_video(SharedBytes data, std::uint32_t timestamp);
  void recv_audio(SharedBytes data, std::uint32_t timestamp);
  // The ingest has handled all that had arrived and waits for more: packets it released on the
  // way go out now.
  void on_ingest_caught_up();
  void on_key_received(const std::string& broadcast_key);

  // ---- delayed output (ready callbacks run on the buffer's dispatch threads)
  // Released packets join a list that the loop drains in release order; only the first packet of
  // a batch wakes the loop.
  void send_video(const Packet& frame);
  void send_audio(const Packet& frame);
  // On the loop: a quick send where the relay has one, else a forwarding task. `released_at`, when
  // given, is the time the packet's timestamp is taken from (a packet held since its release).
  void forward_one(Packet frame, bool video,
                   std::optional<std::chrono::steady_clock::time_point> released_at = std::nullopt);
  // The outcome of a quick send, now or from the relay's send listener.
  void forward_finished(const std::shared_ptr<RelayLink>& relay, bool video, bool sent);
  boost::asio::awaitable<void> forward_video(Packet frame,
                                            std::optional<std::chrono::steady_clock::time_point> released_at = std::nullopt);
  boost::asio::awaitable<void> forward_audio(Packet frame,
                                            std::optional<std::chrono::steady_clock::time_point> released_at = std::nullopt);
  // Counts a send's outcome; true when the failure calls for a reconnection.
  bool note_forward_result(const std::shared_ptr<RelayLink>& relay, bool video, bool sent);
  // The factory's relay, with its send listener set.
  std::shared_ptr<RelayLink> make_relay(const std::string& url, const std::string& key);
  static void log_future_error(const std::string& label, std::exception_ptr error);

  // ---- relay connection (server loop)
  boost::asio::awaitable<void> connect_to_twitch();
  boost::asio::awaitable<void> handle_connection_failure(std::shared_ptr<RelayLink> relay);
  boost::asio::awaitable<void> reconnect_to_twitch();
  // Starts a reconnection when the encoder publishes, a destination is set, the relay is not
  // working and no connection or reconnection is under way.
  void ensure_relay();

  // ---- delay commands
  void change_delay(std::int64_t delay_ms);
  void goto_live();

  // ---- status
  nlohmann::ordered_json status_report();
  void reset_relay_baselines();

  // ---- settings
  std::filesystem::path get_settings_path() const;
  nlohmann::ordered_json read_settings() const;
  void write_settings();
  std::string ingest_url() const;
  // Where the encoder publishes: "rtmp://{bind host}:{ingest port}/live", an IPv6 host bracketed.
  std::string ingest_address() const;

  // ---- read accessors (status, tests, the desktop shell)
  const std::string& mode() const { return mode_; }
  std::int64_t target_delay_ms() const { return delay_ms_; }
  bool is_running() const { return running_; }
  bool is_connected() const { return connected_; }
  bool is_relaying() const { return relaying_; }
  int fail_count() const { return fail_count_; }
  static constexpr int max_fails() { return 10; }
  std::shared_ptr<RelayLink> relay() const {
    std::lock_guard lk(relay_mu_);
    return relay_;
  }
  bool reconnection_running() const { return !retry_task_.done(); }
  int reconnect_attempts() const { return reconnect_attempts_; }
  // Released packets that never reached the relay's socket, and those that did.
  std::int64_t forward_lost() const { return forward_lost_.load(std::memory_order_relaxed); }
  std::int64_t forward_written() const { return forward_written_.load(std::memory_order_relaxed); }
  // Packets written within the last couple of seconds through a connected relay.
  bool is_forwarding_now() const;
  const std::string& stream_key() const { return stream_key_; }
  const std::string& ingest_host_setting() const { return ingest_host_setting_; }
  const nlohmann::ordered_json& widget_settings() const { return widget_settings_; }
  const SharedBytes& stream_meta() const { return stream_meta_; }
  const SharedBytes& video_init_frame() const { return video_init_frame_; }
  const SharedBytes& audio_init_frame() const { return audio_init_frame_; }
  const SharedBytes& audio_init_frame_ex() const { return audio_init_frame_ex_; }
  std::int64_t forward_gap_total() const { return forward_lost(); }
  std::int64_t relay_buffer_sent_base() const { return relay_buffer_sent_base_; }
  bool relay_time_mark_set() const { return relay_started_at_.has_value(); }
  MediaSyncBuffer& media_buffer() { return *media_buffer_; }
  // Delivered and lost packets of the last ten seconds (the status report's loss figure).
  LossWindow& loss_window() { return loss_window_; }
  // Released packets waiting for the stream's first connection to accept the publish.
  bool holding_for_first_connection() const { return holding_first_connection_.load(std::memory_order_acquire); }
  IngestServer& ingest_server() { return *ingest_server_; }

  // Milliseconds since the forwarding time mark (monotonic, never negative); sets the mark when unset.
  std::int64_t forward_timestamp();
  // The same for a packet released at `at` (the mark, when unset, becomes `at`).
  std::int64_t forward_timestamp_at(std::chrono::steady_clock::time_point at);

 private:
  using Clock = std::chrono::steady_clock;

  boost::asio::awaitable<void> run_rtmp_server();
  void init_routes();
  void init_cors();
  // Starts `aw` as a task of its own that runs when the loop next turns to it.
  void spawn_later(boost::asio::awaitable<void> aw);
  // Clears `_relay` (and `_relaying`) only while it still holds `expected`.
  bool clear_relay_if(const std::shared_ptr<RelayLink>& expected);
  std::shared_ptr<RelayLink> exchange_relay(std::shared_ptr<RelayLink> next);
  // The relay when it is connected: one still connecting must not have its handshake held back
  // by a batch of media.
  std::shared_ptr<RelayLink> connected_relay() const;
  // The encoder's departure: buffer stopped, packets already released written, relay closed.
  boost::asio::awaitable<void> end_stream();
  // A released packet that will not reach the destination.
  void count_lost();
  // Counts in the loss window what the buffer has dropped since the last look (loop only; the
  // queues drop inside the intake and on their own threads).
  void note_buffer_drops(bool video);
  // The stream's first connection has accepted the publish: what was held goes out, in release
  // order, each packet with its release time; the first of them sets the forwarding time mark.
  void forward_first_hold();
  // The first connection will not come: what was held is lost.
  void drop_first_hold();
  void note_send_failure(const char* what);
  // From any thread: have the loop check whether a reconnection must start.
  void request_relay();
  // Queues a released packet for the loop (any thread); the caller has counted it in flight.
  void hand_to_loop(const Packet& frame, bool video);
  // On the loop: starts the forwarding of every packet queued so far, in release order.
  void forward_released();
  bool on_loop_thread() const;
  boost::asio::awaitable<void> send_header(std::shared_ptr<RelayLink> relay, SharedBytes data, bool video);
  // Sends the stored metadata and sequence headers to a fresh connection, so that the destination
  // can decode from the start; media released meanwhile is held until they are out. After a
  // reconnection the forwarding time mark restarts.
  boost::asio::awaitable<void> send_stored_items(const std::shared_ptr<RelayLink>& relay, bool first_connection);
  boost::asio::awaitable<void> send_each_stored_item(const std::shared_ptr<RelayLink>& relay, bool first_connection);
  void forward_held_for_headers();
  std::optional<std::string> connection_error() const;

  // route handlers
  http::Response api_delay_set(const http::Request& req);
  boost::asio::awaitable<http::Response> api_start(const http::Request& req);
  boost::asio::awaitable<http::Response> api_stop(const http::Request& req);
  http::Response api_skip(const http::Request& req);
  http::Response api_status(const http::Request& req);
  http::Response api_ingest_get(const http::Request& req);
  http::Response api_ingest_set(const http::Request& req);
  http::Response api_key_get(const http::Request& req);
  http::Response api_key_set(const http::Request& req);
  http::Response api_widget_get(const http::Request& req);
  http::Response api_widget_set(const http::Request& req);
  http::Response serve_page(const char* file);

  boost::asio::any_io_executor ex_;
  ControllerConfig config_;
  RelayFactory relay_factory_;

  std::string ingest_host_setting_;
  std::string stream_key_;
  // Read by the dispatch threads; std::atomic<std::shared_ptr> is not race-free under TSan here.
  mutable std::mutex relay_mu_;
  std::shared_ptr<RelayLink> relay_;
  // The relay that the encoder's disconnection is closing gracefully (loop thread only).
  std::shared_ptr<RelayLink> closing_relay_;
  bool relaying_ = false;
  net::Task retry_task_;
  // While a reconnection runs: the number of the attempt under way, counted from its wait on.
  int reconnect_attempts_ = 0;
  std::optional<std::string> last_error_;
  int connecting_ = 0;  // connection tasks under way
  int fail_count_ = 0;
  // A quick send's failure has spawned handle_connection_failure, which has not run yet: the
  // failures reported with it (a lost connection fails its queued sends together) wait for it.
  bool failure_handling_queued_ = false;
  const int max_fails_ = 10;
  nlohmann::ordered_json widget_settings_;
  SharedBytes video_init_frame_;
  SharedBytes audio_init_frame_;
  SharedBytes audio_init_frame_ex_;
  std::int64_t delay_ms_ = 0;
  bool running_ = false;
  bool connected_ = false;
  std::string mode_ = "disconnected";
  std::optional<double> started_at_;
  std::optional<Clock::time_point> relay_started_at_;
  std::int64_t relay_buffer_sent_base_ = 0;
  std::unique_ptr<MediaSyncBuffer> media_buffer_;
  std::unique_ptr<IngestServer> ingest_server_;
  SharedBytes stream_meta_;
  std::shared_ptr<http::Router> web_app_;
  // The server loop is known once start() has run; the dispatch threads read this flag.
  std::atomic<bool> event_loop_known_{false};
  // Counted where they happen, so the figures do not depend on who polls the status.
  std::atomic<std::int64_t> forward_lost_{0};
  std::atomic<std::int64_t> forward_written_{0};
  std::atomic<std::int64_t> last_write_ns_{0};  // steady clock of the last packet written
  std::atomic<int> forwards_in_flight_{0};       // released packets posted to the loop, not yet sent
  std::atomic<bool> relay_check_posted_{false};
  struct Released {
    Packet packet;
    bool video;
  };
  // Released packets not yet taken by the loop; a non-empty list has a drain posted for it.
  std::mutex released_mu_;
  std::vector<Released> released_;
  std::vector<Released> forwarding_batch_;  // loop only: the batch being started, kept for its capacity
  bool forwarding_released_ = false;         // loop only: forward_released() is running
  // Loop only: the ingest is handling what arrived and has not yet caught up; packets released
  // meanwhile go out through burst_batch_, which holds them until then.
  bool in_ingest_burst_ = false;
  std::shared_ptr<RelayLink> burst_batch_;
  // While a fresh connection is sent the stored headers and metadata, media released meanwhile
  // waits here (loop only): a frame ahead of its sequence header is useless to the destination.
  std::shared_ptr<RelayLink> priming_relay_;
  std::vector<Released> held_for_headers_;
  std::size_t held_for_headers_bytes_ = 0;
  // Released while the stream's first connection is made (loop only; the flag is read by the
  // dispatch threads). Armed once per stream, by the first stream key.
  FirstConnectionHold first_hold_;
  std::atomic<bool> holding_first_connection_{false};
  bool first_hold_armed_ = false;
  LossWindow loss_window_;
  std::uint64_t buffer_drops_seen_[2] = {0, 0};  // audio, video (loop only)
  // A fresh connection forwards no video until a keyframe: the frames before it depend on one the
  // destination never got (loop only).
  bool video_needs_keyframe_ = false;
  std::int64_t skipped_to_keyframe_ = 0;
  // Arrival number of the last video packet the buffer released, to see where its content jumps
  // (loop only).
  std::uint64_t last_video_seq_ = 0;
  RateLimit send_failure_log_{std::chrono::minutes(5)};
  // The publishing connection that drives the stream, and how to close it at a takeover.
  const void* publisher_ = nullptr;
  std::function<void()> close_publisher_;
  bool stream_changing_ = false;  // an encoder's stream is being torn down
};

// Serves the controller's HTTP application on bind_host:web_port, starts the controller, and
// waits until cancelled; then stops the controller and closes the HTTP server. A failure to bind
// the HTTP address is thrown before the controller starts.
boost::asio::awaitable<void> run_server(StreamController& controller);

// Saturating conversion of a JSON delay value (already checked to be a number or boolean) to whole
// milliseconds: negative gives 0, fractions truncate, values past the 64-bit range saturate.
std::int64_t delay_from_json(const nlohmann::ordered_json& value);

// The stream key as GET /api/stream_key shows it: "***" and its last four characters, or "****".
std::string mask_stream_key(const std::string& key);

}  // namespace velmora
