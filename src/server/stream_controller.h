#pragma once
// StreamController: wires the RTMP ingest, the delay buffer and the relay to the destination
// together on one server loop, keeps the mode and the target delay, and serves the HTTP control
// API and the web pages.
//
// Where it lives: wiring, intake and mode in stream_controller.cpp; relay supervision (connect,
// reconnect, stored headers) in stream_controller_relay.cpp; the status report in
// stream_controller_status.cpp; routes and settings in stream_controller_routes.cpp. The path from
// the buffer's release to the relay is DelayedOutput (delayed_output.h).

#include "common/shared_bytes.h"
#include "server/delayed_output.h"
#include "server/http_router.h"
#include "server/intake_rate.h"
#include "server/relay_link.h"
#include "ring_buffer/packet.h"
#include "rtmp_server/net/task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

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
  std::optional<std::string> stream_key;
  // Byte budget of the delay buffer (both media together).
  std::uint64_t buffer_max_bytes = std::uint64_t{2} << 30;
  // Waits before successive reconnection attempts; the last one repeats for as long as the encoder
  // publishes. The count runs on across reconnections until a connection settles (below).
  std::vector<std::chrono::milliseconds> reconnect_delays{std::chrono::seconds(2), std::chrono::seconds(4),
                                                          std::chrono::seconds(8), std::chrono::seconds(16),
                                                          std::chrono::seconds(30)};
  // A connection that has stayed up this long and carried media counts as working: once it is
  // lost, the waits start again from the first. One lost sooner continues them, so a destination
  // that accepts the stream and drops it at once is tried ever less often.
  std::chrono::milliseconds reconnect_settle_time{30000};
  // How long the encoder's departure waits for released packets still on their way to the relay.
  std::chrono::milliseconds final_flush_deadline{2000};
};

class StreamController {
 public:
  static constexpr const char* DEFAULT_DESTINATION_HOST = "live.twitch.tv";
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


  // The factory's relay, with its send listener set.
  std::shared_ptr<RelayLink> make_relay(const std::string& url, const std::string& key);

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

  // ---- settings
  std::filesystem::path get_settings_path() const;
  nlohmann::ordered_json read_settings() const;
  void write_settings();
  std::string destination_url() const;
  // Where the encoder publishes: "rtmp://{host}:{ingest port}/live", an IPv6 host bracketed; for a
  // server listening on every interface, the loopback address of its family.
  std::string ingest_address() const;
  // The longest delay the buffer's memory budget holds at the rate the encoder's stream comes in
  // now; none while no encoder sends (any delay is taken then).
  std::optional<std::int64_t> longest_delay_held_ms() const;

  // ---- read accessors (status, tests, the desktop shell)
  const std::string& mode() const { return mode_; }
  std::int64_t target_delay_ms() const { return delay_ms_; }
  bool is_running() const { return running_; }
  bool is_connected() const { return connected_; }
  bool is_relaying() const { return relaying_; }
  int fail_count() const { return output_.fail_count(); }
  std::shared_ptr<RelayLink> relay() const {
    std::lock_guard lk(relay_mu_);
    return relay_;
  }
  bool reconnection_running() const { return !retry_task_.done(); }
  int reconnect_attempts() const { return reconnect_attempts_; }
  const std::string& stream_key() const { return stream_key_; }
  const std::string& destination_setting() const { return destination_setting_; }
  const nlohmann::ordered_json& overlay_settings() const { return overlay_settings_; }
  const SharedBytes& video_init_frame() const { return video_init_frame_; }
  const SharedBytes& audio_init_frame() const { return audio_init_frame_; }
  const SharedBytes& audio_init_frame_ex() const { return audio_init_frame_ex_; }
  MediaSyncBuffer& media_buffer() { return *media_buffer_; }
  IngestServer& ingest_server() { return *ingest_server_; }
  // The path from the buffer's release to the relay (its figures, and its entry points for tests).
  DelayedOutput& output() { return output_; }
  const DelayedOutput& output() const { return output_; }
  // The encoder's measured rate (its clock, for tests).
  IntakeRate& intake_rate() { return intake_rate_; }

 private:
  using Clock = std::chrono::steady_clock;

  boost::asio::awaitable<void> run_rtmp_server();
  void init_routes();
  void init_cors();
  // Starts `aw` as a task of its own that runs when the loop next turns to it.
  void spawn_later(boost::asio::awaitable<void> aw);
  // Clears `relay_` (and `relaying_`) only while it still holds `expected`.
  bool clear_relay_if(const std::shared_ptr<RelayLink>& expected);
  std::shared_ptr<RelayLink> exchange_relay(std::shared_ptr<RelayLink> next);
  // A connection to `relay` has been made (first connection or reconnection).
  void note_connection_made(const std::shared_ptr<RelayLink>& relay);
  // The lost connection to `relay` had stayed up for the settle time and carried media.
  bool connection_had_settled(const std::shared_ptr<RelayLink>& relay) const;
  // The next reconnection starts with the first wait.
  void restart_reconnect_schedule();
  // The encoder's departure: buffer stopped, packets already released written, relay closed.
  boost::asio::awaitable<void> end_stream();
  // Sends a sequence header the encoder sent while `relay` is connected, in a task of its own;
  // media released meanwhile waits behind it.
  void send_header_now(std::shared_ptr<RelayLink> relay, SharedBytes data, bool video);
  boost::asio::awaitable<void> send_header(std::shared_ptr<RelayLink> relay, SharedBytes data, bool video);
  // Sends the stored metadata and sequence headers to a fresh connection, so that the destination
  // can decode from the start; media released meanwhile is held until they are out. After a
  // reconnection the forwarding time mark restarts.
  boost::asio::awaitable<void> send_stored_items(const std::shared_ptr<RelayLink>& relay, bool first_connection);
  boost::asio::awaitable<void> send_each_stored_item(const std::shared_ptr<RelayLink>& relay, bool first_connection);
  std::optional<std::string> connection_error() const;

  // route handlers
  http::Response api_delay_set(const http::Request& req);
  boost::asio::awaitable<http::Response> api_start(const http::Request& req);
  boost::asio::awaitable<http::Response> api_stop(const http::Request& req);
  http::Response api_skip(const http::Request& req);
  http::Response api_status(const http::Request& req);
  http::Response api_destination_get(const http::Request& req);
  http::Response api_destination_set(const http::Request& req);
  http::Response api_key_get(const http::Request& req);
  http::Response api_key_set(const http::Request& req);
  http::Response api_overlay_get(const http::Request& req);
  http::Response api_overlay_set(const http::Request& req);
  http::Response serve_page(const char* file);

  boost::asio::any_io_executor ex_;
  ControllerConfig config_;
  RelayFactory relay_factory_;

  std::string destination_setting_;
  std::string stream_key_;
  // Read by the dispatch threads; std::atomic<std::shared_ptr> is not race-free under TSan here.
  mutable std::mutex relay_mu_;
  std::shared_ptr<RelayLink> relay_;
  bool relaying_ = false;
  net::Task retry_task_;
  // While a reconnection runs: the number of the attempt under way, counted from its wait on.
  int reconnect_attempts_ = 0;
  // Where the reconnection schedule stands: waits done and attempts made since it last started
  // afresh (a new stream, or the loss of a connection that had worked). Reconnections continue it.
  std::size_t schedule_waits_ = 0;
  int schedule_attempts_ = 0;
  // The connection made last: when, and how many released packets had been written before it.
  std::weak_ptr<RelayLink> made_relay_;
  Clock::time_point made_at_{};
  std::int64_t written_before_made_ = 0;
  std::optional<std::string> last_error_;
  int connecting_ = 0;  // connection tasks under way
  // A quick send's failure has spawned handle_connection_failure, which has not run yet: the
  // failures reported with it (a lost connection fails its queued sends together) wait for it.
  bool failure_handling_queued_ = false;
  nlohmann::ordered_json overlay_settings_;
  SharedBytes video_init_frame_;
  SharedBytes audio_init_frame_;
  SharedBytes audio_init_frame_ex_;
  std::int64_t delay_ms_ = 0;
  bool running_ = false;
  bool connected_ = false;
  std::string mode_ = "disconnected";
  std::optional<double> started_at_;
  // What the buffer had dropped and cut when the stream's encoder left: stopping the buffer
  // zeroes its counters, and a stream's totals must not shrink (reset when the next one starts).
  std::uint64_t ended_stream_dropped_ = 0;
  std::uint64_t ended_stream_cut_ = 0;
  IntakeRate intake_rate_;  // loop only
  // Declared before the buffer, whose release callbacks feed it.
  DelayedOutput output_;
  std::unique_ptr<MediaSyncBuffer> media_buffer_;
  std::unique_ptr<IngestServer> ingest_server_;
  SharedBytes stream_meta_;
  std::shared_ptr<http::Router> web_app_;
  // The publishing connection that drives the stream, and how to close it at a takeover.
  const void* publisher_ = nullptr;
  std::function<void()> close_publisher_;
  bool stream_changing_ = false;  // an encoder's stream is being torn down
};

// Serves the controller's HTTP application on bind_host:web_port, starts the controller, and
// waits until cancelled; then stops the controller and closes the HTTP server. A failure to bind
// the HTTP address is thrown before the controller starts. `on_serving` runs once both listeners
// are open and the controller has started.
boost::asio::awaitable<void> run_server(StreamController& controller, std::function<void()> on_serving = {});

// Saturating conversion of a JSON delay value (already checked to be a number or boolean) to whole
// milliseconds: negative gives 0, fractions truncate, values past the 64-bit range saturate.
std::int64_t delay_from_json(const nlohmann::ordered_json& value);

}  // namespace velmora
