#pragma once
// What the stream controller needs of an outgoing relay connection. The production implementation
// wraps RelayForwarder; tests put a scripted fake in its place.

#include "common/shared_bytes.h"
#include "rtmp_server/relay_types.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class RelayLink {
 public:
  virtual ~RelayLink() = default;
  virtual boost::asio::awaitable<bool> connect() = 0;
  // Graceful close (unpublish, then close).
  virtual boost::asio::awaitable<void> disconnect() = 0;
  // Closes the connection at once, without the graceful steps.
  virtual void close_now() = 0;
  virtual boost::asio::awaitable<bool> send_video(SharedBytes data, std::int64_t timestamp) = 0;
  virtual boost::asio::awaitable<bool> send_audio(SharedBytes data, std::int64_t timestamp) = 0;
  virtual boost::asio::awaitable<bool> send_metadata(SharedBytes data) = 0;
  // The stream's media: send_video/send_audio without a coroutine (see QuickSend); a `pending`
  // send's outcome comes later through the send listener.
  virtual QuickSend try_send(bool video, const SharedBytes& data, std::int64_t timestamp) = 0;
  virtual void set_send_listener(std::function<void(bool video, bool sent)> listener) = 0;
  // Around a burst of quick sends, so that they can leave together; end_batch() may report some
  // of them through the listener.
  virtual void begin_batch() {}
  virtual void end_batch() {}
  // Safe to call from any thread.
  virtual bool is_connected() const = 0;
  virtual std::optional<std::string> last_connection_error() const = 0;
  virtual RelayStats stats() const = 0;
};

// Makes the relay for a destination URL and stream key; may throw (e.g. a port that is no number).
using RelayFactory = std::function<std::shared_ptr<RelayLink>(const std::string& url, const std::string& key)>;

// The production factory: a RelayForwarder behind the RelayLink interface.
RelayFactory relay_forwarder_factory(boost::asio::any_io_executor ex);

}  // namespace velmora
