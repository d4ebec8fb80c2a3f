#include "rtmp_server/relay_forwarder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "common/logging.h"
#include "common/log_text.h"
#include "rtmp_server/net/async_stream.h"
#include "rtmp_server/net/task.h"
#include "rtmp_server/wire/amf0.h"
#include "rtmp_server/wire/byte_order.h"
#include "rtmp_server/wire/chunk_reader.h"
#include "rtmp_server/wire/chunk_writer.h"
#include "rtmp_server/wire/handshake.h"
#include "rtmp_server/wire/message.h"

namespace velmora {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = logging::get(logging::kRtmpServer);
  return log;
}

// Raised when the destination takes nothing from a full send queue for the whole stall limit.
class WriteStalled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool is_cancel(const std::exception& e) { return net::is_cancellation(e); }

// The failure's own text: for socket errors the system's message without source locations.
std::string error_text(const std::exception& e) {
  if (auto* se = dynamic_cast<const boost::system::system_error*>(&e)) return se->code().message();
  return e.what();
}

bool is_connection_error(const std::exception& e) {
  return dynamic_cast<const boost::system::system_error*>(&e) != nullptr ||
         dynamic_cast<const net::IncompleteReadError*>(&e) != nullptr ||
         dynamic_cast<const WriteStalled*>(&e) != nullptr;
}

// Runs a callable when the scope ends, unless dismissed: the clean-up on every way out of a
// coroutine, cancellation and a destroyed frame included.
template <class F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() {
    if (armed_) f_();
  }
  void dismiss() { armed_ = false; }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
  bool armed_ = true;
};

std::uint32_t wall_seconds_mod32() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(s.count()));
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void fill_random(std::span<std::uint8_t> out) {
  thread_local std::mt19937 gen{std::random_device{}()};
  for (std::size_t i = 0; i < out.size(); i += 4) {
    auto v = gen();
    for (std::size_t k = 0; k < 4 && i + k < out.size(); ++k) out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
}

// The name of a command message as the relay's rules read it: a string marker, and at least one
// byte after the name. Invalid UTF-8 is dropped.
std::optional<std::string> command_name(std::span<const std::uint8_t> body) {
  if (body.size() <= 3 || body[0] != 0x02) return std::nullopt;
  std::size_t len = rtmp::load_be16(body.data() + 1);
  if (len >= body.size() - 3) return std::nullopt;
  return rtmp::utf8_drop_invalid(body.subspan(3, len));
}

bool is_reply_name(const std::string& name) { return name == "_result" || name == "_error" || name == "onStatus"; }

using Reply = RelayForwarder::Reply;

Reply read_reply(std::span<const std::uint8_t> body) {
  Reply r;
  if (auto name = command_name(body)) r.name = std::move(*name);
  if (r.name.empty()) return r;
  auto info = rtmp::summarize_reply(body);
  r.transaction_id = info.transaction_id;
  r.level = std::move(info.level);
  r.code = std::move(info.code);
  return r;
}

bool is_error_status(const Reply& r) { return r.name == "onStatus" && r.level && *r.level == "error"; }

// Servers may answer releaseStream (2) and FCPublish (3) with _error harmlessly; any other _error
// from the publish step on, and any status of level "error", refuses the publication.
std::optional<std::string> refusal(const Reply& r) {
  if (is_error_status(r)) return r.code.value_or("error");
  if (r.name == "_error" && !(r.transaction_id && (*r.transaction_id == 2 || *r.transaction_id == 3)))
    return r.code.value_or("_error");
  return std::nullopt;
}

bool is_publish_start(const Reply& r) {
  return r.name == "onStatus" && r.code && *r.code == "NetStream.Publish.Start";
}

// Video tags: the frame type is in the top nibble (bit 7 marks the enhanced form); a sequence
// header (codec configuration) is AVC/HEVC packet type 0 or enhanced packet type 0.
struct VideoTag {
  bool keyframe = false;
  bool sequence_header = false;
};

VideoTag video_tag(std::span<const std::uint8_t> data) {
  VideoTag t;
  if (data.empty()) return t;
  auto b0 = data[0];
  t.keyframe = rtmp::is_keyframe(data);
  if (b0 & 0x80) {
    t.sequence_header = (b0 & 0x0F) == 0;
  } else {
    auto codec = b0 & 0x0F;
    t.sequence_header = (codec == 7 || codec == 12) && data.size() >= 2 && data[1] == 0;
  }
  return t;
}

std::vector<std::uint8_t> be32_body(std::uint32_t v) {
  std::vector<std::uint8_t> b;
  rtmp::append_be32(b, v);
  return b;
}

}  // namespace

// One TCP connection to the destination with the state that belongs to it alone.
struct RelayForwarder::Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}

  // Queues the bytes and returns the mark that says they are written; a connection that is
  // closing takes nothing (the caller's send fails).
  template <class B>
  std::uint64_t write(B bytes) {
    if (!stream.write(std::move(bytes)))
      throw boost::system::system_error(asio::error::not_connected, "connection closing");
    return stream.bytes_accepted();
  }

  net::AsyncStream stream;
  // Media sends queued behind other bytes, oldest first, and whether a task is seeing them out.
  std::deque<MediaWrite> pending;
  bool finishing = false;
  // Replies are read with a fresh chunk state per connection: each connection starts at 128-byte
  // chunks. The destination has no reason to send large messages: anything above the limit fails.
  rtmp::ChunkReader reader{rtmp::ChunkReader::Options{.chunk_size = rtmp::kDefaultChunkSize,
                                                      .full_header_restarts_message = true,
                                                      .max_message_bytes = RelayForwarder::MAX_REPLY_BYTES}};
  net::Task watcher;
};

struct RelayForwarder::DropReport {
  std::int64_t total = 0;  // the relay's packets_dropped
  Clock::time_point last_drop{};
  std::optional<Clock::time_point> unreported_since;  // the first drop not yet in a warning
  std::optional<Clock::time_point> last_line;
  bool waiting = false;  // a report_drops task is on its way
  Clock::duration settle{};
  Clock::duration interval{};

  Clock::time_point due() const {
    auto at = std::min(last_drop + settle, *unreported_since + interval);
    if (last_line) at = std::max(at, *last_line + interval);
    return at;
  }
};

// After publishing, what the destination sends (acknowledgements, pings) is read and dropped so it
// never piles up. A refusal that comes late, or a message beyond the size limit, ends the
// publication; the end of the connection marks it closing for the next send.
asio::awaitable<void> RelayForwarder::watch_destination(std::weak_ptr<RelayForwarder> weak,
                                                        std::shared_ptr<Connection> conn) {
  auto& reader = conn->reader;
  // Read in blocks and fed to the chunk reader: a destination's chatter costs little to get through.
  std::vector<std::uint8_t> block(16 * 1024);
  try {
    for (;;) {
      auto got = co_await conn->stream.read_some(std::span<std::uint8_t>(block));
      std::span<const std::uint8_t> rest(block.data(), got);
      while (!rest.empty()) {
        rtmp::ChunkReader::Event event;
        rest = rest.subspan(reader.feed(rest, event));
        if (event != rtmp::ChunkReader::Event::message) continue;
        auto msg = reader.take_message();
        auto body = msg.body.span();
        if (msg.type == rtmp::kMsgSetChunkSize && body.size() >= 4) {
          if (auto size = rtmp::load_be32(body.data()); size != 0)
            reader.set_chunk_size(std::min<std::uint32_t>(size, 0x7FFFFFFF));
        } else if (msg.type == rtmp::kMsgCommandAmf0) {
          auto reply = read_reply(body);
          if (auto code = refusal(reply)) {
            logger()->error("Forwarder: destination refused the stream: {}", log_safe(*code));
            if (auto self = weak.lock()) self->connection_lost(conn, "Publish refused: " + *code);
            conn->stream.close();
            co_return;
          }
        }
      }
    }
  } catch (const rtmp::ChunkLimitError& e) {
    logger()->error("Forwarder: unreadable message from the destination: {}", e.what());
    if (auto self = weak.lock()) self->connection_lost(conn, std::string("Connection error: ") + e.what());
  } catch (const std::exception& e) {
    if (!is_cancel(e)) logger()->debug("Forwarder: destination connection ended: {}", error_text(e));
  }
  conn->stream.close();
}

void RelayForwarder::connection_lost(const std::shared_ptr<Connection>& conn, std::string error) {
  if (conn != conn_ || !connected_) return;
  connected_ = false;
  last_connection_error_ = std::move(error);
}

RelayForwarder::RelayForwarder(std::string server_url, std::string broadcast_key)
    : server_url_(std::move(server_url)),
      broadcast_key_(std::move(broadcast_key)),
      drop_report_(std::make_shared<DropReport>()) {
  parse_url();
}

RelayForwarder::~RelayForwarder() {
  if (conn_) conn_->stream.close();
}

void RelayForwarder::parse_url() {
  std::string_view rest = server_url_;
  if (rest.starts_with("rtmp://")) rest.remove_prefix(7);
  std::string_view host_port = rest;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    host_port = rest.substr(0, slash);
    app_name_ = std::string(rest.substr(slash + 1));
  } else {
    app_name_ = "live";
  }
  if (auto colon = host_port.find(':'); colon != std::string_view::npos) {
    host_ = std::string(host_port.substr(0, colon));
    std::string_view port_text = host_port.substr(colon + 1);
    std::string_view digits = port_text;
    if (digits.starts_with('+') && !digits.substr(1).starts_with('-')) digits.remove_prefix(1);
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      throw std::invalid_argument("invalid port in destination URL: '" + std::string(port_text) + "'");
    // The resolver would take a larger number modulo 65536 and send the key to another port.
    if (value < 1 || value > 65535)
      throw std::invalid_argument("invalid port in destination URL: " + std::to_string(value));
    port_ = value;
  } else {
    host_ = std::string(host_port);
    port_ = 1935;
  }
}

double RelayForwarder::reconnect_delay(int attempt) {
  return std::min(RECONNECT_BASE_DELAY * std::pow(2.0, attempt - 1), RECONNECT_MAX_DELAY);
}

RelayForwarder::Clock::duration RelayForwarder::scaled(double seconds) const {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds * timeout_scale_));
}

asio::awaitable<void> RelayForwarder::sleep_for(Clock::duration d) {
  if (sleep_) {
    co_await sleep_(d);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::shared_ptr<RelayForwarder::Connection> RelayForwarder::current() const {
  if (!conn_) throw boost::system::system_error(asio::error::not_connected, "no connection");
  return conn_;
}

std::size_t RelayForwarder::queued_bytes() const { return conn_ ? conn_->stream.queued_bytes() : 0; }

void RelayForwarder::close_connection() {
  if (conn_) conn_->stream.close();
}

asio::awaitable<void> RelayForwarder::close_connection_and_wait() {
  auto conn = conn_;
  if (!conn) co_return;
  conn->stream.close();
  try {
    co_await conn->stream.wait_closed();
  } catch (const std::exception& e) {
    if (is_cancel(e)) throw;
  }
}

// ---------------------------------------------------------------------------------------------
// Writers

asio::awaitable<void> RelayForwarder::wait_sent(std::shared_ptr<Connection> conn, std::uint64_t mark) {
  using namespace asio::experimental::awaitable_operators;
  if (conn->stream.bytes_written() >= mark) co_return;
  // A destination that stops reading must not hold the relay for ever: the wait fails once the
  // socket has taken nothing for the whole stall limit.
  const auto limit = scaled(30.0);
  const auto step = std::max<Clock::duration>(limit / 10, 1ms);
  auto ex = co_await asio::this_coro::executor;
  auto last_out = conn->stream.bytes_written();
  auto last_progress = Clock::now();
  // `||` waits for the first to succeed and would hide a failed write until the stall limit: the
  // write's failure comes back as a value instead, so a broken connection fails the wait at once.
  auto written = [](std::shared_ptr<Connection> c, std::uint64_t m) -> asio::awaitable<std::exception_ptr> {
    try {
      co_await c->stream.wait_written(m);
    } catch (...) {
      co_return std::current_exception();
    }
    co_return nullptr;
  };
  for (;;) {
    asio::steady_timer timer(ex, step);
    auto done = co_await (written(conn, mark) || timer.async_wait(asio::use_awaitable));
    if (done.index() == 0) {
      if (auto failure = std::get<0>(done)) std::rethrow_exception(failure);
      co_return;
    }
    auto out = conn->stream.bytes_written();
    auto now = Clock::now();
    if (out != last_out) {
      last_out = out;
      last_progress = now;
    } else if (now - last_progress >= limit) {
      throw WriteStalled("the destination took no data for 30 s");
    }
  }
}

asio::awaitable<void> RelayForwarder::drain(std::shared_ptr<Connection> conn) {
  co_await wait_sent(conn, conn->stream.bytes_accepted());
}

asio::awaitable<void> RelayForwarder::send_control_message(std::uint8_t msg_type, std::vector<std::uint8_t> body) {
  auto conn = current();
  // Control bodies go out whole, never cut into chunks.
  auto size = static_cast<std::uint32_t>(std::max<std::size_t>(body.size(), 1));
  auto mark = conn->write(rtmp::chunk_message({.cs_id = 2, .type = msg_type, .stream_id = 0, .timestamp = 0},
                                              SharedBytes(std::move(body)), size));
  co_await wait_sent(conn, mark);
}

asio::awaitable<void> RelayForwarder::write_command(std::vector<std::uint8_t> body) {
  auto conn = current();
  auto mark = conn->write(rtmp::chunk_message({.cs_id = 3, .type = MSG_COMMAND_AMF0, .stream_id = 0, .timestamp = 0},
                                              SharedBytes(std::move(body)), chunk_size_));
  co_await wait_sent(conn, mark);
}

asio::awaitable<RelayForwarder::ReplyWait> RelayForwarder::send_stream_command(std::vector<std::uint8_t> body) {
  auto conn = current();
  auto mark = conn->write(rtmp::chunk_message({.cs_id = 4, .type = MSG_COMMAND_AMF0, .stream_id = 1, .timestamp = 0},
                                              SharedBytes(std::move(body)), chunk_size_));
  co_await wait_sent(conn, mark);
  auto wait = co_await read_messages_until(2.0);
  logger()->info("Forwarder: publish response received ({} messages)", wait.count);
  co_return wait;
}

// ---------------------------------------------------------------------------------------------
// Reply reader

asio::awaitable<RelayForwarder::ReplyWait> RelayForwarder::read_messages_until(
    double timeout_seconds, std::function<bool(const Reply&)> ends_wait) {
  ReplyWait wait;
  auto conn = conn_;
  if (!conn) co_return wait;
  bool got_result = false;
  const auto deadline = Clock::now() + scaled(timeout_seconds);
  const auto min_first_wait = scaled(0.5);
  const auto chunk_wait = scaled(5.0);
  auto& reader = conn->reader;
  try {
    while (Clock::now() < deadline && !got_result) {
      // One chunk: the first read may wait for the rest of the deadline (at least 0.5 s), every
      // further read of the same chunk up to 5 s.
      bool first = true;
      for (;;) {
        auto wait_for = first ? std::max(min_first_wait, deadline - Clock::now()) : chunk_wait;
        first = false;
        if (!co_await conn->stream.read_exact(reader.want(), wait_for)) {
          logger()->info("Timeout reading messages, got {} so far", wait.count);
          co_return wait;
        }
        auto event = reader.advance();
        if (event == rtmp::ChunkReader::Event::more) continue;
        if (event != rtmp::ChunkReader::Event::message) break;

        auto msg = reader.take_message();
        auto body = msg.body.span();
        switch (msg.type) {
          case rtmp::kMsgSetChunkSize:
            if (body.size() >= 4) {
              auto size = rtmp::load_be32(body.data());
              if (size == 0) {
                // A chunk size of 0 could never carry a byte: keep the one in force.
                logger()->debug("Forwarder: ignoring server chunk size 0");
              } else {
                // Sizes with the top bit set behave like the largest one: every message fits one chunk.
                reader.set_chunk_size(std::min<std::uint32_t>(size, 0x7FFFFFFF));
                logger()->info("Forwarder: server chunk size set to {}", size);
              }
            }
            break;
          case rtmp::kMsgWindowAckSize:
            if (body.size() >= 4) {
              auto window = rtmp::load_be32(body.data());
              logger()->info("Forwarder: window ack size {}", window);
              co_await send_control_message(rtmp::kMsgWindowAckSize, be32_body(window));
            }
            break;
          case rtmp::kMsgSetPeerBandwidth:
            if (body.size() >= 4) {
              auto bw = rtmp::load_be32(body.data());
              logger()->info("Forwarder: peer bandwidth {}", bw);
              co_await send_control_message(rtmp::kMsgWindowAckSize, be32_body(bw));
            }
            break;
          case rtmp::kMsgCommandAmf0: {
            ++wait.count;
            // Only what judging needs is kept, and only for a few replies: a destination that
            // floods commands costs the time to read them, not memory.
            auto reply = read_reply(body);
            if (!reply.name.empty()) {
              logger()->info("Forwarder received command: {}", log_safe(reply.name));
              if (ends_wait ? ends_wait(reply) : is_reply_name(reply.name)) got_result = true;
            }
            if (got_result || wait.replies.size() < MAX_KEPT_REPLIES) wait.replies.push_back(std::move(reply));
            break;
          }
          default:
            break;
        }
        break;
      }
    }
  } catch (const net::IncompleteReadError& e) {
    logger()->info("Connection closed while reading: {}", error_text(e));
    wait.failure = "connection closed by the destination";
  } catch (const rtmp::ChunkLimitError& e) {
    logger()->error("Forwarder: unreadable reply: {}", e.what());
    wait.failure = e.what();
  } catch (const std::exception& e) {
    if (is_cancel(e)) throw;
    logger()->debug("Read error: {}", error_text(e));
    wait.failure = error_text(e);
  }
  co_return wait;
}

bool RelayForwarder::fail_step(std::string detail) {
  step_detail_ = std::move(detail);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Connection sequence

asio::awaitable<bool> RelayForwarder::connect() {
  auto self = weak_from_this().lock();  // keeps the object alive while the sequence runs
  auto ex = co_await asio::this_coro::executor;
  logger()->info("Connecting to {}:{}", host_, port_);

  // A connection left from an earlier call is not left open behind the new one.
  if (conn_) {
    connected_ = false;
    close_connection();
  }
  connecting_ = true;
  std::shared_ptr<Connection> conn;
  OnExit done([&] {
    connecting_ = false;
    // Every way out that did not publish closes what this call opened (cancellation included).
    if (conn && !connected_) conn->stream.close();
  });

  struct Step {
    asio::awaitable<bool> (RelayForwarder::*run)();
    const char* failure;
  };
  const Step* running = nullptr;
  std::optional<std::string> failure;
  try {
    tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(host_, std::to_string(port_), asio::use_awaitable);
    tcp::socket socket(ex);
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    conn = std::make_shared<Connection>(std::move(socket));
    conn_ = conn;


    static constexpr Step kSteps[] = {
        {&RelayForwarder::do_handshake, "Handshake failed"},
        {&RelayForwarder::send_connect, "Connect command failed"},
        {&RelayForwarder::create_stream, "Create stream failed"},
        {&RelayForwarder::publish, "Publish failed"},
    };
    for (auto& step : kSteps) {
      step_detail_.reset();
      running = &step;
      if (!co_await (this->*step.run)()) {
        logger()->error("{}", step.failure);
        failure = step_detail_ ? std::string(step.failure) + ": " + *step_detail_ : std::string(step.failure);
        break;
      }
    }
  } catch (const std::exception& e) {
    if (is_cancel(e)) throw;
    // A socket error inside a step (the destination reset the connection) names the step.
    failure = running ? std::string(running->failure) + ": " + error_text(e) : error_text(e);
    logger()->error("Failed to connect: {}", error_text(e));
  }
  if (failure) {
    last_connection_error_ = std::move(*failure);
    if (conn) {
      conn->stream.close();
      try {
        co_await conn->stream.wait_closed();
      } catch (const std::exception& e) {
        if (is_cancel(e)) throw;
      }
    }
    co_return false;
  }

  connected_ = true;
  stats_.start_time = wall_seconds();
  stats_.is_connected = true;
  reconnect_attempts_ = 0;
  last_connection_error_.reset();
  timestamp_base_video_.reset();
  timestamp_base_audio_.reset();
  rate_window_.clear();
  rate_window_bytes_ = 0;
  skipping_to_keyframe_ = false;
  behind_since_.reset();
  conn->watcher = net::Task::spawn(ex, watch_destination(weak_from_this(), conn));
  logger()->info("Connected to Twitch: {}", server_url_);
  co_return true;
}

asio::awaitable<bool> RelayForwarder::do_handshake() {
  auto conn = current();
  try {
    std::array<std::uint8_t, rtmp::kHandshakeRandomSize> random{};
    fill_random(random);
    conn->write(rtmp::client_c0_c1(wall_seconds_mod32(), random));
    co_await drain(conn);

    const auto limit = scaled(10.0);
    std::array<std::uint8_t, 1> s0{};
    std::vector<std::uint8_t> s1(RTMP_HANDSHAKE_SIZE), s2(RTMP_HANDSHAKE_SIZE);
    if (!co_await conn->stream.read_exact(std::span<std::uint8_t>(s0), limit) ||
        !co_await conn->stream.read_exact(std::span<std::uint8_t>(s1), limit)) {
      logger()->error("Handshake timeout");
      co_return false;
    }
    conn->write(rtmp::client_c2(s1, wall_seconds_mod32()));
    co_await drain(conn);
    if (!co_await conn->stream.read_exact(std::span<std::uint8_t>(s2), limit)) {
      logger()->error("Handshake timeout");
      co_return false;
    }
  } catch (const net::IncompleteReadError& e) {
    logger()->error("Handshake error: {}", error_text(e));
    co_return fail_step("connection closed by the destination");
  } catch (const std::exception& e) {
    if (is_cancel(e)) throw;
    logger()->error("Handshake error: {}", error_text(e));
    co_return false;
  }
  logger()->info("Forwarder handshake complete");
  co_return true;
}

asio::awaitable<bool> RelayForwarder::send_connect() {
  txn_id_ = 1;
  chunk_size_ = RTMP_CHUNK_SIZE;
  co_await send_control_message(MSG_SET_CHUNK_SIZE, rtmp::set_chunk_size_body(RTMP_CHUNK_SIZE));

  std::vector<std::uint8_t> body;
  rtmp::append_string(body, "connect");
  rtmp::append_number(body, txn_id_);
  rtmp::append_object(body, {
                                {"app", rtmp::Amf0Value::make_string(app_name_)},
                                {"type", rtmp::Amf0Value::make_string("nonprivate")},
                                {"flashVer", rtmp::Amf0Value::make_string("FMLE/3.0 (compatible; FMSc/1.0)")},
                                {"swfUrl", rtmp::Amf0Value::make_string("rtmp://" + host_ + "/" + app_name_)},
                                {"tcUrl", rtmp::Amf0Value::make_string(server_url_)},
                                {"fpad", rtmp::Amf0Value::make_boolean(false)},
                                {"capabilities", rtmp::Amf0Value::make_number(239)},
                                {"audioCodecs", rtmp::Amf0Value::make_number(3575)},
                                {"videoCodecs", rtmp::Amf0Value::make_number(252)},
                                {"videoFunction", rtmp::Amf0Value::make_number(1)},
                                {"objectEncoding", rtmp::Amf0Value::make_number(0)},
                            });
  co_await write_command(std::move(body));

  auto wait = co_await read_messages_until(10.0);
  logger()->info("Forwarder: connect response received ({} messages)", wait.count);
  for (auto& m : wait.replies) {
    if (m.name == "_result") co_return true;
    if (m.name == "_error") {
      logger()->error("Connect failed: server returned _error");
      co_return false;
    }
    if (is_error_status(m)) {
      // A status of level "error" (such as a rejected connection) is a refusal, not an answer.
      logger()->error("Connect failed: server returned {}", log_safe(m.code.value_or("error")));
      co_return false;
    }
  }
  if (wait.failure) co_return fail_step(*wait.failure);
  co_return wait.count > 0;
}

asio::awaitable<bool> RelayForwarder::create_stream() {
  for (auto [name, txn] : {std::pair{"releaseStream", 2}, std::pair{"FCPublish", 3}}) {
    txn_id_ = txn;
    std::vector<std::uint8_t> body;
    rtmp::append_string(body, name);
    rtmp::append_number(body, txn_id_);
    rtmp::append_null(body);
    rtmp::append_string(body, broadcast_key_);
    co_await write_command(std::move(body));
  }
  txn_id_ = 4;
  std::vector<std::uint8_t> body;
  rtmp::append_string(body, "createStream");
  rtmp::append_number(body, txn_id_);
  rtmp::append_null(body);
  co_await write_command(std::move(body));

  // Servers may answer releaseStream and FCPublish too (an _error there is harmless), so the wait
  // goes on until the answer to createStream itself, the one that is judged.
  const double create_txn = txn_id_;
  auto is_create_reply = [create_txn](const Reply& r) {
    return (r.name == "_result" || r.name == "_error") && r.transaction_id && *r.transaction_id == create_txn;
  };
  auto wait = co_await read_messages_until(5.0, is_create_reply);
  logger()->info("Forwarder: createStream response received ({} messages)", wait.count);
  for (auto& m : wait.replies) {
    if (is_create_reply(m) && m.name == "_error") {
      logger()->error("Create stream failed: server returned _error");
      co_return false;
    }
    if (is_error_status(m)) {
      logger()->error("Create stream failed: server returned {}", log_safe(m.code.value_or("error")));
      co_return false;
    }
  }
  // A destination that hung up has refused, whatever it said before.
  if (wait.failure) co_return fail_step(*wait.failure);
  co_return true;
}

asio::awaitable<bool> RelayForwarder::publish() {
  std::vector<std::uint8_t> body;
  rtmp::append_string(body, "publish");
  rtmp::append_number(body, 0);
  rtmp::append_null(body);
  rtmp::append_string(body, broadcast_key_);
  rtmp::append_string(body, "live");

  // Judges one wait: true when the destination confirmed the publication.
  auto judge = [this](const ReplyWait& wait, bool& refused) {
    for (auto& m : wait.replies) {
      if (auto code = refusal(m)) {
        logger()->error("Publish failed: server returned {}", log_safe(*code));
        refused = true;
        return false;
      }
    }
    if (wait.failure) {
      fail_step(*wait.failure);
      refused = true;
      return false;
    }
    return std::any_of(wait.replies.begin(), wait.replies.end(), is_publish_start);
  };
  bool refused = false;
  auto first = co_await send_stream_command(std::move(body));
  if (judge(first, refused)) co_return true;  // confirmed: no reason to wait any longer
  if (refused) co_return false;
  // Not confirmed yet: wait a little longer for an answer.
  auto second = co_await read_messages_until(5.0);
  logger()->info("Forwarder: publish response received ({} messages)", second.count);
  judge(second, refused);
  co_return !refused;
}

// ---------------------------------------------------------------------------------------------
// Media

asio::awaitable<bool> RelayForwarder::send_video(SharedBytes data, std::int64_t timestamp) {
  return send_media(true, std::move(data), timestamp);
}

asio::awaitable<bool> RelayForwarder::send_audio(SharedBytes data, std::int64_t timestamp) {
  return send_media(false, std::move(data), timestamp);
}

std::optional<RelayForwarder::MediaWrite> RelayForwarder::start_media(const std::shared_ptr<Connection>& conn,
                                                                      bool video, const SharedBytes& data,
                                                                      std::int64_t timestamp) {
  const char* medium = video ? "video" : "audio";
  if (!conn || conn->stream.is_closing()) {
    logger()->warn("Twitch connection closed unexpectedly during {} send", medium);
    connected_ = false;
    last_connection_error_ = "Connection closed unexpectedly";
    return std::nullopt;
  }
  auto& base = video ? timestamp_base_video_ : timestamp_base_audio_;
  if (!base) {
    base = timestamp;
    logger()->info("{} timestamp base set to {}", video ? "Video" : "Audio", timestamp);
  }
  // A message older than the base (possible right after a reconnection) goes out at 0 rather
  // than wrapping to a time some 49 days ahead; beyond 32 bits RTMP time wraps as usual.
  std::int64_t normalized_ts = std::max<std::int64_t>(timestamp - *base, 0);
  auto wire_ts = static_cast<std::uint32_t>(static_cast<std::uint64_t>(normalized_ts));
  auto tag = video ? video_tag(data.span()) : VideoTag{};
  // Framed into one reused message: once it has seen the largest message it allocates nothing.
  rtmp::chunk_message_into(framing_, {.cs_id = 4, .type = video ? MSG_VIDEO : MSG_AUDIO, .stream_id = 1,
                                      .timestamp = wire_ts},
                           data, chunk_size_);
  const auto total = framing_.total_size();
  note_rate(timestamp, total);
  // Only video frames are dropped first; a sequence header is never dropped first.
  if (!admit(conn, total, video && !tag.sequence_header, tag.keyframe)) {
    if (!connected_) logger()->warn("Giving up the connection during {} send: {}", medium, *last_connection_error_);
    framing_.body = {};
    return std::nullopt;
  }
  const bool taken = conn->stream.write_through(framing_);
  framing_.body = {};  // the payload is not held past the write
  if (!taken) throw boost::system::system_error(asio::error::not_connected, "connection closing");
  return MediaWrite{conn->stream.bytes_accepted(), static_cast<std::int64_t>(data.size()), normalized_ts, video};
}

void RelayForwarder::count_sent(const MediaWrite& w) {
  if (w.video) {
    ++stats_.video_frames;
  } else {
    ++stats_.audio_frames;
  }
  ++stats_.packets_sent;
  stats_.bytes_sent += w.size;
  if (w.video && stats_.video_frames % 100 == 0) {
    logger()->info("[Forwarder] Sent {} video frames, {} audio frames to Twitch (ts={})", stats_.video_frames,
                   stats_.audio_frames, w.timestamp);
  } else if (!w.video && stats_.audio_frames % AUDIO_LOG_INTERVAL == 0) {
    logger()->info("[Forwarder] Sent {} audio frames to Twitch (ts={})", stats_.audio_frames, w.timestamp);
  }
}

void RelayForwarder::send_failed(const std::shared_ptr<Connection>& conn, bool video, const std::exception& e) {
  // A send still waiting on a connection that a reconnection has since replaced says nothing
  // about the new one, and one that was already given up keeps the reason it was given up for.
  if (conn != conn_ || !connected_) return;
  connected_ = false;
  const char* medium = video ? "video" : "audio";
  auto text = error_text(e);
  if (is_connection_error(e)) {
    logger()->warn("Connection error sending {}: {}", medium, text);
    last_connection_error_ = "Connection error: " + text;
  } else {
    logger()->error("Unexpected error sending {}: {}", medium, text);
    last_connection_error_ = "Unexpected error: " + text;
  }
}

asio::awaitable<bool> RelayForwarder::send_media(bool video, SharedBytes data, std::int64_t timestamp) {
  if (!connected_) co_return false;
  auto self = weak_from_this().lock();
  auto conn = conn_;
  try {
    auto w = start_media(conn, video, data, timestamp);
    if (!w) co_return false;
    co_await wait_sent(conn, w->mark);
    count_sent(*w);
    co_return true;
  } catch (const std::exception& e) {
    if (is_cancel(e)) throw;
    send_failed(conn, video, e);
    co_return false;
  }
}

RelayForwarder::QuickSend RelayForwarder::try_send_media(bool video, const SharedBytes& data,
                                                         std::int64_t timestamp) {
  if (!connected_) return QuickSend::failed;
  auto conn = conn_;
  try {
    auto w = start_media(conn, video, data, timestamp);
    if (!w) return QuickSend::failed;
    // Outcomes are reported in send order: behind a pending send even a written one waits its turn.
    if (conn->pending.empty() && conn->stream.bytes_written() >= w->mark) {
      count_sent(*w);
      return QuickSend::sent;
    }
    conn->pending.push_back(*w);
    if (conn != batch_conn_) see_pending_out(conn);
    return QuickSend::pending;
  } catch (const std::exception& e) {
    send_failed(conn, video, e);
    return QuickSend::failed;
  }
}

void RelayForwarder::begin_batch() {
  if (!conn_ || batch_conn_) return;
  batch_conn_ = conn_;
  batch_conn_->stream.hold_writes(true);
}

void RelayForwarder::end_batch() {
  auto conn = std::move(batch_conn_);
  batch_conn_.reset();
  if (!conn) return;
  conn->stream.hold_writes(false);
  if (!conn->finishing) report_written(conn);
  see_pending_out(conn);
}

void RelayForwarder::report_written(const std::shared_ptr<Connection>& conn) {
  while (!conn->pending.empty() && conn->pending.front().mark <= conn->stream.bytes_written()) {
    const auto w = conn->pending.front();
    conn->pending.pop_front();
    count_sent(w);
    if (send_listener_) send_listener_(w.video, true);
  }
}

void RelayForwarder::see_pending_out(const std::shared_ptr<Connection>& conn) {
  if (conn->pending.empty() || conn->finishing) return;
  conn->finishing = true;
  asio::co_spawn(conn->stream.get_executor(), finish_pending(conn), asio::detached);
}

asio::awaitable<void> RelayForwarder::finish_pending(std::shared_ptr<Connection> conn) {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    while (!conn->pending.empty()) {
      co_await wait_sent(conn, conn->pending.front().mark);
      report_written(conn);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  conn->finishing = false;
  if (!failure) co_return;
  // The connection failed (or the loop is going away) before these went out: each is a failed send.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    if (!is_cancel(e) && !conn->pending.empty()) send_failed(conn, conn->pending.front().video, e);
  } catch (...) {
  }
  auto failed = std::move(conn->pending);
  conn->pending.clear();
  for (const auto& w : failed)
    if (send_listener_) send_listener_(w.video, false);
}

void RelayForwarder::note_rate(std::int64_t timestamp, std::size_t bytes) {
  constexpr auto kWindowMs = static_cast<std::int64_t>(QUEUE_SECONDS * 1000);
  constexpr std::size_t kMaxSamples = 4096;  // bounds the window whatever the timestamps say
  if (!rate_window_.empty() && timestamp < rate_window_.back().timestamp - kWindowMs) {
    // Time went back (a new base, a wrap): start measuring again.
    rate_window_.clear();
    rate_window_bytes_ = 0;
  }
  if (rate_window_.empty()) rate_window_latest_ = timestamp;
  rate_window_.push_back({timestamp, bytes});
  rate_window_bytes_ += bytes;
  rate_window_latest_ = std::max(rate_window_latest_, timestamp);
  auto newest = std::max(timestamp, rate_window_.front().timestamp);
  bool latest_gone = false;
  while (rate_window_.size() > kMaxSamples ||
         (rate_window_.size() > 1 && rate_window_.front().timestamp < newest - kWindowMs)) {
    latest_gone = latest_gone || rate_window_.front().timestamp == rate_window_latest_;
    rate_window_bytes_ -= rate_window_.front().bytes;
    rate_window_.pop_front();
  }
  // Only the sample cap can drop the latest sample (timestamps out of order); look again then.
  if (latest_gone) {
    rate_window_latest_ = rate_window_.front().timestamp;
    for (auto& sample : rate_window_) rate_window_latest_ = std::max(rate_window_latest_, sample.timestamp);
  }
}

std::size_t RelayForwarder::queue_bound() const {
  // Until half a second of the stream has been seen the rate is unknown: the byte cap alone holds.
  constexpr std::int64_t kMinSpanMs = 500;
  constexpr std::size_t kMinBound = 64 * 1024;
  if (rate_window_.size() < 2) return MAX_QUEUE_BYTES;
  const std::int64_t span = rate_window_latest_ - rate_window_.front().timestamp;
  if (span < kMinSpanMs) return MAX_QUEUE_BYTES;
  double per_window = static_cast<double>(rate_window_bytes_) * (QUEUE_SECONDS * 1000) / static_cast<double>(span);
  return std::clamp(static_cast<std::size_t>(per_window), kMinBound, MAX_QUEUE_BYTES);
}

bool RelayForwarder::admit(const std::shared_ptr<Connection>& conn, std::size_t size, bool droppable,
                           bool keyframe) {
  const auto bound = queue_bound();
  if (conn == batch_conn_ && conn->stream.queued_bytes() + size > std::min(bound, MAX_QUEUE_BYTES)) {
    // Bytes held back for a batch are not bytes the destination failed to take: let them go
    // before judging.
    conn->stream.hold_writes(false);
    conn->stream.hold_writes(true);
  }
  const auto queued = conn->stream.queued_bytes();
  const auto now = Clock::now();
  // Behind the stream: a run of drops with no pause of 5 s between them. A destination that keeps
  // up recovers from a burst within that (the socket's own buffers let a slow one catch its breath
  // for a second or two); one that stays behind for the whole limit will not catch up on this
  // connection.
  const auto pause = scaled(5.0);
  if (behind_since_ && now - last_drop_ > pause) behind_since_.reset();
  if (behind_since_ && now - *behind_since_ >= scaled(OVER_BOUND_LIMIT)) {
    connected_ = false;
    last_connection_error_ = "Connection error: the destination took too little of the stream for 30 s";
    conn->stream.close();
    return false;
  }
  // An empty queue takes any message, however large, or it could never go out.
  const bool fits = queued == 0 || queued + size <= (droppable ? bound : MAX_QUEUE_BYTES);
  if (droppable) {
    // Once a frame is dropped, the frames that depend on it are useless: skip to a keyframe.
    if (fits && (!skipping_to_keyframe_ || keyframe)) {
      skipping_to_keyframe_ = false;
      return true;
    }
    skipping_to_keyframe_ = true;
  } else if (fits) {
    return true;
  }
  if (!behind_since_) behind_since_ = now;
  last_drop_ = now;
  count_drop(conn, now);
  return false;
}

// A burst (a large decrease of the delay makes seconds of the stream due at once) drops many
// messages in a moment: the warning waits for the run to settle so that it tells the total, not
// the first drop of it.
void RelayForwarder::count_drop(const std::shared_ptr<Connection>& conn, Clock::time_point now) {
  ++stats_.packets_dropped;
  auto& r = *drop_report_;
  r.total = stats_.packets_dropped;
  r.last_drop = now;
  if (!r.unreported_since) r.unreported_since = now;
  if (r.waiting) return;
  r.waiting = true;
  r.settle = scaled(DROP_REPORT_SETTLE);
  r.interval = scaled(DROP_REPORT_INTERVAL);
  asio::co_spawn(conn->stream.get_executor(), report_drops(drop_report_, conn), asio::detached);
}

asio::awaitable<void> RelayForwarder::report_drops(std::shared_ptr<DropReport> report,
                                                   std::shared_ptr<Connection> conn) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // The connection closing ends the wait: the total is told before the relay goes away.
  while (Clock::now() < report->due() && !conn->stream.is_closing()) {
    asio::steady_timer timer(ex, report->due());
    try {
      co_await (timer.async_wait(asio::use_awaitable) || conn->stream.wait_closed());
    } catch (...) {
      break;  // only cancellation ends a wait early: tell what is known now
    }
  }
  report->waiting = false;
  report->unreported_since.reset();
  report->last_line = Clock::now();
  logger()->warn("Destination is not keeping up: outgoing queue full, {} messages dropped so far", report->total);
}

asio::awaitable<bool> RelayForwarder::send_metadata(SharedBytes data) {
  if (!connected_) {
    logger()->warn("Cannot send metadata: not connected to Twitch");
    co_return false;
  }
  auto self = weak_from_this().lock();
  try {
    logger()->info("Sending metadata to Twitch ({} bytes)", data.size());
    auto conn = current();
    auto chunked = rtmp::chunk_message({.cs_id = 4, .type = MSG_DATA_AMF0, .stream_id = 1, .timestamp = 0},
                                       std::move(data), chunk_size_);
    if (!admit(conn, chunked.total_size(), false, false)) co_return false;
    co_await wait_sent(conn, conn->write(std::move(chunked)));
    logger()->info("Metadata sent successfully");
    co_return true;
  } catch (const std::exception& e) {
    if (is_cancel(e)) throw;
    logger()->error("Error sending metadata: {}", error_text(e));
    co_return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Reconnection and closing

asio::awaitable<bool> RelayForwarder::reconnect() {
  if (is_reconnecting_.exchange(true)) {
    logger()->debug("Reconnection already in progress, skipping");
    co_return false;
  }
  auto self = weak_from_this().lock();
  OnExit clear([this] { is_reconnecting_ = false; });

  // Media sends stop before the old connection is closed, so none of them meets it half-closed.
  connected_ = false;
  co_await close_connection_and_wait();

  while (reconnect_attempts_ < MAX_RECONNECT_ATTEMPTS) {
    int attempt = ++reconnect_attempts_;
    double delay = reconnect_delay(attempt);
    logger()->info("Reconnection attempt {}/{} to Twitch in {:.1f}s...", attempt, MAX_RECONNECT_ATTEMPTS, delay);
    co_await sleep_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay)));
    if (co_await connect()) {
      logger()->info("Reconnection successful after {} attempts", attempt);
      co_return true;
    }
    logger()->warn("Reconnection attempt {} failed: {}", attempt, last_connection_error_.value_or("None"));
  }
  logger()->error("Failed to reconnect to Twitch after {} attempts", MAX_RECONNECT_ATTEMPTS);
  co_return false;
}

asio::awaitable<void> RelayForwarder::send_fcunpublish() {
  try {
    std::vector<std::uint8_t> body;
    rtmp::append_string(body, "FCUnpublish");
    rtmp::append_number(body, 0);
    rtmp::append_null(body);
    rtmp::append_string(body, broadcast_key_);
    co_await write_command(std::move(body));
    logger()->debug("Sent FCUnpublish");
  } catch (const std::exception& e) {
    if (is_cancel(e)) throw;
    logger()->debug("Error sending FCUnpublish: {}", error_text(e));
  }
}

asio::awaitable<void> RelayForwarder::send_delete_stream() {
  try {
    std::vector<std::uint8_t> body;
    rtmp::append_string(body, "deleteStream");
    rtmp::append_number(body, 0);
    rtmp::append_null(body);
    rtmp::append_number(body, 1);
    co_await write_command(std::move(body));
    logger()->debug("Sent deleteStream");
  } catch (const std::exception& e) {
    if (is_cancel(e)) throw;
    logger()->debug("Error sending deleteStream: {}", error_text(e));
  }
}

asio::awaitable<void> RelayForwarder::disconnect() {
  auto self = weak_from_this().lock();
  if (!conn_ || !connected_) {
    connected_ = false;
    stats_.is_connected = false;
    // A connection that is no longer publishing is closed without a word to the destination;
    // one that a running connect() is still setting up is left to it.
    if (!connecting_) close_connection();
    co_return;
  }
  auto conn = conn_;
  OnExit give_up([this, conn] {
    // Cancelled part-way: the connection is given up all the same.
    connected_ = false;
    stats_.is_connected = false;
    conn->stream.close();
  });
  try {
    co_await send_fcunpublish();
    co_await send_delete_stream();
    co_await sleep_for(std::chrono::milliseconds(100));
  } catch (const std::exception& e) {
    if (is_cancel(e)) throw;
    logger()->debug("Error during graceful disconnect: {}", error_text(e));
  }
  connected_ = false;
  stats_.is_connected = false;
  conn->stream.close();
  try {
    co_await conn->stream.wait_closed();
  } catch (const std::exception& e) {
    if (is_cancel(e)) throw;
  }
  give_up.dismiss();
  logger()->info("Disconnected from Twitch (graceful)");
}

void RelayForwarder::close_now() {
  connected_ = false;
  stats_.is_connected = false;
  close_connection();
}

}  // namespace velmora
