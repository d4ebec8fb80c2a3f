#pragma once
// A scripted in-process RTMP destination for relay tests, and small byte helpers.
//
// The peer listens on 127.0.0.1 (ephemeral port) on the test's io_context. A test writes its side
// as a coroutine: accept, serve the handshake, read the relay's messages (exact bytes or parsed),
// answer with crafted chunks, close. run_all() runs the peer script and the relay script together.
//
//   ScriptedPeer peer(io.get_executor());
//   run_all(io, {peer_script(peer), relay_script(relay)});

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "wire/hex.h"
#include "rtmp_server/net/async_stream.h"
#include "rtmp_server/wire/amf0.h"
#include "rtmp_server/wire/byte_order.h"
#include "rtmp_server/wire/chunk_reader.h"
#include "rtmp_server/wire/chunk_writer.h"
#include "rtmp_server/wire/handshake.h"
#include "rtmp_server/wire/message.h"

namespace velmora::relay_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// ---- bytes ----------------------------------------------------------------------------------

using rtmp::testing::ascii;
using rtmp::testing::cat;
using rtmp::testing::hex;
using rtmp::testing::pattern;
using rtmp::testing::to_hex;

inline Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// AMF0 values written out by hand, so expectations do not come from the encoder under test.
inline Bytes amf_str(std::string_view s) {
  Bytes b{0x02, static_cast<std::uint8_t>(s.size() >> 8), static_cast<std::uint8_t>(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
inline Bytes amf_num(double v) {
  Bytes b{0x00};
  rtmp::append_be_double(b, v);
  return b;
}
inline Bytes amf_key(std::string_view k) {
  Bytes b{static_cast<std::uint8_t>(k.size() >> 8), static_cast<std::uint8_t>(k.size())};
  b.insert(b.end(), k.begin(), k.end());
  return b;
}
inline const Bytes kAmfNull{0x05};
inline const Bytes kAmfObjectEnd{0x00, 0x00, 0x09};

// The 12-byte fmt 0 header the relay writes on chunk stream 3 for a command of `len` bytes.
inline Bytes command_header(std::uint8_t cs, std::size_t len, std::uint32_t stream_id = 0) {
  Bytes b{cs, 0, 0, 0};
  rtmp::append_be24(b, static_cast<std::uint32_t>(len));
  b.push_back(0x14);
  rtmp::append_le32(b, stream_id);
  return b;
}

// ---- what the destination sends ------------------------------------------------------------------

// A command body: name, transaction id, then the values given (already encoded).
inline Bytes command_body(std::string_view name, double txn, std::initializer_list<Bytes> rest = {kAmfNull}) {
  Bytes b = cat({amf_str(name), amf_num(txn)});
  for (auto& r : rest) b.insert(b.end(), r.begin(), r.end());
  return b;
}

inline Bytes status_object(std::string_view level, std::string_view code, std::string_view description = "") {
  return cat({Bytes{0x03}, amf_key("level"), amf_str(level), amf_key("code"), amf_str(code), amf_key("description"),
              amf_str(description), kAmfObjectEnd});
}

// One whole message as fmt 0 + fmt 3 chunks (1-byte chunk stream ids, 2..63).
inline Bytes message(std::uint32_t cs, std::uint8_t type, const Bytes& body, std::uint32_t chunk_size = 4096,
                     std::uint32_t stream_id = 0, std::uint32_t timestamp = 0) {
  Bytes out;
  rtmp::append_chunked(out, {.cs_id = cs, .type = type, .stream_id = stream_id, .timestamp = timestamp}, body,
                       chunk_size);
  return out;
}

inline Bytes result_msg(double txn, std::uint32_t chunk_size = 4096) {
  return message(3, rtmp::kMsgCommandAmf0, command_body("_result", txn, {kAmfNull, amf_num(1)}), chunk_size);
}
inline Bytes error_msg(double txn) {
  return message(3, rtmp::kMsgCommandAmf0,
                 command_body("_error", txn, {kAmfNull, status_object("error", "NetConnection.Call.Failed")}));
}
inline Bytes status_msg(std::string_view level, std::string_view code) {
  return message(5, rtmp::kMsgCommandAmf0, command_body("onStatus", 0, {kAmfNull, status_object(level, code)}), 4096,
                 1);
}
inline Bytes control_msg(std::uint8_t type, Bytes body) { return message(2, type, body); }

// ---- the peer -----------------------------------------------------------------------------------

struct RelayMessage {
  std::uint32_t cs_id = 0;
  std::uint8_t type = 0;
  std::uint32_t stream_id = 0;
  std::int64_t timestamp = 0;
  Bytes body;
  rtmp::Amf0Command command() const { return rtmp::decode_command(body); }
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(asio::any_io_executor ex)
      : ex_(ex), acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  std::uint16_t port() const { return port_ ? port_ : acceptor_.local_endpoint().port(); }
  std::string url(std::string_view app = "app") const {
    return "rtmp://127.0.0.1:" + std::to_string(port()) + "/" + std::string(app);
  }
  // Stops listening: later connection attempts are refused.
  void stop_listening() {
    port_ = port();
    acceptor_.close();
  }

  // Waits for the relay's next TCP connection; it replaces the current one.
  asio::awaitable<void> accept(std::chrono::milliseconds timeout = 10s) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(ex_, timeout);
    auto r = co_await (acceptor_.async_accept(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) throw std::runtime_error("peer: no connection within the time-out");
    stream_ = std::make_unique<net::AsyncStream>(std::move(std::get<0>(r)));
    reader_ = std::make_unique<rtmp::ChunkReader>();
    ++connections_;
  }
  int connections() const { return connections_; }

  asio::awaitable<Bytes> read(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    Bytes out(n);
    if (!co_await stream().read_exact(std::span<std::uint8_t>(out), timeout))
      throw std::runtime_error("peer: " + std::to_string(n) + " bytes did not arrive in time");
    co_return out;
  }
  // True when the relay closed the connection (end of stream) within `timeout`, discarding what
  // arrives before; false when it is still open then.
  asio::awaitable<bool> wait_closed_by_relay(std::chrono::milliseconds timeout = 10s) {
    std::uint8_t b;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    try {
      for (;;) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= 0s) co_return false;
        if (!co_await stream().read_exact(std::span<std::uint8_t>(&b, 1), left)) co_return false;
        ++stray_bytes_;
      }
    } catch (const net::IncompleteReadError&) {
      co_return true;
    } catch (const boost::system::system_error&) {
      co_return true;  // reset
    }
  }
  // Bytes that wait_closed_by_relay() skipped.
  std::size_t stray_bytes() const { return stray_bytes_; }

  asio::awaitable<void> write(const Bytes& bytes) {
    stream().write(bytes);
    co_await stream().drain();
  }
  void close() {
    if (stream_) stream_->close();
  }

  // Server side of the handshake. Returns C0+C1 (1537 bytes) and C2.
  struct Handshake {
    Bytes c0c1;
    Bytes c2;
    Bytes s1;
  };
  asio::awaitable<Handshake> serve_handshake(std::uint32_t s1_time = 0x01020304) {
    Handshake h;
    h.c0c1 = co_await read(1 + rtmp::kHandshakeSize);
    h.s1 = Bytes(rtmp::kHandshakeSize);
    rtmp::store_be32(h.s1.data(), s1_time);
    for (std::size_t i = 8; i < h.s1.size(); ++i) h.s1[i] = static_cast<std::uint8_t>(i * 13 + 5);
    auto reply = cat({Bytes{3}, h.s1, rtmp::server_s2(slice(h.c0c1, 1, rtmp::kHandshakeSize))});
    co_await write(reply);
    h.c2 = co_await read(rtmp::kHandshakeSize);
    co_return h;
  }

  // The relay's next message, parsed; its Set Chunk Size is applied to later reads.
  asio::awaitable<RelayMessage> read_message(std::chrono::milliseconds timeout = 10s) {
    for (;;) {
      if (!co_await stream().read_exact(reader_->want(), timeout))
        throw std::runtime_error("peer: no message from the relay in time");
      if (reader_->advance() != rtmp::ChunkReader::Event::message) continue;
      auto m = reader_->take_message();
      RelayMessage out{m.cs_id, m.type, m.stream_id, m.timestamp, Bytes(m.body.span().begin(), m.body.span().end())};
      if (m.type == rtmp::kMsgSetChunkSize && out.body.size() == 4) reader_->set_chunk_size(rtmp::load_be32(out.body.data()));
      co_return out;
    }
  }
  // Reads messages until a command named `name` arrives (others are kept in skipped()).
  asio::awaitable<RelayMessage> read_command(std::string_view name, std::chrono::milliseconds timeout = 10s) {
    for (;;) {
      auto m = co_await read_message(timeout);
      if (m.type == rtmp::kMsgCommandAmf0 && m.command().name == name) co_return m;
      skipped_.push_back(std::move(m));
    }
  }
  std::vector<RelayMessage>& skipped() { return skipped_; }

  // The publishing sequence one step at a time, each answered plainly, for scripts that vary
  // one answer and take the others as they come.
  asio::awaitable<void> answer_connect() {
    co_await read_command("connect");
    auto answer = result_msg(1);
    co_await write(answer);
  }
  asio::awaitable<void> answer_create_stream() {
    co_await read_command("createStream");
    auto answer = result_msg(4);
    co_await write(answer);
  }
  asio::awaitable<void> answer_publish() {
    co_await read_command("publish");
    auto answer = status_msg("status", "NetStream.Publish.Start");
    co_await write(answer);
  }

  // A destination that accepts the whole publishing sequence with prompt, ordinary answers.
  asio::awaitable<void> serve_publish() {
    co_await serve_handshake();
    co_await read_command("connect");
    auto answer = cat({control_msg(rtmp::kMsgWindowAckSize, rtmp::window_ack_size_body(2500000)),
                       control_msg(rtmp::kMsgSetPeerBandwidth, rtmp::set_peer_bandwidth_body(2500000, 2)),
                       result_msg(1)});
    co_await write(answer);
    co_await answer_create_stream();
    co_await answer_publish();
  }

  net::AsyncStream& stream() {
    if (!stream_) throw std::runtime_error("peer: no connection");
    return *stream_;
  }

 private:
  asio::any_io_executor ex_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::unique_ptr<net::AsyncStream> stream_;
  std::unique_ptr<rtmp::ChunkReader> reader_;
  std::vector<RelayMessage> skipped_;
  std::size_t stray_bytes_ = 0;
  int connections_ = 0;
};

// Runs every coroutine on `io` until all have ended (or `limit` passed); rethrows the first failure.
inline void run_all(asio::io_context& io, std::vector<asio::awaitable<void>> work,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::vector<std::exception_ptr> failures(work.size());
  std::size_t finished = 0;
  for (std::size_t i = 0; i < work.size(); ++i) {
    asio::co_spawn(io, std::move(work[i]), [&, i](std::exception_ptr e) {
      failures[i] = e;
      // Everything asked for has ended: stop, even if connections are still open.
      if (++finished == failures.size()) io.stop();
    });
  }
  io.run_for(limit);
  bool all = finished == work.size();
  io.stop();
  io.restart();
  for (auto& f : failures)
    if (f) std::rethrow_exception(f);
  if (!all) throw std::runtime_error("test coroutines did not finish within the time limit");
}

template <class... A>
std::vector<asio::awaitable<void>> work(A&&... a) {
  std::vector<asio::awaitable<void>> v;
  (v.push_back(std::move(a)), ...);
  return v;
}

inline asio::awaitable<void> sleep_ms(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace velmora::relay_test
