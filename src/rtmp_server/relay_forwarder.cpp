// The relay's own state: the destination URL, the current connection and its loss, and the end of
// the publication (graceful or at once).
#include "rtmp_server/relay_forwarder.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <stdexcept>

#include "common/error_text.h"
#include "common/scope_exit.h"
#include "rtmp_server/relay_connection.h"
#include "rtmp_server/rtmp_logger.h"
#include "rtmp_server/wire/amf0.h"

namespace velmora {

namespace asio = boost::asio;

RelayForwarder::RelayForwarder(std::string destination_url, std::string stream_key)
    : destination_url_(std::move(destination_url)), stream_key_(std::move(stream_key)) {
  parse_url();
}

RelayForwarder::~RelayForwarder() {
  // Closed explicitly because coroutines such as finish_pending hold their own share, so dropping
  // conn_ need not end the connection.
  if (conn_) conn_->stream.close();
}

void RelayForwarder::parse_url() {
  std::string_view rest = destination_url_;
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
    // from_chars takes a minus but no plus, so one plus is removed first: +1936 gives 1936. For
    // +-5 the plus stays and parsing fails, where removing it would read -5 as a number.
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

void RelayForwarder::set_timeout_scale(double scale) {
  timeout_scale_ = scale;
  bound_.set_time_scale(scale);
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

// Hands out a share of the connection, so it stays valid for the caller across waits even if conn_
// is replaced meanwhile.
std::shared_ptr<RelayForwarder::Connection> RelayForwarder::current() const {
  if (!conn_) throw boost::system::system_error(asio::error::not_connected, "no connection");
  return conn_;
}

std::size_t RelayForwarder::queued_bytes() const { return conn_ ? conn_->stream.queued_bytes() : 0; }

bool RelayForwarder::connection_lost(const std::shared_ptr<Connection>& conn, std::string error) {
  if (conn != conn_ || !connected_) return false;
  connected_ = false;
  last_connection_error_ = std::move(error);
  return true;
}

// Callers run this before closing the stream: with connected_ already false, connection_lost()
// ignores a send or read that fails because of the close, and last_connection_error_ keeps its
// value.
void RelayForwarder::stop_publishing() {
  connected_ = false;
  stats_.is_connected = false;
}

void RelayForwarder::close_connection() {
  if (conn_) conn_->stream.close();
}

// ---------------------------------------------------------------------------------------------
// The end of the publication

asio::awaitable<void> RelayForwarder::send_fcunpublish() {
  try {
    co_await write_command(rtmp::encode_command("FCUnpublish", rtmp::kStreamCommandTransaction,
                                                rtmp::Amf0Value::make_string(stream_key_)));
    rtmp_logger()->debug("Sent FCUnpublish");
  } catch (const std::exception& e) {
    // Cancellation must reach disconnect() and end it; any other failure stops here, so
    // deleteStream is still tried when this command fails.
    if (net::is_cancellation(e)) throw;
    rtmp_logger()->debug("Error sending FCUnpublish: {}", error_message(e));
  }
}

asio::awaitable<void> RelayForwarder::send_delete_stream() {
  try {
    co_await write_command(rtmp::encode_command("deleteStream", rtmp::kStreamCommandTransaction,
                                                rtmp::Amf0Value::make_number(rtmp::kPublishedStreamId)));
    rtmp_logger()->debug("Sent deleteStream");
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    rtmp_logger()->debug("Error sending deleteStream: {}", error_message(e));
  }
}

asio::awaitable<void> RelayForwarder::disconnect() {
  // Keeps the object alive across the waits below; lock() gives null instead of throwing when no
  // shared_ptr owns it.
  auto self = weak_from_this().lock();
  if (!conn_ || !connected_) {
    stop_publishing();
    // A connection that is no longer publishing is closed without a word to the destination;
    // one that a running connect() is still setting up is left to it.
    if (!connecting_) close_connection();
    co_return;
  }
  auto conn = conn_;
  {
    // The connection is given up however the graceful steps end, cancelled part-way included.
    ScopeExit give_up([this, conn] {
      stop_publishing();
      conn->stream.close();
    });
    try {
      co_await send_fcunpublish();
      co_await send_delete_stream();
      // Goes through the sleep hook when one is set; scaled() is not applied, so the time-out
      // scale leaves it at 100 ms.
      co_await sleep_for(std::chrono::milliseconds(100));
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      rtmp_logger()->debug("Error during graceful disconnect: {}", error_message(e));
    }
  }
  try {
    // The guard has run by now, so the close is already requested and this waits for its end while
    // queued commands are still flushed. A failure here changes nothing, as the publication is
    // already given up.
    co_await conn->stream.wait_closed();
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
  }
  rtmp_logger()->info("Disconnected from Twitch (graceful)");
}

// Does not wait for the close, and unlike disconnect() it also closes a connection that connect()
// is still setting up.
void RelayForwarder::close_now() {
  stop_publishing();
  close_connection();
}

}  // namespace velmora
