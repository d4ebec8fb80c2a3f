#pragma once
// One encoder's RTMP connection to the local ingest, from handshake to close.
//
// Usage (the ingest server does this for every accepted socket):
//   auto conn = std::make_shared<IngestConnection>(std::make_shared<net::AsyncStream>(std::move(sock)), cbs);
//   co_await conn->run();   // handshake, on_connect, chunk reader, on_disconnect, close
// run() performs the server handshake, answers connect / releaseStream / FCPublish / createStream
// / publish / play, hands media, metadata and the stream key to the callbacks (awaited inline, so
// a slow callback holds the encoder back through TCP flow control) and ends when the encoder
// closes, on a socket error, on close(), when its coroutine is cancelled, or when the client has
// neither published nor played within kPublishTimeout of its handshake. All members are used on
// the connection's executor only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/rate_limit.h"
#include "common/shared_bytes.h"
#include "rtmp_server/connection_stats.h"
#include "rtmp_server/ingest_callbacks.h"
#include "rtmp_server/net/async_stream.h"
#include "rtmp_server/wire/amf0.h"
#include "rtmp_server/wire/chunk_reader.h"
#include "rtmp_server/wire/message.h"

namespace velmora {

class IngestConnection : public std::enable_shared_from_this<IngestConnection> {
 public:
  static constexpr std::uint32_t kDefaultWindowAckSize = 2500000;
  static constexpr std::uint32_t kDefaultPeerBandwidth = 2500000;
  // A client that has not completed its handshake by then is dropped: it holds a socket and a
  // buffer for nothing.
  static constexpr std::chrono::seconds kHandshakeTimeout{10};
  // A client that has neither published nor started playing by then after its handshake is
  // closed: it holds one of the ingest's few slots for nothing.
  static constexpr std::chrono::seconds kPublishTimeout{10};
  // The "[Stats]" progress line comes every 500 chunks but at most once per this interval: chunks
  // can be a byte long, so a count alone would let one client write thousands of lines a second.
  static constexpr std::chrono::seconds kStatsLogInterval{5};

  IngestConnection(std::shared_ptr<net::AsyncStream> stream, IngestCallbacks callbacks = {});

  // The whole life of the connection. Returns normally also when cancelled; a failure of
  // on_disconnect passes out (the socket is closed first).
  boost::asio::awaitable<void> run();
  // Closes the socket: the reader sees the end of the stream and the connection ends on its own.
  void close();

  ConnectionStats stats;

  // True once the handshake completed, i.e. on_connect was (or is being) called for it.
  bool handshake_completed() const { return handshake_completed_; }
  bool is_running() const { return running_; }
  // True once a publish command arrived on this connection.
  bool is_publishing() const { return publishing_; }
  // True once close() was called or the connection began closing on its own.
  bool is_closing() const;
  // For tests: shorter deadlines.
  void set_handshake_timeout(std::chrono::steady_clock::duration d) { handshake_timeout_ = d; }
  void set_publish_timeout(std::chrono::steady_clock::duration d) { publish_timeout_ = d; }
  void set_stats_log_interval(std::chrono::steady_clock::duration d) { stats_log_.set_interval(d); }
  std::uint32_t window_ack_size() const { return window_ack_size_; }
  std::uint32_t peer_bandwidth() const { return peer_bandwidth_; }
  const std::optional<std::string>& stream_key() const { return stream_key_; }
  // stats.client_ip, or "None" when the peer's address is unknown (as the log lines show it).
  std::string client_ip_text() const;

 private:
  using Info = std::variant<std::monostate, double, rtmp::Amf0Object>;

  boost::asio::awaitable<bool> do_handshake();
  boost::asio::awaitable<void> read_messages();
  boost::asio::awaitable<void> process_msg(std::uint8_t msg_type, std::uint32_t stream_id, SharedBytes body,
                                           std::uint32_t timestamp);
  boost::asio::awaitable<void> send_message(std::uint8_t msg_type, std::uint32_t stream_id,
                                            std::vector<std::uint8_t> body);
  boost::asio::awaitable<void> send_user_control(std::uint16_t event_type, std::uint32_t event_data);
  boost::asio::awaitable<void> process_amf0_command(const SharedBytes& body, std::uint32_t timestamp);
  boost::asio::awaitable<void> handle_connect(double txn_id);
  boost::asio::awaitable<void> handle_create_stream(double txn_id);
  // `args`: the command's values from the command object on.
  boost::asio::awaitable<void> handle_publish(std::span<const std::uint8_t> args, double txn_id);
  boost::asio::awaitable<void> handle_play();
  boost::asio::awaitable<void> send_amf0_result(double txn_id, const rtmp::Amf0Object* props, const Info& info);
  boost::asio::awaitable<void> send_amf0_status(const rtmp::Amf0Object& info, std::uint32_t stream_id);
  std::uint32_t body_u32(const SharedBytes& body, const char* what) const;
  bool delivers_media() const { return publishing_ || !callbacks_.on_publish; }
  void start_publish_deadline();

  std::shared_ptr<net::AsyncStream> stream_;
  IngestCallbacks callbacks_;
  rtmp::ChunkReader reader_;
  std::uint32_t write_chunk_size_ = rtmp::kDefaultChunkSize;
  std::uint32_t window_ack_size_ = kDefaultWindowAckSize;
  std::uint32_t peer_bandwidth_ = kDefaultPeerBandwidth;
  bool running_ = false;
  bool handshake_completed_ = false;
  bool publishing_ = false;
  bool playing_ = false;
  std::chrono::steady_clock::duration handshake_timeout_ = kHandshakeTimeout;
  std::chrono::steady_clock::duration publish_timeout_ = kPublishTimeout;
  boost::asio::steady_timer publish_deadline_;
  // A peer that floods chunks on unknown chunk streams must not flood the log.
  RateLimit unknown_chunk_log_;
  RateLimit stats_log_{kStatsLogInterval};
  std::optional<std::string> stream_key_;
};

// The first 8 characters of a key followed by "...", or "..." alone for a key of 8 characters or
// fewer: the only form in which a stream key reaches a log line.
std::string shown_key(const std::string& key);

}  // namespace velmora
