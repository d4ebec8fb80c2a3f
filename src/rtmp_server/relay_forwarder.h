#pragma once
// RelayForwarder: the RTMP client that publishes the delayed stream to the destination service.
// Its members live in files named after what they do:
//   relay_forwarder.cpp     the destination URL, the connection's state and its loss, the graceful close
//   relay_publish.cpp       the publish sequence (handshake, connect, releaseStream / FCPublish /
//                           createStream, publish) and the reader of the destination's replies,
//                           during the sequence and after it
//   relay_media.cpp         media and metadata sends, quick sends and their batches
//   relay_outgoing_bound.h  how much may wait for the destination, what is dropped at the bound,
//                           when a destination behind for too long is given up, the drop warning
//   relay_connection.h      one TCP connection to the destination (private to the files above)
//   relay_types.h           QuickSend and RelayStats, which the relay's users see too
// The RTMP wire format (and the reply rules in wire/reply.h) is in wire/, the TCP stream in net/.
//
// Usage (on the server loop; the object is held by shared_ptr):
//   auto relay = std::make_shared<RelayForwarder>("rtmp://live.example.net/app", key);
//   if (co_await relay->connect()) {
//     co_await relay->send_metadata(meta);
//     co_await relay->send_video(payload, ts_ms);    // false once the connection is lost
//   }
//   co_await relay->disconnect();                    // FCUnpublish, deleteStream, 0.1 s, close
// Sends are bounded: beyond about 2 s of stream (8 MiB at most) queued for the destination, video is
// dropped up to the next keyframe and the send returns false (counted in packets_dropped); audio,
// sequence headers and metadata are kept up to the 8 MiB cap. A run of drops is warned of once it
// has settled (or every few seconds while it lasts), with the total. A destination that stays
// behind (keeps causing drops) for 30 s counts as a lost connection. A send completes once its own
// bytes are written.
// A hang-up or a refusal anywhere in the publishing sequence fails connect(); one that arrives later
// marks the connection lost.
// After a lost connection the relay's user makes a new relay (or calls connect() again, which starts
// afresh: its own timestamp bases and chunk state; the counters run on).
// Only is_connected() may be read from other threads; everything else belongs to the loop that
// runs the coroutines. Destroy it on that loop too.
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
#include "rtmp_server/relay_outgoing_bound.h"
#include "rtmp_server/relay_types.h"
#include "rtmp_server/wire/chunk_writer.h"
#include "rtmp_server/wire/reply.h"

namespace velmora {

class RelayForwarder : public std::enable_shared_from_this<RelayForwarder> {
 public:
  static constexpr std::int64_t AUDIO_LOG_INTERVAL = 200;
  // Longest message accepted from the destination; anything larger fails the connection.
  static constexpr std::uint32_t MAX_REPLY_BYTES = 1024 * 1024;

  using Clock = std::chrono::steady_clock;
  using SleepFn = std::function<boost::asio::awaitable<void>(Clock::duration)>;

  // Splits the URL at once (no I/O). Throws std::invalid_argument naming the port text when the
  // port is not a decimal integer, or naming the number when it lies outside 1-65535.
  RelayForwarder(std::string destination_url, std::string stream_key);
  ~RelayForwarder();
  RelayForwarder(const RelayForwarder&) = delete;
  RelayForwarder& operator=(const RelayForwarder&) = delete;

  // Opens the connection and publishes; false (with last_connection_error) on any failure.
  // Only cancellation passes to the caller, and every way out that fails closes the connection.
  boost::asio::awaitable<bool> connect();
  // Graceful end of the publication; never fails (cancellation passes, the socket still closes).
  boost::asio::awaitable<void> disconnect();
  // Closes the connection without telling the destination anything.
  void close_now();

  boost::asio::awaitable<bool> send_video(SharedBytes data, std::int64_t timestamp);
  boost::asio::awaitable<bool> send_audio(SharedBytes data, std::int64_t timestamp);
  boost::asio::awaitable<bool> send_metadata(SharedBytes data);

  // send_video/send_audio without a coroutine, for the steady flow of media: the message is
  // written or queued at once (see QuickSend). The send listener learns the outcome of a pending
  // one on the loop, in send order, exactly once: sent when its bytes are written, failed when
  // the connection goes first.
  QuickSend try_send(bool video, const SharedBytes& data, std::int64_t timestamp);
  void set_send_listener(std::function<void(bool video, bool sent)> listener) { send_listener_ = std::move(listener); }
  // Around a burst of quick sends: their writes wait to go out together (up to 64 KiB at a time)
  // until end_batch(), which reports those already written. Both on the loop, in one handler.
  void begin_batch();
  void end_batch();

  bool is_connected() const { return connected_.load(); }
  std::optional<std::string> last_connection_error() const { return last_connection_error_; }
  const RelayStats& stats() const { return stats_; }
  // Bytes waiting for the destination to take them (0 without a connection).
  std::size_t queued_bytes() const;

  const std::string& destination_url() const { return destination_url_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& app() const { return app_name_; }

  // Test hooks. `sleep` serves the closing pause (default: a timer).
  // `scale` multiplies every read deadline and time-out, the write stall limit and the durations
  // of the outgoing bound.
  void set_sleep(SleepFn sleep) { sleep_ = std::move(sleep); }
  void set_timeout_scale(double scale);

 private:
  struct Connection;
  // The outcome of one reply wait. Only a few replies are kept (the one that ended the wait always).
  struct ReplyWait {
    std::vector<rtmp::Reply> replies;
    std::size_t count = 0;                // command messages read
    std::optional<std::string> failure;  // the destination hung up or sent something unreadable
  };
  // A media message handed to the connection: written once bytes_written() reaches `mark`.
  struct MediaWrite {
    std::uint64_t mark;
    std::int64_t size;
    std::int64_t timestamp;  // as sent
    bool video;
  };
  static constexpr std::size_t MAX_KEPT_REPLIES = 8;

  void parse_url();

  // ---- the publish sequence and the reply reader (relay_publish.cpp)
  boost::asio::awaitable<bool> do_handshake();
  boost::asio::awaitable<bool> send_connect();
  boost::asio::awaitable<bool> create_stream();
  boost::asio::awaitable<bool> publish();
  // A failed step explains itself here; connect() stores "<step failed>: <detail>".
  bool fail_step(std::string detail);
  boost::asio::awaitable<ReplyWait> read_replies_until(double timeout_seconds,
                                                       std::function<bool(const rtmp::Reply&)> ends_wait = {});
  boost::asio::awaitable<void> send_control_message(std::uint8_t msg_type, std::vector<std::uint8_t> body);
  boost::asio::awaitable<void> write_command(std::vector<std::uint8_t> body);
  boost::asio::awaitable<ReplyWait> send_stream_command(std::vector<std::uint8_t> body);
  // After the publication: reads what the destination sends, for a refusal or a broken connection.
  static boost::asio::awaitable<void> watch_destination(std::weak_ptr<RelayForwarder> self,
                                                        std::shared_ptr<Connection> conn);

  // ---- media (relay_media.cpp)
  boost::asio::awaitable<bool> send_media(bool video, SharedBytes data, std::int64_t timestamp);
  // Everything a media send does up to the write; nullopt when it is refused or dropped. Throws
  // when the connection refuses the bytes.
  std::optional<MediaWrite> start_media(const std::shared_ptr<Connection>& conn, bool video, const SharedBytes& data,
                                        std::int64_t timestamp);
  void count_sent(const MediaWrite& w);
  // A send failed on `conn`: the connection is lost, said with the failure's kind and text.
  void send_failed(const std::shared_ptr<Connection>& conn, bool video, const std::exception& e);
  // Reports the pending quick sends of a connection as their bytes go out, or all as failed.
  boost::asio::awaitable<void> finish_pending(std::shared_ptr<Connection> conn);
  // Reports the pending sends whose bytes are written, oldest first.
  void report_written(const std::shared_ptr<Connection>& conn);
  // Starts finish_pending for a connection with pending sends, unless it runs already.
  void see_pending_out(const std::shared_ptr<Connection>& conn);
  // Waits until the connection has written everything up to `mark` (its bytes_accepted() after a
  // write); fails once the destination has taken nothing for the stall limit.
  boost::asio::awaitable<void> wait_sent(std::shared_ptr<Connection> conn, std::uint64_t mark);
  boost::asio::awaitable<void> drain(std::shared_ptr<Connection> conn);
  // Puts a message of `size` bytes to the outgoing bound; false: it is not written. A drop is
  // counted (and warned of); a destination behind for too long loses the connection.
  bool admit(const std::shared_ptr<Connection>& conn, std::size_t size, bool droppable, bool keyframe);
  // Writes the drop warning once it is due, or at once when the connection closes.
  static boost::asio::awaitable<void> warn_of_drops(std::shared_ptr<DropWarning> warning,
                                                    std::shared_ptr<Connection> conn);

  // ---- the connection's state (relay_forwarder.cpp)
  // The one place that marks a connection lost: media sends stop and `error` says why. Only the
  // current connection, and only its first loss, counts: a send still waiting on a connection that
  // a newer one has replaced says nothing about the new one, and a connection already given up
  // keeps the reason it was given up for. True when it counted.
  bool connection_lost(const std::shared_ptr<Connection>& conn, std::string error);
  // The publication ends on purpose (disconnect, close_now): not connected, stats included.
  void stop_publishing();
  std::shared_ptr<Connection> current() const;
  boost::asio::awaitable<void> sleep_for(Clock::duration d);
  Clock::duration scaled(double seconds) const;
  // Closes the current connection (if any) without sending anything.
  void close_connection();
  boost::asio::awaitable<void> send_fcunpublish();
  boost::asio::awaitable<void> send_delete_stream();

  std::string destination_url_;
  std::string stream_key_;
  std::string host_;
  int port_ = 1935;
  std::string app_name_;

  std::shared_ptr<Connection> conn_;  // the current TCP connection (reader and writer)
  bool connecting_ = false;           // a connect() is setting conn_ up

  std::atomic<bool> connected_{false};
  RelayStats stats_;
  std::uint32_t chunk_size_ = rtmp::kDefaultChunkSize;  // of what this side writes
  std::optional<std::int64_t> timestamp_base_video_;
  std::optional<std::int64_t> timestamp_base_audio_;
  std::optional<std::string> last_connection_error_;
  std::optional<std::string> step_detail_;

  OutgoingBound bound_;
  rtmp::ChunkedMessage framing_;  // reused for every media message
  std::shared_ptr<Connection> batch_conn_;  // holding its writes between begin_batch and end_batch
  std::function<void(bool video, bool sent)> send_listener_;

  SleepFn sleep_;
  double timeout_scale_ = 1.0;
};

}  // namespace velmora
