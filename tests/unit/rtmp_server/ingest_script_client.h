/*
 * Plays the publisher's side of an RTMP session so tests can decide what goes on the wire.
 * Outgoing messages are cut into chunks by chunked and leave through send_raw, while replies come
 * back through next, which feeds a ChunkReader from the same stream. The two directions keep
 * separate chunk sizes: chunk_size for sending, the reader's own for receiving. A test calls
 * connect, then handshake, and only then sends or reads messages, because the reader expects
 * chunks and not handshake bytes.
 */
#pragma once
// A scripted RTMP publisher for tests: raw handshake bytes, hand-built chunks, and a reader that
// reassembles what the ingest answers.
#include <boost/asio.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtmp_server/net/async_stream.h"
#include "rtmp_server/wire/amf0.h"
#include "rtmp_server/wire/byte_order.h"
#include "rtmp_server/wire/chunk_reader.h"
#include "rtmp_server/wire/chunk_writer.h"
#include "rtmp_server/wire/handshake.h"

namespace velmora::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

inline Bytes c1_block() {
  Bytes c1(rtmp::kHandshakeSize);
  // Byte i is (i * 31 + 7) mod 256, giving 7, 38, 69 and so on, wrapping at i = 9 (286 becomes
  // 30). The block is the same on every call.
  for (std::size_t i = 0; i < c1.size(); ++i) c1[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return c1;
}

class ScriptClient {
 public:
  static asio::awaitable<std::unique_ptr<ScriptClient>> connect(std::uint16_t port) {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    co_return std::make_unique<ScriptClient>(std::move(s));
  }
  explicit ScriptClient(tcp::socket s) : stream(std::make_shared<net::AsyncStream>(std::move(s))) {}

  std::shared_ptr<net::AsyncStream> stream;
  rtmp::ChunkReader reader;
  std::uint32_t chunk_size = 128;

  asio::awaitable<void> send_raw(Bytes bytes) {
    stream->write(std::move(bytes));
    co_await stream->drain();
  }

  // The full client handshake; returns S0+S1+S2 as received.
  asio::awaitable<Bytes> handshake(std::uint8_t version = 3) {
    Bytes c01{version};
    auto c1 = c1_block();
    c01.insert(c01.end(), c1.begin(), c1.end());
    co_await send_raw(c01);
    // S0 is one byte, S1 and S2 one block each. Reading exactly that much leaves the stream at the
    // server's first chunk.
    auto reply = co_await stream->read_exact(1 + 2 * rtmp::kHandshakeSize);
    // C2 is plain filler here, not an echo of S1.
    co_await send_raw(Bytes(rtmp::kHandshakeSize, 0x5A));
    co_return reply;
  }

  Bytes chunked(std::uint32_t cs, std::uint8_t type, std::uint32_t sid, std::uint32_t ts, const Bytes& body) const {
    Bytes out;
    rtmp::append_chunked(out, {.cs_id = cs, .type = type, .stream_id = sid, .timestamp = ts}, body, chunk_size);
    return out;
  }

  asio::awaitable<void> send(std::uint32_t cs, std::uint8_t type, std::uint32_t sid, std::uint32_t ts, Bytes body) {
    co_await send_raw(chunked(cs, type, sid, ts, body));
  }

  asio::awaitable<void> set_chunk_size(std::uint32_t size) {
    // The announcement itself still goes out in the old size; chunk_size changes only afterwards,
    // so the next message is the first one cut to the new size.
    co_await send(2, rtmp::kMsgSetChunkSize, 0, 0, rtmp::set_chunk_size_body(size));
    chunk_size = size;
  }

  // A command on chunk stream 3, message stream 0 (arguments as Amf0Value).
  template <typename... V>
  asio::awaitable<void> command(std::string name, double txn, V... args) {
    // Body order is name, transaction number, then the arguments; the comma fold encodes them left
    // to right.
    Bytes body;
    rtmp::append_string(body, name);
    rtmp::append_number(body, txn);
    (rtmp::encode(body, args), ...);
    co_await send(3, rtmp::kMsgCommandAmf0, 0, 0, body);
  }

  asio::awaitable<void> publish(std::string key) {
    Bytes body;
    rtmp::append_string(body, "publish");
    rtmp::append_number(body, 5);
    rtmp::append_null(body);
    rtmp::append_string(body, key);
    rtmp::append_string(body, "live");
    co_await send(4, rtmp::kMsgCommandAmf0, 1, 0, body);
  }

  // Next message from the server, or nothing when none completes within `timeout`.
  asio::awaitable<std::optional<rtmp::RtmpMessage>> next(std::chrono::milliseconds timeout = 2000ms) {
    using Event = rtmp::ChunkReader::Event;
    for (;;) {
      // The timeout covers each read, not the whole message, so a message arriving in pieces may
      // take longer. An end of stream is not caught here and reaches the caller as
      // IncompleteReadError.
      if (!co_await stream->read_exact(reader.want(), timeout)) co_return std::nullopt;
      auto ev = reader.advance();
      if (ev != Event::message) continue;
      auto m = reader.take_message();
      // Must take effect before the next read, or later chunks would be split at the wrong places.
      // The size check keeps load_be32 inside the body. The message is still returned, so it
      // counts towards collect's n.
      if (m.type == rtmp::kMsgSetChunkSize && m.body.size() == 4) reader.set_chunk_size(rtmp::load_be32(m.body.data()));
      co_return m;
    }
  }

  // Reads up to `n` messages, stopping early at a quiet period.
  asio::awaitable<std::vector<rtmp::RtmpMessage>> collect(std::size_t n, std::chrono::milliseconds quiet = 300ms) {
    std::vector<rtmp::RtmpMessage> out;
    while (out.size() < n) {
      auto m = co_await next(quiet);
      if (!m) break;
      out.push_back(std::move(*m));
    }
    co_return out;
  }

  // True when the server closed the connection (end of stream) within `timeout`.
  asio::awaitable<bool> closed_by_peer(std::chrono::milliseconds timeout = 2000ms) {
    Bytes one(1);
    try {
      for (;;) {
        // Bytes still on their way are read and dropped one at a time, and each one restarts the
        // timeout. They bypass the reader, so next cannot be used afterwards.
        if (!co_await stream->read_exact(one, timeout)) co_return false;
      }
    } catch (const net::IncompleteReadError&) {
      co_return true;
    } catch (const boost::system::system_error&) {
      co_return true;
    }
  }
};

// The message type is not checked; callers pass command messages only.
inline rtmp::Amf0Command decode(const rtmp::RtmpMessage& m) { return rtmp::decode_command(m.body.span()); }

}  // namespace velmora::testing
