/*
 * Serves one RTMP client from handshake to close, as a chain of coroutines that each await the
 * next. run() drives it: do_handshake(), then read_messages(), which pulls whole messages out of
 * reader_ and passes them one at a time to process_msg(), from where commands go on to the
 * handlers and their replies come back through send_message(). Because a message is finished
 * before the next is read, state such as the chunk sizes, publishing_ and stream_key_ needs no
 * lock, and a message sees the effects of the ones before it. running_ keeps the read loop going,
 * while a separate timer closes a client that neither publishes nor plays in time.
 */
#include "rtmp_server/ingest_connection.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cmath>
#include <optional>
#include <span>

#include "common/error_text.h"
#include "common/wall_clock.h"
#include "rtmp_server/net/task.h"
#include "rtmp_server/rtmp_logger.h"
#include "rtmp_server/wire/byte_order.h"
#include "rtmp_server/wire/chunk_writer.h"
#include "rtmp_server/wire/handshake.h"

namespace velmora {

namespace asio = boost::asio;
using rtmp::Amf0Object;
using rtmp::Amf0Value;

namespace {

// A transaction id as the replies carry it: the number truncated toward zero; anything that is
// not a finite number counts as 0.
double whole_txn_id(double v) {
  // NaN and infinity stop here. Otherwise 3.9 becomes 3, and -0.4 truncates to -0.0, which
  // compares equal to 0 and leaves as plain 0.0.
  if (!std::isfinite(v)) return 0;
  double t = std::trunc(v);
  return t == 0 ? 0.0 : t;  // no "-0" in replies or logs
}

// Fixed notation without decimals, so 4.0 is logged as "4" and a large id does not turn into
// exponent form.
std::string txn_text(double txn) { return fmt::format("{:.0f}", txn); }

// Decides nothing but the log level in run(): a peer that resets is reported as info, other
// failures as errors.
bool is_reset(const std::exception& e) {
  auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && (se->code() == asio::error::connection_reset || se->code() == asio::error::connection_aborted);
}

// A failure that says the socket itself is gone (reset, aborted, closed, the end of the stream):
// nothing more can be read from it. Judged by the error's code, never by its wording.
bool connection_gone(const std::exception& e) {
  // The end of the stream in the middle of a read has its own exception type and carries no error
  // code to compare, so it is tested first.
  if (dynamic_cast<const net::IncompleteReadError*>(&e)) return true;
  auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  if (!se) return false;
  const auto& code = se->code();
  return code == asio::error::connection_reset || code == asio::error::connection_aborted ||
         code == asio::error::broken_pipe || code == asio::error::not_connected || code == asio::error::eof ||
         code == asio::error::shut_down || code == asio::error::bad_descriptor;
}

// A command message's name and transaction id as the AMF0 decoder reads them, and the bytes of its
// arguments (from the command object on).
struct CommandHead {
  std::string name;
  double txn_id = 0;
  // A view into the message body, not a copy: the body must outlive every use of it, across
  // co_await too. process_msg() holds the body in its coroutine frame until the command is done.
  std::span<const std::uint8_t> args;
};

// Empty when the body does not start with a whole string: no command the ingest answers. The
// transaction id is 0 when the second value is not a number (or is cut short); a value that
// cannot be decoded there leaves no arguments.
std::optional<CommandHead> read_command_head(std::span<const std::uint8_t> body) {
  rtmp::Amf0Reader r(body);
  // at_end() has to be asked first, so that an empty body is never peeked into.
  if (r.at_end() || r.peek() != static_cast<std::uint8_t>(rtmp::Amf0Marker::string)) return std::nullopt;
  CommandHead head;
  try {
    head.name = r.read().string;
  } catch (const rtmp::Amf0Error&) {
    return std::nullopt;
  }
  // Unlike a body that is no command, which is passed over silently, a badly encoded name throws.
  // process_amf0_command() logs that and the connection lives on.
  if (!rtmp::is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(head.name.data()), head.name.size())))
    throw std::runtime_error("command name is not valid UTF-8");
  // A second try block of its own, so that a failure from here on keeps the name already read: a
  // "publish" with a broken second value is still handled, with id 0 and no arguments.
  try {
    if (!r.at_end()) {
      // Stepped over without being built when it is not a number: it could be any size.
      if (r.peek() == static_cast<std::uint8_t>(rtmp::Amf0Marker::number))
        head.txn_id = whole_txn_id(r.read().number);
      else
        r.skip();
    }
    head.args = body.subspan(r.offset());
  } catch (const rtmp::Amf0Error&) {
    // Nothing after a value that cannot be decoded is read.
  }
  return head;
}

// Built once on first use and shared by the connections, hence const. The reference stays valid
// for the whole program, so a coroutine may hold it while suspended.
const Amf0Object& connect_props() {
  static const Amf0Object props = {{"fmsVer", Amf0Value::make_string("FMS/3,5,7,7009")},
                                   {"capabilities", Amf0Value::make_number(31)},
                                   {"mode", Amf0Value::make_number(1)}};
  return props;
}

const Amf0Object& connect_info() {
  static const Amf0Object info = {{"level", Amf0Value::make_string("status")},
                                  {"code", Amf0Value::make_string("NetConnection.Connect.Success")},
                                  {"description", Amf0Value::make_string("Connection succeeded.")},
                                  {"objectEncoding", Amf0Value::make_number(0)}};
  return info;
}

// The information object of an onStatus message. Its level is fixed to "status", so it suits
// reports of success, not errors.
Amf0Object status_info(const char* code, const char* description) {
  return {{"level", Amf0Value::make_string("status")},
          {"code", Amf0Value::make_string(code)},
          {"description", Amf0Value::make_string(description)}};
}

}  // namespace

// A 12-character key "abcdefghijkl" reaches i = 8 with chars = 8, is cut there and gives
// "abcdefgh...". An 8-character key ends the loop before any cut, and only "..." is returned, so
// that a short key is never shown whole.
std::string shown_key(const std::string& key) {
  // Count characters, not bytes: a UTF-8 lead byte starts each character.
  std::size_t chars = 0, cut = key.size();
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Continuation bytes have the form 10xxxxxx and are not counted: in C3 A9 only C3 counts. The
    // cut therefore falls on the start of a character and never splits one.
    if ((static_cast<unsigned char>(key[i]) & 0xC0) == 0x80) continue;
    if (chars == 8) {
      cut = i;
      break;
    }
    ++chars;
  }
  if (cut == key.size()) return "...";
  return key.substr(0, cut) + "...";
}

// The timer takes its executor from stream_, not from the parameter, which has been moved from by
// then. This relies on stream_ being declared before publish_deadline_ in the class; the stream
// must not be null.
IngestConnection::IngestConnection(std::shared_ptr<net::AsyncStream> stream, IngestCallbacks callbacks)
    : stream_(std::move(stream)), callbacks_(std::move(callbacks)), publish_deadline_(stream_->get_executor()) {
  if (auto& peer = stream_->peer_endpoint()) stats.client_ip = net::format_endpoint(*peer);
}

std::string IngestConnection::client_ip_text() const { return stats.client_ip.value_or("None"); }

void IngestConnection::close() { stream_->close(); }

bool IngestConnection::is_closing() const { return stream_->is_closing(); }

// The handler holds only a weak pointer, so a waiting timer does not keep a finished connection
// alive. It needs the object to be owned by a shared_ptr.
void IngestConnection::start_publish_deadline() {
  publish_deadline_.expires_after(publish_timeout_);
  publish_deadline_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    // Neither publishing nor playing cancels the timer; it fires anyway and finds the flag set
    // here. The running_ test covers a handler that was already queued when run() cancelled the
    // timer.
    if (ec || !self || !self->running_ || self->publishing_ || self->playing_) return;
    rtmp_logger()->warn("No publish or play from {} within {:g} s of its handshake; closing the connection",
                        self->client_ip_text(), std::chrono::duration<double>(self->publish_timeout_).count());
    self->close();
  });
}

asio::awaitable<void> IngestConnection::run() {
  // Keeps the object alive until the coroutine ends, even if the owner or a callback drops its
  // last reference meanwhile.
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    if (!co_await do_handshake()) {
      rtmp_logger()->error("Handshake failed");
    } else {
      rtmp_logger()->info("Handshake complete with {}", client_ip_text());
      // Set before on_connect, so the callback sees a running connection. running_ is cleared at
      // the end, while handshake_completed_ stays true and still tells on_disconnect whether the
      // handshake had succeeded.
      running_ = true;
      handshake_completed_ = true;
      stats.is_connected = true;
      stats.start_time = wall_seconds();
      // Started before on_connect is awaited, so the time that callback takes counts against the
      // client's limit.
      start_publish_deadline();
      if (callbacks_.on_connect) co_await callbacks_.on_connect(*this);
      co_await read_messages();
    }
  } catch (...) {
    // Kept for later because C++ does not allow co_await inside a catch handler, and the cleanup
    // below has to await.
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      if (net::is_cancellation(e))
        rtmp_logger()->info("Connection cancelled");
      else if (is_reset(e))
        rtmp_logger()->info("Connection reset by {}", client_ip_text());
      else
        rtmp_logger()->error("Connection error: {}", exception_text(e));
    } catch (...) {
      rtmp_logger()->error("Connection error: unknown failure");
    }
    // After a cancellation the coroutine's state stays cancelled, and the next co_await would
    // throw at once. Clearing it lets on_disconnect and the wait for the close still run.
    if (net::is_cancellation(failure)) co_await asio::this_coro::reset_cancellation_state();
  }

  // Cleared before on_disconnect, so the callback finds the connection ended. This part runs after
  // a failed handshake as well, where the flags were never set.
  running_ = false;
  stats.is_connected = false;
  publish_deadline_.cancel();
  if (callbacks_.on_disconnect) {
    std::exception_ptr disconnect_failure;
    try {
      co_await callbacks_.on_disconnect(*this);
    } catch (...) {
      disconnect_failure = std::current_exception();
    }
    if (disconnect_failure) {
      // The failure goes to the caller, but the socket is not left open behind it.
      stream_->close();
      std::rethrow_exception(disconnect_failure);
    }
  }
  stream_->close();
  std::exception_ptr close_failure;
  try {
    co_await stream_->wait_closed();
  } catch (...) {
    close_failure = std::current_exception();
  }
  // Other failures while closing are dropped, since the socket is finished with anyway. A
  // cancellation that arrives during this last wait is passed on.
  if (close_failure && net::is_cancellation(close_failure)) std::rethrow_exception(close_failure);
  rtmp_logger()->info("Connection closed: {}", client_ip_text());
}

asio::awaitable<bool> IngestConnection::do_handshake() {
  std::string error;
  try {
    // With a limit of 10 s, a first byte that arrives after 4 s leaves at most 6 s for the next
    // read. A client sending single bytes slowly cannot renew its time with each of them.
    const auto deadline = std::chrono::steady_clock::now() + handshake_timeout_;
    // Each read gets what is left of the one deadline for the whole handshake.
    auto read = [&](std::span<std::uint8_t> out) -> asio::awaitable<void> {
      auto left = deadline - std::chrono::steady_clock::now();
      // read_exact() reports a timeout by returning false, which becomes an exception here so that
      // the steps below need no check of their own. The text shows whole seconds: 1500 ms reads as
      // "1 s".
      if (left <= std::chrono::steady_clock::duration::zero() || !co_await stream_->read_exact(out, left))
        throw std::runtime_error(fmt::format("no handshake within {} s",
                                             std::chrono::duration_cast<std::chrono::seconds>(handshake_timeout_).count()));
    };
    std::uint8_t c0 = 0;
    co_await read(std::span(&c0, 1));
    // Another version is only logged; the handshake goes on as usual.
    if (c0 != rtmp::kRtmpVersion) rtmp_logger()->warn("Unexpected RTMP version: {}", c0);
    std::vector<std::uint8_t> c1(rtmp::kHandshakeSize);
    co_await read(std::span(c1));
    stream_->write(rtmp::server_s0_s1());
    co_await stream_->drain();
    // S2 is built from the client's C1, so it cannot be made before C1 has been read completely.
    stream_->write(rtmp::server_s2(c1));
    co_await stream_->drain();
    // C2 has to be consumed although its content is not compared with anything: its bytes would
    // otherwise be taken for the first chunk.
    std::vector<std::uint8_t> c2(rtmp::kHandshakeSize);
    co_await read(std::span(c2));
    co_return true;
  } catch (const std::exception& e) {
    // Cancellation must reach run(), which resets the cancellation state. Any other failure turns
    // into a plain false.
    if (net::is_cancellation(e)) throw;
    error = exception_text(e);
  }
  rtmp_logger()->error("Handshake error: {}", error);
  co_return false;
}

asio::awaitable<void> IngestConnection::read_messages() {
  using Event = rtmp::ChunkReader::Event;
  rtmp_logger()->info("Starting message processing. read_chunk_size={}", reader_.chunk_size());
  // Tested between messages: process_msg() clears running_ to end the connection after the message
  // in hand.
  while (running_) {
    // Reading the socket: any failure here (end of stream, reset, other socket errors) ends the loop.
    Event ev = Event::more;
    try {
      do {
        // The rest of a message usually follows in pieces: one wake-up for it, not one per piece.
        stream_->expect_at_least(reader_.message_remaining());
        auto want = reader_.want();
        // The read below is about to wait, as less is buffered than it wants. This can also happen
        // partway through a message, so the callback may come several times before the next one is
        // complete.
        if (want.size() > stream_->buffered() && callbacks_.on_caught_up) callbacks_.on_caught_up();
        co_await stream_->read_exact(want);
        // Takes in the bytes just read into want. Event::more means that neither a message nor a
        // skipped chunk has come of them yet, so the loop asks for the next piece.
        ev = reader_.advance();
      } while (ev == Event::more);
    } catch (const net::IncompleteReadError&) {
      rtmp_logger()->info("Connection closed after {} chunks, {} messages", reader_.chunk_count(),
                          stats.packets_received);
      break;
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      rtmp_logger()->error("Error at chunk {}: {}", reader_.chunk_count(), exception_text(e));
      break;
    }

    if (ev == Event::chunk_skipped) {
      // admit() yields a value when a line may be written, and that value is the number of chunks
      // held back before it. Without one the chunk is skipped silently.
      if (auto held = unknown_chunk_log_.admit()) {
        rtmp_logger()->warn("Received type-3 chunk without previous header for cs_id={}, skipping", reader_.cs_id());
        rtmp_logger()->warn("Got None header for fmt={}, cs_id={}", reader_.fmt(), reader_.cs_id());
        if (*held > 0) rtmp_logger()->warn("{} more chunks without a previous header were skipped", *held);
      }
      continue;
    }
    if (ev == Event::message) {
      auto msg = reader_.take_message();
      stats.packets_received += 1;
      // Counts message payload only, without handshake bytes or chunk headers.
      stats.bytes_received += static_cast<std::int64_t>(msg.body.size());
      // Failures of the callbacks and of parsing a message: logged, and reading goes on unless
      // the failure says the connection is gone.
      std::string error;
      bool gone = false;
      try {
        co_await process_msg(msg.type, msg.stream_id, std::move(msg.body), static_cast<std::uint32_t>(msg.timestamp));
      } catch (const std::exception& e) {
        if (net::is_cancellation(e)) throw;
        error = exception_text(e);
        gone = connection_gone(e);
      }
      if (!error.empty()) {
        rtmp_logger()->error("Error at chunk {}: {}", reader_.chunk_count(), error);
        // A failure that says the socket is gone means there is nothing more to read: the loop
        // ends. Any other failure concerns one message: reading goes on.
        if (gone) break;
      }
    }
    // The order of the two tests matters: admit() is asked only at a multiple of 500, so other
    // counts do not use up the interval. The count is looked at after a whole message, so a
    // multiple passed inside a long message gives no line.
    if (reader_.chunk_count() % 500 == 0 && stats_log_.admit())
      rtmp_logger()->info("[Stats] chunks={}, messages={}, video={}, audio={}", reader_.chunk_count(),
                          stats.packets_received, stats.video_frames, stats.audio_frames);
  }
  rtmp_logger()->info("Message processing loop ended. Total chunks: {}, messages: {}", reader_.chunk_count(),
                      stats.packets_received);
}

// Reads a big-endian number and insists on exactly 4 bytes. The exception for another length is
// logged in read_messages() and costs only that one message.
std::uint32_t IngestConnection::body_u32(const SharedBytes& body, const char* what) const {
  if (body.size() != 4)
    throw std::runtime_error(fmt::format("{} body must be 4 bytes, got {}", what, body.size()));
  return rtmp::load_be32(body.data());
}

asio::awaitable<void> IngestConnection::process_msg(std::uint8_t msg_type, std::uint32_t stream_id, SharedBytes body,
                                                   std::uint32_t timestamp) {
  switch (msg_type) {
    case rtmp::kMsgSetChunkSize: {
      auto size = body_u32(body, "Set Chunk Size");
      if (!rtmp::is_valid_chunk_size(size)) {
        // Such a size would stall or break the reader: refuse it and end the connection.
        rtmp_logger()->error("Invalid chunk size {} from client, closing connection", size);
        running_ = false;
        co_return;
      }
      // Takes effect from the very next chunk, because nothing more is read until this message has
      // been handled.
      reader_.set_chunk_size(size);
      rtmp_logger()->info("Client chunk size set to {}", size);
      co_return;
    }
    case rtmp::kMsgWindowAckSize:
      // Replaces the default that handle_connect() announces: a client that sends this before its
      // connect command gets its own value back in the reply.
      window_ack_size_ = body_u32(body, "Window Acknowledgement Size");
      co_return;
    case rtmp::kMsgCommandAmf0:
      co_await process_amf0_command(body, timestamp);
      co_return;
    case rtmp::kMsgVideo:
      // Counted before the check for delivery, so the figure includes frames that are dropped
      // because the client has not published.
      stats.video_frames += 1;
      if (callbacks_.on_video && delivers_media()) co_await callbacks_.on_video(std::move(body), timestamp);
      co_return;
    case rtmp::kMsgAudio:
      stats.audio_frames += 1;
      if (callbacks_.on_audio && delivers_media()) co_await callbacks_.on_audio(std::move(body), timestamp);
      co_return;
    case rtmp::kMsgDataAmf0:
      rtmp_logger()->info("Received metadata from OBS ({} bytes)", body.size());
      if (callbacks_.on_metadata && delivers_media()) co_await callbacks_.on_metadata(std::move(body), timestamp);
      co_return;
    // Other message types are ignored without a log line; their payload is already in the received
    // totals.
    default:
      co_return;
  }
}

// Replies go out on the control chunk stream with timestamp 0, cut by write_chunk_size_: at a size
// of 128, a 300-byte body is sent as 128, 128 and 44 bytes.
asio::awaitable<void> IngestConnection::send_message(std::uint8_t msg_type, std::uint32_t stream_id,
                                                    std::vector<std::uint8_t> body) {
  std::vector<std::uint8_t> wire;
  rtmp::append_chunked(wire, {.cs_id = rtmp::kControlChunkStream, .type = msg_type, .stream_id = stream_id, .timestamp = 0},
                       body, write_chunk_size_);
  stream_->write(std::move(wire));
  co_await stream_->drain();
  // Reached only when drain() succeeded, so a failed send is not counted. The bytes are payload
  // without chunk headers.
  stats.packets_sent += 1;
  stats.bytes_sent += static_cast<std::int64_t>(body.size());
}

asio::awaitable<void> IngestConnection::send_user_control(std::uint16_t event_type, std::uint32_t event_data) {
  co_await send_message(rtmp::kMsgUserControl, 0, rtmp::user_control_body(event_type, event_data));
}

// Writes "_result", the caller's transaction id so that the client can match the reply to its
// request, then two values, with null standing for an absent one. props and info are not copied
// into the coroutine, so callers must await it at once, which keeps their temporaries alive.
asio::awaitable<void> IngestConnection::send_amf0_result(double txn_id, const Amf0Object* props, const Info& info) {
  std::vector<std::uint8_t> body;
  rtmp::append_string(body, "_result");
  rtmp::append_number(body, txn_id);
  if (props && !props->empty())
    rtmp::append_object(body, *props);
  else
    rtmp::append_null(body);
  if (auto* obj = std::get_if<Amf0Object>(&info))
    rtmp::append_object(body, *obj);
  else if (auto* num = std::get_if<double>(&info))
    rtmp::append_number(body, *num);
  else
    rtmp::append_null(body);
  co_await send_message(rtmp::kMsgCommandAmf0, 0, std::move(body));
}

asio::awaitable<void> IngestConnection::send_amf0_status(const Amf0Object& info, std::uint32_t stream_id) {
  std::vector<std::uint8_t> body;
  rtmp::append_string(body, "onStatus");
  // An onStatus message answers no particular request, so its transaction id is 0 and the command
  // object is null.
  rtmp::append_number(body, 0);
  rtmp::append_null(body);
  rtmp::append_object(body, info);
  co_await send_message(rtmp::kMsgCommandAmf0, stream_id, std::move(body));
}

// Everything except a cancellation stops here, including failures of on_publish and on_stream_key,
// so read_messages() sees no error from a command and goes on reading.
asio::awaitable<void> IngestConnection::process_amf0_command(const SharedBytes& body, std::uint32_t timestamp) {
  std::string error;
  try {
    auto head = read_command_head(body.span());
    if (!head) co_return;
    const std::string& command = head->name;
    const double txn_id = head->txn_id;
    rtmp_logger()->info("Received command: {} (txn_id={})", command, txn_text(txn_id));

    if (command == "connect") {
      co_await handle_connect(txn_id);
    } else if (command == "releaseStream" || command == "FCPublish") {
      co_await send_amf0_result(txn_id, nullptr, Info{});
      rtmp_logger()->info(command == "FCPublish" ? "FCPublish acknowledged" : "releaseStream acknowledged");
    } else if (command == "createStream") {
      co_await handle_create_stream(txn_id);
    } else if (command == "publish") {
      co_await handle_publish(head->args, txn_id);
    } else if (command == "play") {
      co_await handle_play();
    } else if (command == "deleteStream") {
      // Only noted: publishing_ stays set, and media that follows is still delivered.
      rtmp_logger()->info("deleteStream received");
    } else if (command == "FCUnpublish") {
      rtmp_logger()->info("FCUnpublish received");
    } else {
      // The client gets no reply, not even an error, to a command that is not listed above.
      rtmp_logger()->debug("Unhandled command: {}", command);
    }
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    error = exception_text(e);
  }
  if (!error.empty()) rtmp_logger()->error("Error handling AMF0 command: {}", error);
}

asio::awaitable<void> IngestConnection::handle_connect(double txn_id) {
  co_await send_message(rtmp::kMsgWindowAckSize, 0, rtmp::window_ack_size_body(window_ack_size_));
  co_await send_message(rtmp::kMsgSetPeerBandwidth, 0,
                        rtmp::set_peer_bandwidth_body(peer_bandwidth_, rtmp::kPeerBandwidthDynamic));
  co_await send_user_control(rtmp::kUserControlStreamBegin, 0);
  co_await send_message(rtmp::kMsgSetChunkSize, 0, rtmp::set_chunk_size_body(rtmp::kOutgoingChunkSize));
  // Changed only after the announcement has been sent. The client reassembles by the size it was
  // last told, so a message cut by the new size must not overtake the message that announces it.
  write_chunk_size_ = rtmp::kOutgoingChunkSize;
  co_await send_amf0_result(txn_id, &connect_props(), Info{connect_info()});
  rtmp_logger()->info("Connect command handled");
}

asio::awaitable<void> IngestConnection::handle_create_stream(double txn_id) {
  // Each createStream gets the same id, the one the later status messages are sent on. The cast
  // selects the number alternative of Info, as AMF0 numbers are doubles.
  co_await send_amf0_result(txn_id, nullptr, Info{static_cast<double>(rtmp::kPublishedStreamId)});
  rtmp_logger()->info("Stream created (txn_id={})", txn_text(txn_id));
}

asio::awaitable<void> IngestConnection::handle_publish(std::span<const std::uint8_t> args, double txn_id) {
  // A repeated publish without a readable name must not keep the key of the previous one.
  stream_key_.reset();
  // The command object (null as encoders send it, or an object of any shape, stepped over whole),
  // then the publishing name. A value that cannot be decoded ends the search: no key.
  try {
    rtmp::Amf0Reader r(args);
    if (!r.at_end()) r.skip();
    if (!r.at_end() && (r.peek() == static_cast<std::uint8_t>(rtmp::Amf0Marker::string) ||
                        r.peek() == static_cast<std::uint8_t>(rtmp::Amf0Marker::long_string))) {
      const auto name = r.read().string;
      // Invalid bytes are dropped from a key, whereas read_command_head() refuses a command name
      // that contains them.
      auto key = rtmp::utf8_drop_invalid(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
      rtmp_logger()->info("Stream key received: {}", shown_key(key));
      stream_key_ = std::move(key);
    }
  } catch (const rtmp::Amf0Error& e) {
    rtmp_logger()->debug("Error parsing publish command: {}", e.what());
  }

  // Set even without a key and before the callbacks run: it opens the way for media in
  // delivers_media() and makes the publish deadline pass without effect.
  publishing_ = true;
  if (callbacks_.on_publish) co_await callbacks_.on_publish(*this);
  // The owner hears of the publish and its key before the client is told that publishing started.
  // If either callback throws, the success status below is not sent.
  if (stream_key_ && !stream_key_->empty() && callbacks_.on_stream_key) co_await callbacks_.on_stream_key(*stream_key_);
  co_await send_user_control(rtmp::kUserControlStreamBegin, rtmp::kPublishedStreamId);
  co_await send_amf0_status(status_info("NetStream.Publish.Start", "Publishing started."), rtmp::kPublishedStreamId);
  // "live" appears only in this log line when no name was read; stream_key_ itself stays empty.
  rtmp_logger()->info("Publishing started: {}", stream_key_ ? shown_key(*stream_key_) : std::string("live"));
}

asio::awaitable<void> IngestConnection::handle_play() {
  // Spares the client from the publish deadline and nothing else: delivers_media() does not look
  // at it, so a player's own media is still held back when on_publish is set.
  playing_ = true;
  co_await send_amf0_status(status_info("NetStream.Play.Start", "Playing started."), rtmp::kPublishedStreamId);
}

}  // namespace velmora
