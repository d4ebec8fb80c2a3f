#pragma once
// net/ is the TCP plumbing the ingest and the relay share: async_stream.h (one connection as a
// coroutine stream) and task.h (a coroutine its owner can cancel and await).
//
// This file: a TCP connection as one coroutine-friendly stream: exact-count reads, queued writes,
// close.
//
// Usage (all on the one executor that owns the socket; nothing here is thread-safe):
//   auto s = std::make_shared<AsyncStream>(std::move(socket));
//   co_await s->read_exact(buf);                     // throws IncompleteReadError if the peer closes first
//   bool ok = co_await s->read_exact(buf, 500ms);    // false on time-out; then nothing was consumed
//   s->write(bytes); s->write(chunked_message);      // only queues (tries the socket at once, never blocks);
//   s->write_through(reused_message);                // the same without taking the message over;
//                                                    // false, and nothing queued, once the stream is closing
//   co_await s->drain();                             // waits while more than the high-water mark is queued;
//                                                    // throws once the connection is lost or closed, or after
//                                                    // a write was refused because it was closing
//   co_await s->wait_written(s->bytes_accepted());   // until the socket has taken everything queued so far
//   s->close(); co_await s->wait_closed();           // reading ends at once; queued bytes are still flushed
// Reads are buffered (one receive serves many small header reads); large reads go straight to
// the caller's buffer. A cancelled coroutine sees boost::system::system_error(operation_aborted).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/shared_bytes.h"
#include "rtmp_server/wire/chunk_writer.h"

namespace velmora::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The peer closed the connection (or it was closed locally) before the expected bytes arrived.
class IncompleteReadError : public std::runtime_error {
 public:
  IncompleteReadError(std::size_t expected, std::size_t received);
  std::size_t expected() const { return expected_; }
  std::size_t received() const { return received_; }

 private:
  std::size_t expected_;
  std::size_t received_;
};

// "host:port" for an endpoint (IPv6 hosts without brackets).
std::string format_endpoint(const tcp::endpoint& ep);

class AsyncStream {
 public:
  static constexpr std::size_t kReadBufferSize = 64 * 1024;
  static constexpr std::size_t kHighWater = 64 * 1024;
  static constexpr std::size_t kLowWater = 16 * 1024;

  explicit AsyncStream(tcp::socket socket);
  ~AsyncStream();
  AsyncStream(const AsyncStream&) = delete;
  AsyncStream& operator=(const AsyncStream&) = delete;

  asio::any_io_executor get_executor() const;

  asio::awaitable<void> read_exact(std::span<std::uint8_t> out);
  asio::awaitable<std::vector<std::uint8_t>> read_exact(std::size_t n);
  // Whatever has arrived, at least one byte and at most out.size(); throws like read_exact.
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> out);
  // A hint for the next read_exact(): the peer has at least `bytes` to send before the reader can
  // use what arrives, so the reader need not be woken for less (reads still return what is there).
  // Saves a wake-up for every piece of a message that a peer writes in several parts.
  void expect_at_least(std::size_t bytes);
  // Bytes already received and not yet read: a read of up to this many does not wait.
  std::size_t buffered() const;
  // False when `timeout` passed first; the bytes that did arrive stay buffered for the next read.
  asio::awaitable<bool> read_exact(std::span<std::uint8_t> out, std::chrono::steady_clock::duration timeout);

  bool write(std::vector<std::uint8_t> bytes);
  bool write(SharedBytes bytes);
  bool write(rtmp::ChunkedMessage message);
  // Like write(message), for a message the caller keeps and reuses: what the socket takes at once
  // goes straight from it, only what is left is queued (its chunk headers copied, its body shared).
  bool write_through(const rtmp::ChunkedMessage& message);
  // While held, writes are only queued until kHighWater bytes wait (then they go out as usual);
  // releasing the hold writes what waits. For a burst of small messages: one system call, not one
  // each. Release it before waiting on anything written meanwhile.
  void hold_writes(bool hold);
  asio::awaitable<void> drain();
  std::size_t queued_bytes() const;
  // Bytes ever accepted by write() and ever taken by the socket; their difference is queued_bytes().
  std::uint64_t bytes_accepted() const;
  std::uint64_t bytes_written() const;
  // Waits until bytes_written() reaches `mark`; throws like drain() when the connection fails or
  // closes before that.
  asio::awaitable<void> wait_written(std::uint64_t mark);

  bool is_closing() const;
  void close();
  asio::awaitable<void> wait_closed();

  // Captured when the stream was made; empty when the socket had no peer then.
  const std::optional<tcp::endpoint>& peer_endpoint() const { return peer_; }

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::optional<tcp::endpoint> peer_;
};

}  // namespace velmora::net
