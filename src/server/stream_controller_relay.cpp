// The controller's supervision of the relay: the connection for a stream key, the stored headers
// a fresh connection gets, and the reconnection while the encoder publishes.
#include "server/stream_controller.h"

#include "common/error_text.h"
#include "common/log_text.h"
#include "common/scope_exit.h"
#include "server/controller_detail.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace velmora {
using namespace controller_detail;

// ---------------------------------------------------------------------------------------------
// Relay connection and reconnection

std::shared_ptr<RelayLink> StreamController::make_relay(const std::string& url, const std::string& key) {
  auto relay = relay_factory_(url, key);
  if (relay) {
    relay->set_send_listener([this, weak = std::weak_ptr<RelayLink>(relay)](bool video, bool sent) {
      output_.forward_finished(weak.lock(), video, sent);
    });
  }
  return relay;
}


std::shared_ptr<RelayLink> StreamController::exchange_relay(std::shared_ptr<RelayLink> next) {
  std::lock_guard lk(relay_mu_);
  relay_.swap(next);
  return next;
}

bool StreamController::clear_relay_if(const std::shared_ptr<RelayLink>& expected) {
  {
    std::lock_guard lk(relay_mu_);
    if (relay_ != expected) return false;
    relay_.reset();
  }
  relaying_ = false;
  return true;
}

void StreamController::note_connection_made(const std::shared_ptr<RelayLink>& relay) {
  made_relay_ = relay;
  made_at_ = Clock::now();
  written_before_made_ = output_.written();
}

bool StreamController::connection_had_settled(const std::shared_ptr<RelayLink>& relay) const {
  auto made = made_relay_.lock();
  return made && made == relay && Clock::now() - made_at_ >= config_.reconnect_settle_time &&
         output_.written() > written_before_made_;
}

void StreamController::restart_reconnect_schedule() {
  schedule_waits_ = 0;
  schedule_attempts_ = 0;
  made_relay_.reset();
}

std::optional<std::string> StreamController::connection_error() const {
  if (last_error_) return last_error_;
  if (auto relay = this->relay()) return relay->last_connection_error();
  return std::nullopt;
}

void StreamController::on_key_received(const std::string& broadcast_key) {
  stream_key_ = broadcast_key;
  log()->info("Stream key received from OBS");
  if (!destination_url().empty() && !broadcast_key.empty()) {
    ++connecting_;  // counted from now, so that no reconnection starts beside it
    // The stream's first connection: what the buffer releases meanwhile waits for it, so that
    // viewers get the stream's first seconds (a destination takes a moment to accept a publish).
    if (connected_) output_.hold_for_first_connection();
    spawn_later(connect_to_twitch());
  }
}

void StreamController::ensure_relay() {
  if (!connected_ || !running_ || stream_changing_) return;
  if (destination_url().empty() || stream_key_.empty()) return;
  auto relay = this->relay();
  if (relay && relay->is_connected()) return;
  if (connecting_ > 0 || reconnection_running()) return;
  spawn_later(handle_connection_failure(relay));
}

asio::awaitable<void> StreamController::send_stored_items(const std::shared_ptr<RelayLink>& relay, bool first_connection) {
  output_.hold_for_headers(relay);
  std::exception_ptr error;
  try {
    co_await send_each_stored_item(relay, first_connection);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error && !first_connection && this->relay() == relay) output_.restart_time_mark();
  output_.headers_sent(relay);
  if (error) std::rethrow_exception(error);
}

asio::awaitable<void> StreamController::send_each_stored_item(const std::shared_ptr<RelayLink>& relay,
                                                              bool first_connection) {
  enum class Kind { metadata, video, audio };
  struct Item {
    const SharedBytes& data;
    Kind kind;
    const char* name;
  };
  const Item metadata{stream_meta_, Kind::metadata, "metadata"};
  const Item headers[] = {{video_init_frame_, Kind::video, "video sequence header"},
                          {audio_init_frame_, Kind::audio, "AAC audio sequence header"},
                          {audio_init_frame_ex_, Kind::audio, "Enhanced audio sequence header"}};
  // A first connection sends the metadata first; a reconnection sends it after the headers.
  std::vector<const Item*> order;
  if (first_connection) order.push_back(&metadata);
  for (const auto& h : headers) order.push_back(&h);
  if (!first_connection) order.push_back(&metadata);
  for (const Item* item : order) {
    if (item->data.empty()) continue;
    if (!first_connection)
      log()->info("Resending {} after reconnection", item->name);
    else if (item->kind == Kind::metadata)
      log()->info("Sending stored metadata to Twitch");
    else
      log()->info("Sending stored {} to Twitch ({} bytes)", item->name, item->data.size());
    switch (item->kind) {
      case Kind::metadata:
        co_await relay->send_metadata(item->data);
        break;
      case Kind::video:
        co_await relay->send_video(item->data, 0);
        break;
      case Kind::audio:
        co_await relay->send_audio(item->data, 0);
        break;
    }
  }
}

asio::awaitable<void> StreamController::connect_to_twitch() {
  ScopeExit counted([this] { --connecting_; });
  // The last connection task to end lets go of whatever the first connection's hold still keeps
  // (a connection that succeeded has sent it already).
  ScopeExit end_hold([this] {
    if (connecting_ == 1) output_.drop_first_hold();
  });
  auto previous = this->relay();
  std::shared_ptr<RelayLink> mine;
  bool failed = false;
  try {
    const std::string twitch_url = destination_url();
    log()->info("Connecting to Twitch: {}", twitch_url);
    mine = make_relay(twitch_url, stream_key_);
    auto old = exchange_relay(mine);
    if (old) {
      // The destination must never see two publishers with one key: close the old one now.
      old->close_now();
      // A reconnection of the old relay must not hold up the recovery of the new one.
      if (!retry_task_.done()) retry_task_.cancel();
    }
    const bool success = co_await mine->connect();
    if (this->relay() != mine) {
      // A newer stream key replaced this relay while it connected.
      mine->close_now();
      co_return;
    }
    if (!success) {
      log()->error("Failed to connect to Twitch");
      last_error_ = mine->last_connection_error().value_or("Connection to Twitch failed");
      failed = true;
    } else {
      relaying_ = true;
      last_error_.reset();
      log()->info("Forwarding to Twitch enabled");
      output_.connection_made();
      note_connection_made(mine);
      co_await send_stored_items(mine, true);
      if (this->relay() == mine) output_.forward_first_hold();
    }
  } catch (...) {
    auto e = std::current_exception();
    if (net::is_cancellation(e)) throw;
    log()->error("Error connecting to Twitch: {}", exception_text(e));
    last_error_ = exception_text(e);
    failed = true;
    if (!mine && previous && clear_relay_if(previous)) {
      // The relay for the new key could not even be made: the old one must not go on publishing.
      previous->close_now();
    }
  }
  if (failed) {
    // The destination may be back a moment later: keep trying while the encoder publishes.
    if (connected_ && running_ && !reconnection_running())
      co_await handle_connection_failure(this->relay());
  }
}

asio::awaitable<void> StreamController::handle_connection_failure(std::shared_ptr<RelayLink> relay) {
  failure_handling_queued_ = false;
  if (reconnection_running()) {
    log()->debug("Reconnection already in progress");
    co_return;
  }
  if (!connected_ || !running_) co_return;  // nobody publishes: nothing to forward
  log()->warn("Twitch connection lost, attempting to reconnect...");
  if (relay && !last_error_) last_error_ = relay->last_connection_error();
  // Only a connection that has worked for a while earns the short waits again; a destination that
  // accepts the stream and drops it soon after gets the waits that follow.
  if (connection_had_settled(relay)) restart_reconnect_schedule();
  made_relay_.reset();
  relaying_ = false;
  output_.reset_fail_count();
  // The next attempt is under way from the start of its wait, before the task first runs.
  reconnect_attempts_ = schedule_attempts_ + 1;
  retry_task_ = net::Task::spawn(ex_, reconnect_to_twitch());
}

asio::awaitable<void> StreamController::reconnect_to_twitch() {
  const auto& delays = config_.reconnect_delays;
  // The attempt before this wait failed (the one before a reconnection's first wait connected).
  bool last_failed = false;
  for (;;) {
    const std::size_t i = schedule_waits_;
    // The status names the attempt under way, its wait included.
    reconnect_attempts_ = schedule_attempts_ + 1;
    if (i == delays.size() && i > 0 && last_failed)
      log()->error("Failed to reconnect to Twitch after all attempts; retrying every {} s",
                   std::chrono::duration_cast<std::chrono::seconds>(delays.back()).count());
    const auto wait = delays.empty() ? std::chrono::milliseconds(30000) : delays[std::min(i, delays.size() - 1)];
    asio::steady_timer pause(ex_, wait);
    co_await pause.async_wait(asio::use_awaitable);
    ++schedule_waits_;
    if (!connected_ || !running_) co_return;
    if (auto current = this->relay(); current && current->is_connected()) co_return;  // a new key connected it
    if (connecting_ > 0) continue;  // a new key's connection is under way; leave it alone
    const int made = ++schedule_attempts_;
    last_failed = true;  // every way on from here but success
    // Every attempt goes to the destination set at this moment.
    const std::string url = destination_url();
    if (url.empty() || stream_key_.empty()) {
      last_error_ = "No destination or stream key set";
      continue;
    }
    std::shared_ptr<RelayLink> fresh;
    try {
      fresh = make_relay(url, stream_key_);
    } catch (...) {
      auto e = std::current_exception();
      if (net::is_cancellation(e)) throw;
      last_error_ = exception_text(e);
      log()->error("Error during Twitch reconnection: {}", log_safe(*last_error_));
      continue;
    }
    if (auto old = exchange_relay(fresh)) old->close_now();
    bool success = false;
    try {
      success = co_await fresh->connect();
    } catch (...) {
      auto e = std::current_exception();
      if (net::is_cancellation(e)) {
        fresh->close_now();
        throw;
      }
      last_error_ = exception_text(e);
      log()->error("Error during Twitch reconnection: {}", log_safe(*last_error_));
      continue;
    }
    if (this->relay() != fresh) {
      // Replaced by a new stream key meanwhile: leave the new relay alone.
      fresh->close_now();
      co_return;
    }
    if (!success) {
      last_error_ = fresh->last_connection_error().value_or("Connection to Twitch failed");
      log()->warn("Reconnection attempt {} failed: {}", made, log_safe(*last_error_));
      continue;
    }
    log()->info("Successfully reconnected to Twitch");
    relaying_ = true;
    last_error_.reset();
    output_.connection_made();
    note_connection_made(fresh);
    co_await send_stored_items(fresh, false);
    reconnect_attempts_ = 0;
    co_return;
  }
}

}  // namespace velmora
