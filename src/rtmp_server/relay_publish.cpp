// The publish sequence (TCP connection, handshake, connect, releaseStream / FCPublish /
// createStream, publish) and the reader of what the destination sends, during the sequence and
// after it.
#include "rtmp_server/relay_forwarder.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <random>
#include <span>

#include "common/cloexec_socket.h"
#include "common/error_text.h"
#include "common/log_text.h"
#include "common/saturating.h"
#include "common/scope_exit.h"
#include "common/wall_clock.h"
#include "rtmp_server/relay_connection.h"
#include "rtmp_server/rtmp_logger.h"
#include "rtmp_server/wire/amf0.h"
#include "rtmp_server/wire/handshake.h"
#include "rtmp_server/wire/message.h"

namespace velmora {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The longest the reply reader keeps the loop before it lets other work run.
constexpr auto kReplyReadSlice = std::chrono::milliseconds(1);

std::uint32_t wall_seconds_mod32() { return static_cast<std::uint32_t>(sat::trunc(wall_seconds())); }

void fill_random(std::span<std::uint8_t> out) {
  thread_local std::mt19937 gen{std::random_device{}()};
  for (std::size_t i = 0; i < out.size(); i += 4) {
    auto v = gen();
    for (std::size_t k = 0; k < 4 && i + k < out.size(); ++k) out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
}

// A destination's Set Chunk Size, taken leniently: 0 is ignored (no chunk could carry a byte),
// and a size with the top bit set behaves like the largest one (every message fits one chunk).
// Returns the size announced; nothing for a body too short to hold one.
std::optional<std::uint32_t> take_chunk_size(rtmp::ChunkReader& reader, std::span<const std::uint8_t> body) {
  auto size = rtmp::control_value(body);
  if (size && *size != 0) reader.set_chunk_size(std::min(*size, rtmp::kMaxChunkSize));
  return size;
}

// Judges the replies to one step in order: the first answer (a reply `answers` takes) accepts the
// step when it is a _result and refuses it when it is an _error; a status of level "error" (such
// as a rejected connection) refuses it too, being a refusal rather than an answer. Refusals are
// logged as "<step> failed: server returned ...". Nothing when no reply decided.
std::optional<bool> judge_answer(const std::vector<rtmp::Reply>& replies, const char* step,
                                 const std::function<bool(const rtmp::Reply&)>& answers) {
  for (const auto& m : replies) {
    if (answers(m) && m.name == "_result") return true;
    if (answers(m) && m.name == "_error") {
      rtmp_logger()->error("{} failed: server returned _error", step);
      return false;
    }
    if (rtmp::is_error_status(m)) {
      rtmp_logger()->error("{} failed: server returned {}", step, log_safe(m.code.value_or("error")));
      return false;
    }
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writers of the sequence

asio::awaitable<void> RelayForwarder::send_control_message(std::uint8_t msg_type, std::vector<std::uint8_t> body) {
  auto conn = current();
  // Control bodies go out whole, never cut into chunks.
  auto size = static_cast<std::uint32_t>(std::max<std::size_t>(body.size(), 1));
  auto mark = conn->write(
      rtmp::chunk_message({.cs_id = rtmp::kControlChunkStream, .type = msg_type}, SharedBytes(std::move(body)), size));
  co_await wait_sent(conn, mark);
}

asio::awaitable<void> RelayForwarder::write_command(std::vector<std::uint8_t> body) {
  auto conn = current();
  auto mark = conn->write(rtmp::chunk_message({.cs_id = rtmp::kCommandChunkStream, .type = rtmp::kMsgCommandAmf0},
                                              SharedBytes(std::move(body)), chunk_size_));
  co_await wait_sent(conn, mark);
}

asio::awaitable<RelayForwarder::ReplyWait> RelayForwarder::send_stream_command(std::vector<std::uint8_t> body) {
  auto conn = current();
  auto mark = conn->write(rtmp::chunk_message(
      {.cs_id = rtmp::kStreamChunkStream, .type = rtmp::kMsgCommandAmf0, .stream_id = rtmp::kPublishedStreamId},
      SharedBytes(std::move(body)), chunk_size_));
  co_await wait_sent(conn, mark);
  auto wait = co_await read_replies_until(2.0);
  rtmp_logger()->info("Forwarder: publish response received ({} messages)", wait.count);
  co_return wait;
}

// ---------------------------------------------------------------------------------------------
// Reply reader

asio::awaitable<RelayForwarder::ReplyWait> RelayForwarder::read_replies_until(
    double timeout_seconds, std::function<bool(const rtmp::Reply&)> ends_wait) {
  ReplyWait wait;
  auto conn = conn_;
  if (!conn) co_return wait;
  bool got_result = false;
  const auto deadline = Clock::now() + scaled(timeout_seconds);
  const auto min_first_wait = scaled(0.5);
  const auto chunk_wait = scaled(5.0);
  auto& reader = conn->reader;
  auto ex = co_await asio::this_coro::executor;
  auto slice_start = Clock::now();
  try {
    while (Clock::now() < deadline && !got_result) {
      // One chunk: its first read may wait for the rest of the step (at least 0.5 s), every further
      // read of it up to 5 s, but none past the step's end: a destination that trickles a message
      // piece by piece cannot stretch the step.
      const auto chunk_limit = std::max(deadline, Clock::now() + min_first_wait);
      bool first = true;
      for (;;) {
        // Bytes that are already here are read without a wait, so a destination that floods tiny
        // chunks would keep the loop to this reader for the whole step: other work runs between
        // slices of it.
        if (Clock::now() - slice_start >= kReplyReadSlice) {
          co_await asio::post(ex, asio::use_awaitable);
          slice_start = Clock::now();
        }
        const auto left = chunk_limit - Clock::now();
        const auto wait_for = first ? left : std::min(chunk_wait, left);
        first = false;
        if (!co_await conn->stream.read_exact(reader.want(), wait_for)) {
          rtmp_logger()->info("Timeout reading messages, got {} so far", wait.count);
          co_return wait;
        }
        auto event = reader.advance();
        if (event == rtmp::ChunkReader::Event::more) continue;
        if (event != rtmp::ChunkReader::Event::message) break;

        auto msg = reader.take_message();
        auto body = msg.body.span();
        switch (msg.type) {
          case rtmp::kMsgSetChunkSize:
            if (auto size = take_chunk_size(reader, body)) {
              if (*size == 0)
                rtmp_logger()->debug("Forwarder: ignoring server chunk size 0");
              else
                rtmp_logger()->info("Forwarder: server chunk size set to {}", *size);
            }
            break;
          // The destination's window says after how many bytes it wants an acknowledgement. It is
          // echoed: this side's own Window Acknowledgement Size asks the destination to acknowledge
          // the stream by the same window, as publishing encoders do. (This side never needs to
          // acknowledge: it reads only replies, far less than any window.)
          case rtmp::kMsgWindowAckSize:
            if (auto window = rtmp::control_value(body)) {
              rtmp_logger()->info("Forwarder: window ack size {}", *window);
              co_await send_control_message(rtmp::kMsgWindowAckSize, rtmp::window_ack_size_body(*window));
            }
            break;
          // Set Peer Bandwidth limits what this side may send before an acknowledgement; the answer
          // it expects is a Window Acknowledgement Size of that window, which tells the destination
          // how often to acknowledge so that the limit never holds the stream back.
          case rtmp::kMsgSetPeerBandwidth:
            if (auto bw = rtmp::control_value(body)) {
              rtmp_logger()->info("Forwarder: peer bandwidth {}", *bw);
              co_await send_control_message(rtmp::kMsgWindowAckSize, rtmp::window_ack_size_body(*bw));
            }
            break;
          case rtmp::kMsgCommandAmf0: {
            ++wait.count;
            // Only what judging needs is kept, and only for a few replies: a destination that
            // floods commands costs the time to read them, not memory.
            auto reply = rtmp::read_reply(body);
            if (!reply.name.empty()) {
              rtmp_logger()->info("Forwarder received command: {}", log_safe(reply.name));
              if (ends_wait ? ends_wait(reply) : rtmp::is_reply_name(reply.name)) got_result = true;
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
    rtmp_logger()->info("Connection closed while reading: {}", error_message(e));
    wait.failure = "connection closed by the destination";
  } catch (const rtmp::ChunkLimitError& e) {
    rtmp_logger()->error("Forwarder: unreadable reply: {}", e.what());
    wait.failure = e.what();
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    rtmp_logger()->debug("Read error: {}", error_message(e));
    wait.failure = error_message(e);
  }
  co_return wait;
}

// After publishing, what the destination sends (acknowledgements, pings) is read and dropped so it
// never piles up. A refusal that comes late, or a message beyond the size limit, ends the
// publication; the end of the connection marks it closing for the next send.
asio::awaitable<void> RelayForwarder::watch_destination(std::weak_ptr<RelayForwarder> weak,
                                                        std::shared_ptr<Connection> conn) {
  auto& reader = conn->reader;
  // Read in blocks and fed to the chunk reader: a destination's chatter costs little to get through.
  std::vector<std::uint8_t> block(16 * 1024);
  auto slice_start = Clock::now();
  try {
    for (;;) {
      // As in the reply reader: a destination that keeps the socket full of tiny chunks gets the
      // loop in slices.
      if (Clock::now() - slice_start >= kReplyReadSlice) {
        co_await asio::post(conn->stream.get_executor(), asio::use_awaitable);
        slice_start = Clock::now();
      }
      auto got = co_await conn->stream.read_some(std::span<std::uint8_t>(block));
      std::span<const std::uint8_t> rest(block.data(), got);
      while (!rest.empty()) {
        rtmp::ChunkReader::Event event;
        rest = rest.subspan(reader.feed(rest, event));
        if (event != rtmp::ChunkReader::Event::message) continue;
        auto msg = reader.take_message();
        auto body = msg.body.span();
        if (msg.type == rtmp::kMsgSetChunkSize) {
          take_chunk_size(reader, body);
        } else if (msg.type == rtmp::kMsgCommandAmf0) {
          if (auto code = rtmp::refusal(rtmp::read_reply(body))) {
            rtmp_logger()->error("Forwarder: destination refused the stream: {}", log_safe(*code));
            if (auto self = weak.lock()) self->connection_lost(conn, "Publish refused: " + *code);
            conn->stream.close();
            co_return;
          }
        }
      }
    }
  } catch (const rtmp::ChunkLimitError& e) {
    rtmp_logger()->error("Forwarder: unreadable message from the destination: {}", e.what());
    if (auto self = weak.lock()) self->connection_lost(conn, std::string("Connection error: ") + e.what());
  } catch (const std::exception& e) {
    if (!net::is_cancellation(e)) rtmp_logger()->debug("Forwarder: destination connection ended: {}", error_message(e));
  }
  conn->stream.close();
}

bool RelayForwarder::fail_step(std::string detail) {
  step_detail_ = std::move(detail);
  return false;
}

// ---------------------------------------------------------------------------------------------
// The sequence

asio::awaitable<bool> RelayForwarder::connect() {
  auto self = weak_from_this().lock();  // keeps the object alive while the sequence runs
  auto ex = co_await asio::this_coro::executor;
  rtmp_logger()->info("Connecting to {}:{}", host_, port_);

  // A connection left from an earlier call is not left open behind the new one.
  if (conn_) {
    connected_ = false;
    close_connection();
  }
  connecting_ = true;
  std::shared_ptr<Connection> conn;
  ScopeExit done([&] {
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
    co_await net::connect_cloexec(socket, endpoints);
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
        rtmp_logger()->error("{}", step.failure);
        failure = step_detail_ ? std::string(step.failure) + ": " + *step_detail_ : std::string(step.failure);
        break;
      }
    }
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    // A socket error inside a step (the destination reset the connection) names the step.
    failure = running ? std::string(running->failure) + ": " + error_message(e) : error_message(e);
    rtmp_logger()->error("Failed to connect: {}", error_message(e));
  }
  if (failure) {
    last_connection_error_ = std::move(*failure);
    if (conn) {
      conn->stream.close();
      try {
        co_await conn->stream.wait_closed();
      } catch (const std::exception& e) {
        if (net::is_cancellation(e)) throw;
      }
    }
    co_return false;
  }

  connected_ = true;
  stats_.start_time = wall_seconds();
  stats_.is_connected = true;
  last_connection_error_.reset();
  timestamp_base_video_.reset();
  timestamp_base_audio_.reset();
  bound_.restart();
  conn->watcher = net::Task::spawn(ex, watch_destination(weak_from_this(), conn));
  rtmp_logger()->info("Connected to Twitch: {}", destination_url_);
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
    std::vector<std::uint8_t> s1(rtmp::kHandshakeSize), s2(rtmp::kHandshakeSize);
    if (!co_await conn->stream.read_exact(std::span<std::uint8_t>(s0), limit) ||
        !co_await conn->stream.read_exact(std::span<std::uint8_t>(s1), limit)) {
      rtmp_logger()->error("Handshake timeout");
      co_return false;
    }
    conn->write(rtmp::client_c2(s1, wall_seconds_mod32()));
    co_await drain(conn);
    if (!co_await conn->stream.read_exact(std::span<std::uint8_t>(s2), limit)) {
      rtmp_logger()->error("Handshake timeout");
      co_return false;
    }
  } catch (const net::IncompleteReadError& e) {
    rtmp_logger()->error("Handshake error: {}", error_message(e));
    co_return fail_step("connection closed by the destination");
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    rtmp_logger()->error("Handshake error: {}", error_message(e));
    co_return false;
  }
  rtmp_logger()->info("Forwarder handshake complete");
  co_return true;
}

asio::awaitable<bool> RelayForwarder::send_connect() {
  chunk_size_ = rtmp::kOutgoingChunkSize;
  co_await send_control_message(rtmp::kMsgSetChunkSize, rtmp::set_chunk_size_body(rtmp::kOutgoingChunkSize));

  std::vector<std::uint8_t> body;
  rtmp::append_string(body, "connect");
  rtmp::append_number(body, rtmp::kConnectTransaction);
  rtmp::append_object(body, {
                                {"app", rtmp::Amf0Value::make_string(app_name_)},
                                {"type", rtmp::Amf0Value::make_string("nonprivate")},
                                {"flashVer", rtmp::Amf0Value::make_string("FMLE/3.0 (compatible; FMSc/1.0)")},
                                {"swfUrl", rtmp::Amf0Value::make_string("rtmp://" + host_ + "/" + app_name_)},
                                {"tcUrl", rtmp::Amf0Value::make_string(destination_url_)},
                                {"fpad", rtmp::Amf0Value::make_boolean(false)},
                                {"capabilities", rtmp::Amf0Value::make_number(239)},
                                {"audioCodecs", rtmp::Amf0Value::make_number(3575)},
                                {"videoCodecs", rtmp::Amf0Value::make_number(252)},
                                {"videoFunction", rtmp::Amf0Value::make_number(1)},
                                {"objectEncoding", rtmp::Amf0Value::make_number(0)},
                            });
  co_await write_command(std::move(body));

  auto wait = co_await read_replies_until(10.0);
  rtmp_logger()->info("Forwarder: connect response received ({} messages)", wait.count);
  auto is_answer = [](const rtmp::Reply& r) { return r.name == "_result" || r.name == "_error"; };
  if (auto judged = judge_answer(wait.replies, "Connect", is_answer)) co_return *judged;
  if (wait.failure) co_return fail_step(*wait.failure);
  co_return wait.count > 0;
}

asio::awaitable<bool> RelayForwarder::create_stream() {
  const auto key = rtmp::Amf0Value::make_string(stream_key_);
  co_await write_command(rtmp::encode_command("releaseStream", rtmp::kReleaseStreamTransaction, key));
  co_await write_command(rtmp::encode_command("FCPublish", rtmp::kFcPublishTransaction, key));
  co_await write_command(rtmp::encode_command("createStream", rtmp::kCreateStreamTransaction));

  // Servers may answer releaseStream and FCPublish too (an _error there is harmless), so the wait
  // goes on until the answer to createStream itself, the one that is judged.
  auto is_create_reply = [](const rtmp::Reply& r) {
    return (r.name == "_result" || r.name == "_error") && r.transaction_id &&
           *r.transaction_id == rtmp::kCreateStreamTransaction;
  };
  auto wait = co_await read_replies_until(5.0, is_create_reply);
  rtmp_logger()->info("Forwarder: createStream response received ({} messages)", wait.count);
  // The answer ends the wait, so it is the last reply kept: nothing after it can refuse.
  if (auto judged = judge_answer(wait.replies, "Create stream", is_create_reply)) co_return *judged;
  // A destination that hung up has refused, whatever it said before.
  if (wait.failure) co_return fail_step(*wait.failure);
  co_return true;
}

asio::awaitable<bool> RelayForwarder::publish() {
  auto body = rtmp::encode_command(
      "publish", rtmp::kStreamCommandTransaction,
      rtmp::Amf0Value::make_string(stream_key_), rtmp::Amf0Value::make_string("live"));

  // Judges one wait: true when the destination confirmed the publication.
  auto judge = [this](const ReplyWait& wait, bool& refused) {
    for (auto& m : wait.replies) {
      if (auto code = rtmp::refusal(m)) {
        rtmp_logger()->error("Publish failed: server returned {}", log_safe(*code));
        refused = true;
        return false;
      }
    }
    if (wait.failure) {
      fail_step(*wait.failure);
      refused = true;
      return false;
    }
    return std::any_of(wait.replies.begin(), wait.replies.end(), rtmp::is_publish_start);
  };
  bool refused = false;
  auto first = co_await send_stream_command(std::move(body));
  if (judge(first, refused)) co_return true;  // confirmed: no reason to wait any longer
  if (refused) co_return false;
  // Not confirmed yet: wait a little longer for an answer.
  auto second = co_await read_replies_until(5.0);
  rtmp_logger()->info("Forwarder: publish response received ({} messages)", second.count);
  judge(second, refused);
  co_return !refused;
}

}  // namespace velmora
