#pragma once
// RelayForwarder: the RTMP client that publishes the delayed stream to the destination service.
//
// Usage (on the server loop; the object is held by shared_ptr):
//   auto relay = std::make_shared<RelayForwarder>("rtmp://live.example.net/app", key);
//   if (co_await relay->connect()) {
//     co_await relay->send_metadata(meta);
//     co_await relay->send_video(payload, ts_ms);    // false once the connection is lost
//   }
//   co_await relay->reconnect();                     // up to 5 attempts after 2, 4, 8, 16, 30 s
//   co_await relay->disconnect();                    // FCUnpublish, deleteStream, 0.1 s, close
// Only is_connected(), is_reconnecting() and reconnect_attempts() may be read from other threads;
// everything else belongs to the loop that runs the coroutines. Destroy it on that loop too.
// The stream key goes to the destination only: no log line of the relay carries it.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/shared_bytes.h"
#include "rtmp_server/connection_stats.h"

namespace velmora {

class RelayForwarder : public std::enable_shared_from_this<RelayForwarder> {
 public:
  static constexpr std::uint32_t RTMP_CHUNK_SIZE = 4096;
  static constexpr std::size_t RTMP_HANDSHAKE_SIZE = 1536;
  static constexpr std::uint8_t MSG_SET_CHUNK_SIZE = 1;
  static constexpr std::uint8_t MSG_AUDIO = 8;
  static constexpr std::uint8_t MSG_VIDEO = 9;
  static constexpr std::uint8_t MSG_DATA_AMF0 = 18;
  static constexpr std::uint8_t MSG_COMMAND_AMF0 = 20;
  static constexpr std::int64_t AUDIO_LOG_INTERVAL = 200;
  static constexpr int MAX_RECONNECT_ATTEMPTS = 5;
  static constexpr double RECONNECT_BASE_DELAY = 2.0;
  static constexpr double RECONNECT_MAX_DELAY = 30.0;

  using Clock = std::chrono::steady_clock;
  using SleepFn = std::function<boost::asio::awaitable<void>(Clock::duration)>;

  // Splits the URL at once (no I/O). Throws std::invalid_argument naming the port text when the
  // port is not a decimal integer.
  RelayForwarder(std::string server_url, std::string broadcast_key);
  ~RelayForwarder();
  RelayForwarder(const RelayForwarder&) = delete;
  RelayForwarder& operator=(const RelayForwarder&) = delete;

  // Opens the connection and publishes; false (with last_connection_error) on any failure.
  // Only cancellation passes to the caller, and every way out that fails closes the connection.
  boost::asio::awaitable<bool> connect();
  // Closes the old connection and tries again on the back-off schedule; false when a reconnection
  // is already running or every attempt since the last successful connect is spent.
  boost::asio::awaitable<bool> reconnect();
  // Graceful end of the publication; never fails (cancellation passes, the socket still closes).
  boost::asio::awaitable<void> disconnect();
  // Closes the connection without telling the destination anything.
  void close_now();

  boost::asio::awaitable<bool> send_video(SharedBytes data, std::int64_t timestamp);
  boost::asio::awaitable<bool> send_audio(SharedBytes data, std::int64_t timestamp);
  boost::asio::awaitable<bool> send_metadata(SharedBytes data);

  bool is_connected() const { return connected_.load(); }
  bool is_reconnecting() const { return is_reconnecting_.load(); }
  int reconnect_attempts() const { return reconnect_attempts_.load(); }
  std::optional<std::string> last_connection_error() const { return last_connection_error_; }
  const ConnectionStats& stats() const { return stats_; }

  const std::string& server_url() const { return server_url_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& app() const { return app_name_; }

  // The wait before reconnection attempt n (1-based): min(2 s * 2^(n-1), 30 s).
  static double reconnect_delay(int attempt);

  // Test hooks. `sleep` serves the reconnection waits and the closing pause (default: a timer).
  // `scale` multiplies every read deadline and time-out and the write stall limit.
  void set_sleep(SleepFn sleep) { sleep_ = std::move(sleep); }
  void set_timeout_scale(double scale) { timeout_scale_ = scale; }

 private:
  struct Command {  // one command message read while the publication is set up
    SharedBytes body;
  };
  using CommandList = std::vector<Command>;

  void parse_url();

  boost::asio::awaitable<bool> do_handshake();
  boost::asio::awaitable<bool> send_connect();
  boost::asio::awaitable<bool> create_stream();
  boost::asio::awaitable<bool> publish();
  boost::asio::awaitable<CommandList> read_messages_until(double timeout_seconds,
                                                         std::function<bool(const Command&)> ends_wait = {});

  boost::asio::awaitable<void> send_control_message(std::uint8_t msg_type, std::vector<std::uint8_t> body);
  boost::asio::awaitable<void> write_command(std::vector<std::uint8_t> body);
  boost::asio::awaitable<CommandList> send_stream_command(std::vector<std::uint8_t> body);
  boost::asio::awaitable<void> send_message(std::uint8_t msg_type, std::uint32_t stream_id, SharedBytes body,
                                            std::uint32_t timestamp);
  boost::asio::awaitable<void> send_fcunpublish();
  boost::asio::awaitable<void> send_delete_stream();

  struct Connection;

  boost::asio::awaitable<bool> send_media(bool video, SharedBytes data, std::int64_t timestamp);
  boost::asio::awaitable<void> drain(std::shared_ptr<Connection> conn);
  std::shared_ptr<Connection> current() const;
  boost::asio::awaitable<void> sleep_for(Clock::duration d);
  Clock::duration scaled(double seconds) const;

  // Closes the current connection (if any) without sending anything.
  void close_connection();
  boost::asio::awaitable<void> close_connection_and_wait();

  std::string server_url_;
  std::string broadcast_key_;
  std::string host_;
  int port_ = 1935;
  std::string app_name_;

  std::shared_ptr<Connection> conn_;  // the current TCP connection (reader and writer)
  bool connecting_ = false;           // a connect() is setting conn_ up

  std::atomic<bool> connected_{false};
  std::atomic<bool> is_reconnecting_{false};
  ConnectionStats stats_;
  std::uint32_t chunk_size_ = 128;
  int txn_id_ = 0;
  std::optional<std::int64_t> timestamp_base_video_;
  std::optional<std::int64_t> timestamp_base_audio_;
  std::atomic<int> reconnect_attempts_{0};
  std::optional<std::string> last_connection_error_;

  SleepFn sleep_;
  double timeout_scale_ = 1.0;
};

}  // namespace velmora
