// Media and metadata on their way to the destination: framing, timestamps relative to each
// medium's first message, the outgoing bound, quick sends reported by the send listener, batches,
// and the wait until a send's bytes are written.
#include "rtmp_server/relay_forwarder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <stdexcept>

#include "common/error_text.h"
#include "rtmp_server/relay_connection.h"
#include "rtmp_server/rtmp_logger.h"
#include "rtmp_server/wire/message.h"

namespace velmora {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Raised when the destination takes nothing from a full send queue for the whole stall limit.
class WriteStalled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool is_connection_error(const std::exception& e) {
  return dynamic_cast<const boost::system::system_error*>(&e) != nullptr ||
         dynamic_cast<const net::IncompleteReadError*>(&e) != nullptr ||
         dynamic_cast<const WriteStalled*>(&e) != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Waiting for the bytes to go out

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

// ---------------------------------------------------------------------------------------------
// The outgoing bound

bool RelayForwarder::admit(const std::shared_ptr<Connection>& conn, std::size_t size, bool droppable,
                           bool keyframe) {
  if (conn == batch_conn_ && conn->stream.queued_bytes() + size > bound_.bound()) {
    // Bytes held back for a batch are not bytes the destination failed to take: let them go
    // before judging.
    conn->stream.hold_writes(false);
    conn->stream.hold_writes(true);
  }
  switch (bound_.judge(conn->stream.queued_bytes(), size, droppable, keyframe, Clock::now())) {
    case OutgoingBound::Verdict::take:
      return true;
    case OutgoingBound::Verdict::drop:
      stats_.packets_dropped = bound_.dropped();
      if (bound_.begin_warning())
        asio::co_spawn(conn->stream.get_executor(), warn_of_drops(bound_.warning(), conn), asio::detached);
      return false;
    case OutgoingBound::Verdict::give_up:
      connection_lost(conn, "Connection error: the destination took too little of the stream for 30 s");
      conn->stream.close();
      return false;
  }
  return false;
}

asio::awaitable<void> RelayForwarder::warn_of_drops(std::shared_ptr<DropWarning> warning,
                                                    std::shared_ptr<Connection> conn) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // The connection closing ends the wait: the total is told before the relay goes away.
  while (Clock::now() < warning->due() && !conn->stream.is_closing()) {
    asio::steady_timer timer(ex, warning->due());
    try {
      co_await (timer.async_wait(asio::use_awaitable) || conn->stream.wait_closed());
    } catch (...) {
      break;  // only cancellation ends a wait early: tell what is known now
    }
  }
  const auto total = warning->told(Clock::now());
  rtmp_logger()->warn("Destination is not keeping up: outgoing queue full, {} messages dropped so far", total);
}

// ---------------------------------------------------------------------------------------------
// Media sends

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
    rtmp_logger()->warn("Twitch connection closed unexpectedly during {} send", medium);
    connection_lost(conn, "Connection closed unexpectedly");
    return std::nullopt;
  }
  auto& base = video ? timestamp_base_video_ : timestamp_base_audio_;
  if (!base) {
    base = timestamp;
    rtmp_logger()->info("{} timestamp base set to {}", video ? "Video" : "Audio", timestamp);
  }
  // A message older than the base (a sequence header sent at 0 once the stream is under way) goes
  // out at 0 rather than wrapping to a time some 49 days ahead; beyond 32 bits RTMP time wraps as
  // usual.
  std::int64_t normalized_ts = std::max<std::int64_t>(timestamp - *base, 0);
  auto wire_ts = static_cast<std::uint32_t>(static_cast<std::uint64_t>(normalized_ts));
  // Framed into one reused message: once it has seen the largest message it allocates nothing.
  rtmp::chunk_message_into(framing_,
                           {.cs_id = rtmp::kStreamChunkStream, .type = video ? rtmp::kMsgVideo : rtmp::kMsgAudio,
                            .stream_id = rtmp::kPublishedStreamId, .timestamp = wire_ts},
                           data, chunk_size_);
  const auto total = framing_.total_size();
  bound_.note_rate(timestamp, total);
  // Only video frames are dropped first; the decoder's configuration is never dropped first.
  const bool droppable = video && !rtmp::is_decoder_configuration(data.span());
  if (!admit(conn, total, droppable, video && rtmp::is_keyframe(data.span()))) {
    if (!connected_)
      rtmp_logger()->warn("Giving up the connection during {} send: {}", medium, *last_connection_error_);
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
    rtmp_logger()->info("[Forwarder] Sent {} video frames, {} audio frames to Twitch (ts={})", stats_.video_frames,
                        stats_.audio_frames, w.timestamp);
  } else if (!w.video && stats_.audio_frames % AUDIO_LOG_INTERVAL == 0) {
    rtmp_logger()->info("[Forwarder] Sent {} audio frames to Twitch (ts={})", stats_.audio_frames, w.timestamp);
  }
}

void RelayForwarder::send_failed(const std::shared_ptr<Connection>& conn, bool video, const std::exception& e) {
  const char* medium = video ? "video" : "audio";
  const auto text = error_message(e);
  const bool connection = is_connection_error(e);
  if (!connection_lost(conn, (connection ? "Connection error: " : "Unexpected error: ") + text)) return;
  if (connection)
    rtmp_logger()->warn("Connection error sending {}: {}", medium, text);
  else
    rtmp_logger()->error("Unexpected error sending {}: {}", medium, text);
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
    if (net::is_cancellation(e)) throw;
    send_failed(conn, video, e);
    co_return false;
  }
}

asio::awaitable<bool> RelayForwarder::send_metadata(SharedBytes data) {
  if (!connected_) {
    rtmp_logger()->warn("Cannot send metadata: not connected to Twitch");
    co_return false;
  }
  auto self = weak_from_this().lock();
  try {
    rtmp_logger()->info("Sending metadata to Twitch ({} bytes)", data.size());
    auto conn = current();
    auto chunked = rtmp::chunk_message(
        {.cs_id = rtmp::kStreamChunkStream, .type = rtmp::kMsgDataAmf0, .stream_id = rtmp::kPublishedStreamId},
        std::move(data), chunk_size_);
    if (!admit(conn, chunked.total_size(), false, false)) co_return false;
    co_await wait_sent(conn, conn->write(std::move(chunked)));
    rtmp_logger()->info("Metadata sent successfully");
    co_return true;
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    rtmp_logger()->error("Error sending metadata: {}", error_message(e));
    co_return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Quick sends and batches

QuickSend RelayForwarder::try_send(bool video, const SharedBytes& data, std::int64_t timestamp) {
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
    if (!net::is_cancellation(e) && !conn->pending.empty()) send_failed(conn, conn->pending.front().video, e);
  } catch (...) {
  }
  auto failed = std::move(conn->pending);
  conn->pending.clear();
  for (const auto& w : failed)
    if (send_listener_) send_listener_(w.video, false);
}

}  // namespace velmora
